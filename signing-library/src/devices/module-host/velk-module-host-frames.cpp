/*
 * Packs, sends, receives and unpacks the messages between the service and a host. On the socket a
 * frame is a four-byte length, highest byte first, followed by that many bytes. FrameWriter builds
 * the content and FrameReader takes it apart; fields carry no tags, so they must be read in the
 * order they were written. TimedOut from readFrame means that nothing of a frame was consumed,
 * while Malformed means that the stream is out of step and cannot be used again. Buffers that may
 * have held a PIN are overwritten before they are let go.
 */
#include "velk-module-host-frames.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace velk::kxsigner::modulehost {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the descriptor to be readable until the deadline (none when `unbounded`). Closed
// when `endedFd` (a process descriptor, or -1) tells its process ended and nothing is left to read.
ReadResult awaitReadable(int fd, int endedFd, bool unbounded, Clock::time_point deadline)
{
    for (;;) {
        int waitMs = -1;
        if (!unbounded) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Held at 0 because poll takes a negative wait as no limit. With less than a
            // millisecond left this is 0 too, and the loop polls again until the deadline has
            // really passed.
            waitMs = int(left > 0 ? left : 0);
        }
        pollfd entries[2] = {{fd, POLLIN, 0}, {endedFd, POLLIN, 0}};
        const int ready = ::poll(entries, endedFd >= 0 ? 2 : 1, waitMs);
        // The channel is looked at before the process descriptor, so a reply sent just before the
        // host ended is still read. A hang-up or error also counts as readable here: the recv that
        // follows reports it.
        if (ready > 0 && entries[0].revents != 0)
            return ReadResult::Frame;
        if (ready > 0)
            return ReadResult::Closed;
        if (ready == 0 && !unbounded && Clock::now() >= deadline)
            return ReadResult::TimedOut;
        // A signal only restarts the loop, and the wait is worked out again from the deadline, so
        // signals do not lengthen it.
        if (ready < 0 && errno != EINTR)
            return ReadResult::Closed;
    }
}

// Reads exactly `size` bytes.
ReadResult readExactly(int fd, int endedFd, char *into, std::size_t size, bool unbounded,
                       Clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < size) {
        // The same deadline holds for every piece, so a peer sending one byte at a time gains no
        // extra time.
        const ReadResult ready = awaitReadable(fd, endedFd, unbounded, deadline);
        // Cut off within its bytes, the channel is out of step: it is not usable again.
        if (ready == ReadResult::TimedOut && done > 0)
            return ReadResult::Malformed;
        if (ready != ReadResult::Frame)
            return ready;
        const ssize_t got = ::recv(fd, into + done, size - done, 0);
        if (got == 0)
            return ReadResult::Closed;
        if (got < 0) {
            // Readiness can prove false by the time of the recv; going back to the poll keeps the
            // deadline in force.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return ReadResult::Closed;
        }
        done += std::size_t(got);
    }
    return ReadResult::Frame;
}

} // namespace

FrameWriter::~FrameWriter()
{
    clearBytes(&frame_);
}

void FrameWriter::reserveFor(std::size_t more)
{
    // Grown here, not by append: a block that held a PIN is cleared before it is let go.
    const int needed = frame_.size() + int(more);
    if (needed <= frame_.capacity())
        return;
    QByteArray larger;
    // At least doubled, so that many small fields cause few copies: with a capacity of 100 and 101
    // bytes needed, 200 are reserved.
    larger.reserve(std::max(needed, 2 * frame_.capacity()));
    larger.append(frame_);
    clearBytes(&frame_);
    frame_.swap(larger);
}

FrameWriter &FrameWriter::byte(std::uint8_t value)
{
    reserveFor(1);
    frame_.append(char(value));
    return *this;
}

FrameWriter &FrameWriter::number(std::uint64_t value)
{
    reserveFor(8);
    // Highest byte first, whatever the machine's own order: 258 becomes six zero bytes, then 1 and
    // 2.
    for (int shift = 56; shift >= 0; shift -= 8)
        frame_.append(char((value >> shift) & 0xFF));
    return *this;
}

FrameWriter &FrameWriter::bytes(const QByteArray &value)
{
    return bytes(value.constData(), std::size_t(value.size()));
}

FrameWriter &FrameWriter::text(const std::string &value)
{
    return bytes(value.data(), value.size());
}

FrameWriter &FrameWriter::bytes(const char *data, std::size_t size)
{
    // Room for the length and the data is made in one go, so number finds its eight bytes already
    // there.
    reserveFor(8 + size);
    number(std::uint64_t(size));
    frame_.append(data, int(size));
    return *this;
}

