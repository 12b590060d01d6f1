// Framing of the native-messaging pipes.

#include "kxsigner-chrome-io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "kxsigner-chrome-task.h"
#include "velk-platform-memory.h"

namespace velk::kxsigner::chrome::detail {

namespace {

// Reads and pipe buffers of 1 MiB: a message of tens of megabytes crosses the pipe in a few
// hundred steps instead of thousands.
constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr int kPipeSize = 1024 * 1024;
constexpr std::size_t kWriteChunk = 256 * 1024;

void closeIfOpen(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
}

} // namespace

Channel openChannel()
{
    // A browser that has gone away ends the host through a failed write, not through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    const int input = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int output = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (input < 0 || output < 0 || null < 0) {
        closeIfOpen(input);
        closeIfOpen(output);
        closeIfOpen(null);
        return Channel{};
    }
    // Where the descriptors are pipes and the system allows it; nothing changes otherwise.
    ::fcntl(input, F_SETPIPE_SZ, kPipeSize);
    ::fcntl(output, F_SETPIPE_SZ, kPipeSize);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (null > 2)
        ::close(null);
    // Whatever stdio still held for standard output goes to the null device, not to the browser.
    std::fflush(stdout);
    return Channel{input, output};
}

MessageReader::MessageReader(int descriptor, std::uint32_t maximumLength, bool decodeTasks)
    : descriptor_(descriptor), maximumLength_(maximumLength), decodeTasks_(decodeTasks), buffer_(new char[kReadChunk])
{
}

std::size_t MessageReader::bufferSize()
{
    return kReadChunk;
}

bool MessageReader::fill()
{
    // Everything here was taken: a shorter read would leave the tail of this one behind.
    OPENSSL_cleanse(buffer_.get(), end_);
    begin_ = 0;
    end_ = 0;
    for (;;) {
        const ssize_t count = ::read(descriptor_, buffer_.get(), kReadChunk);
        if (count > 0) {
            end_ = static_cast<std::size_t>(count);
            return true;
        }
        if (count < 0 && errno == EINTR)
            continue;
        return false;
    }
}

ReadResult MessageReader::read(std::string *message, std::uint32_t *declaredLength, std::optional<QByteArray> *data)
{
    message->clear();
    if (data)
        data->reset();
    unsigned char header[4];
    for (unsigned char &byte : header) {
        if (available() == 0 && !fill())
            return ReadResult::EndOfInput;
        byte = static_cast<unsigned char>(buffer_[begin_++]);
    }
    const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                                 std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
    *declaredLength = length;

    const bool keep = length <= maximumLength_;
    // Reserved at once, so the text is never copied while it grows; the limit bounds it, and
    // what no byte reached stays address space only.
    if (keep) {
        message->reserve(length);
        velk::platform::adviseHugePages(message->data(), message->capacity());
    }
    std::optional<PlainTaskDecoder> task;
    if (keep && decodeTasks_)
        task.emplace(message, data != nullptr);
    std::uint32_t remaining = length;
    while (remaining > 0) {
        if (available() == 0 && !fill()) {
            OPENSSL_cleanse(message->data(), message->size());
            message->clear();
            return ReadResult::EndOfInput;
        }
        const std::size_t take = std::min<std::size_t>(available(), remaining);
        if (task)
            task->feed(buffer_.get() + begin_, take);
        else if (keep)
            message->append(buffer_.get() + begin_, take);
        begin_ += take;
        remaining -= static_cast<std::uint32_t>(take);
    }
    // What of the message the read buffer still holds is cleared; input read ahead stays.
    // Earlier reads of it were cleared as the next one came. A message that filled the buffer
    // leaves it resident whole while its command runs: with nothing read ahead, it is given back.
    if (length >= kReadChunk && begin_ == end_) {
        velk::platform::releaseBytes(buffer_.get(), kReadChunk);
        begin_ = 0;
        end_ = 0;
    } else {
        OPENSSL_cleanse(buffer_.get(), begin_);
    }
    if (task && task->finish()) {
        if (data)
            *data = task->takeData();
        return ReadResult::Task;
    }
    return keep ? ReadResult::Message : ReadResult::TooLong;
}

namespace {

// The whole run, across short writes; false when the pipe is gone.
bool writeAll(int descriptor, const char *bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::write(descriptor, bytes, size);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

bool writeReply(int descriptor, const ReplyText &reply)
{
    const std::size_t size = reply.size();
    if (size > std::numeric_limits<std::uint32_t>::max())
        return false;
    const auto length = static_cast<std::uint32_t>(size);
    // Runs are gathered up to a pipe's worth of a write, so a large reply takes few steps.
    std::vector<char> staged;
    staged.reserve(kWriteChunk);
    staged.resize(sizeof length);
    std::memcpy(staged.data(), &length, sizeof length);
    const auto flush = [&] {
        const bool written = writeAll(descriptor, staged.data(), staged.size());
        staged.clear();
        return written;
    };
    const bool written = reply.writeTo([&](const char *run, std::size_t runSize) {
        if (staged.size() + runSize > kWriteChunk && !flush())
            return false;
        if (runSize >= kWriteChunk)
            return writeAll(descriptor, run, runSize);
        staged.insert(staged.end(), run, run + runSize);
        return true;
    });
    return written && flush();
}

} // namespace velk::kxsigner::chrome::detail