bool FrameReader::take(int size, const char **at)
{
    // A failed read is final: ok_ stays false and every later read fails too, so callers may chain
    // reads and check once. Comparing with the bytes left avoids overflow in a sum: at 15 of 20
    // bytes, a request for 8 fails because only 5 remain.
    if (!ok_ || size < 0 || size > frame_.size() - at_) {
        ok_ = false;
        return false;
    }
    *at = frame_.constData() + at_;
    at_ += size;
    return true;
}

bool FrameReader::byte(std::uint8_t *value)
{
    const char *at = nullptr;
    if (!take(1, &at))
        return false;
    *value = std::uint8_t(*at);
    return true;
}

bool FrameReader::number(std::uint64_t *value)
{
    const char *at = nullptr;
    if (!take(8, &at))
        return false;
    std::uint64_t read = 0;
    // Each char goes through an unsigned byte first; where char is signed, 0xFF would otherwise
    // set all the higher bits.
    for (int i = 0; i < 8; ++i)
        read = (read << 8) | std::uint8_t(at[i]);
    *value = read;
    return true;
}

bool FrameReader::bytes(QByteArray *value, int longest)
{
    std::uint64_t size = 0;
    if (!number(&size))
        return false;
    // Compared at full width, before the cast to int: a length of 4294967301 would be cut to 5 and
    // pass.
    if (size > std::uint64_t(longest)) {
        ok_ = false;
        return false;
    }
    const char *at = nullptr;
    if (!take(int(size), &at))
        return false;
    *value = QByteArray(at, int(size));
    return true;
}

bool FrameReader::text(std::string *value, int longest)
{
    QByteArray read;
    if (!bytes(&read, longest))
        return false;
    *value = read.toStdString();
    // The text may be a PIN, so the copy made on the way is overwritten.
    clearBytes(&read);
    return true;
}

bool writeFrame(int fd, const QByteArray &frame)
{
    // Refused before a byte is sent, so the channel stays in step.
    if (frame.size() < 0 || std::uint32_t(frame.size()) > LONGEST_FRAME)
        return false;
    const std::uint32_t size = std::uint32_t(frame.size());
    const unsigned char head[4] = {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
                                   std::uint8_t(size)};
    const auto sendAll = [fd](const char *from, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would by default end
            // the process. A partial send goes on from where it stopped.
            const ssize_t sent = ::send(fd, from + done, length - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            done += std::size_t(sent);
        }
        return true;
    };
    return sendAll(reinterpret_cast<const char *>(head), sizeof head) && sendAll(frame.constData(), frame.size());
}

ReadResult readFrame(int fd, QByteArray *frame, int timeoutMs)
{
    return readFrame(fd, frame, timeoutMs, -1);
}

ReadResult readFrame(int fd, QByteArray *frame, int timeoutMs, int endedFd)
{
    const bool unbounded = timeoutMs < 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(unbounded ? 0 : timeoutMs);
    unsigned char head[4] = {};
    const ReadResult result = readExactly(fd, endedFd, reinterpret_cast<char *>(head), sizeof head, unbounded, deadline);
    if (result != ReadResult::Frame)
        return result;
    const std::uint32_t size = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                               (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    // Checked before the resize, so a length sent by the peer cannot ask for more memory than the
    // limit.
    if (size > LONGEST_FRAME)
        return ReadResult::Malformed;
    clearBytes(frame);
    frame->resize(int(size));
    if (size == 0)
        return ReadResult::Frame;
    const ReadResult rest = readExactly(fd, endedFd, frame->data(), size, unbounded, deadline);
    // The length has already been consumed, so a timeout here is Malformed even when no byte of
    // the content arrived.
    return rest == ReadResult::TimedOut ? ReadResult::Malformed : rest;
}

QByteArray helloFrame()
{
    FrameWriter hello;
    hello.byte(std::uint8_t(Operation::Hello)).number(PROTOCOL_VERSION);
    return hello.frame();
}

bool helloVersion(const QByteArray &frame, std::uint64_t *version)
{
    FrameReader reader(frame);
    std::uint8_t operation = 0;
    // A hello is exactly nine bytes, one for the operation and eight for the version; a longer
    // frame is rejected.
    return reader.byte(&operation) && operation == std::uint8_t(Operation::Hello) && reader.number(version) &&
           frame.size() == 9;
}

void clearBytes(QByteArray *bytes)
{
    // A plain memset before a release may be optimised away; OPENSSL_cleanse is made not to be.
    // The size stays as it was.
    if (!bytes->isEmpty())
        OPENSSL_cleanse(bytes->data(), std::size_t(bytes->size()));
}

} // namespace velk::kxsigner::modulehost
