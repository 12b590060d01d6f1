// read-once < MESSAGE
//
// The floor of the host's work on a signing message, each step done once with the library's own
// Base64 and nothing else, read as the host reads it: the framed message taken from the standard
// input a chunk at a time, its "task" Base64 decoded as each chunk arrives, and the request's
// "dataBase64" decoded as the task's text arrives, straight into the one block that holds the
// data (reserved at the most the message can hold; only what is written is ever touched); then
// the data hashed with SHA-256, and the data's Base64 (what an attached or enveloped signature's
// reply carries) written to the standard output as it is encoded. Exits 0 once done, 1 when the
// message is not of that form.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <unistd.h>

#include "velk-commons.h"

namespace {

// As the host reads its input.
constexpr std::size_t READ_CHUNK = 1024 * 1024;

bool readAll(char *to, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = ::read(0, to, size);
        if (count <= 0)
            return false;
        to += count;
        size -= std::size_t(count);
    }
    return true;
}

bool writeAll(const char *from, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = ::write(1, from, size);
        if (count <= 0)
            return false;
        from += count;
        size -= std::size_t(count);
    }
    return true;
}

// Base64 text decoded as it arrives, whole groups at a time.
class StreamedBase64 {
public:
    // Decodes what of the text completes groups to `out`; the count written.
    std::size_t feed(const char *text, std::size_t size, char *out)
    {
        std::size_t written = 0;
        while (pending_ > 0 && pending_ < 4 && size > 0) {
            group_[pending_++] = *text++;
            --size;
        }
        if (pending_ == 4) {
            written += base64_decode_to(group_, 4, out, nullptr);
            pending_ = 0;
        }
        const std::size_t whole = size / 4 * 4;
        written += base64_decode_to(text, whole, out + written, nullptr);
        for (std::size_t at = whole; at < size; ++at)
            group_[pending_++] = text[at];
        return written;
    }
    // The last group, shorter when its padding was left out.
    std::size_t finish(char *out) { return pending_ > 0 ? base64_decode_to(group_, pending_, out, nullptr) : 0; }

private:
    char group_[4] = {};
    std::size_t pending_ = 0;
};

// A JSON text arriving in pieces: the string value of one key, handed on as it arrives.
class StreamedValue {
public:
    explicit StreamedValue(std::string_view key) : key_(key) {}
    // The part of the piece inside the value; empty before the key and after the value.
    std::string_view inside(std::string_view piece)
    {
        if (state_ == State::Done)
            return {};
        if (state_ == State::Key) {
            // The text before the value is short: kept until the key is found.
            const std::size_t kept = lead_.size();
            lead_.append(piece);
            const std::size_t at = lead_.find(key_);
            if (at == std::string::npos)
                return {};
            state_ = State::Value;
            piece = piece.substr(at + key_.size() - kept);
        }
        const std::size_t end = piece.find('"');
        if (end == std::string_view::npos)
            return piece;
        state_ = State::Done;
        return piece.substr(0, end);
    }
    bool found() const { return state_ != State::Key; }

private:
    enum class State { Key, Value, Done };
    std::string_view key_;
    std::string lead_;
    State state_ = State::Key;
};

} // namespace

int main()
{
    unsigned char header[4];
    if (!readAll(reinterpret_cast<char *>(header), 4))
        return 1;
    const std::size_t length = std::size_t(header[0]) | std::size_t(header[1]) << 8 | std::size_t(header[2]) << 16 |
                               std::size_t(header[3]) << 24;
    const std::unique_ptr<char[]> chunk(new char[READ_CHUNK]);
    const std::unique_ptr<char[]> taskText(new char[READ_CHUNK / 4 * 3 + 3]);
    // The data's Base64 lies inside the task's text, itself three quarters of its Base64 at most.
    const std::unique_ptr<char[]> data(new char[length / 16 * 9 + 16]);
    StreamedValue task("\"task\":\"");
    StreamedValue dataText("\"dataBase64\":\"");
    StreamedBase64 taskBase64;
    StreamedBase64 dataBase64;
    std::size_t dataSize = 0;
    const auto decodeData = [&](std::size_t taskSize) {
        const std::string_view text = dataText.inside({taskText.get(), taskSize});
        dataSize += dataBase64.feed(text.data(), text.size(), data.get() + dataSize);
    };
    for (std::size_t left = length; left > 0;) {
        const ssize_t count = ::read(0, chunk.get(), std::min(left, READ_CHUNK));
        if (count <= 0)
            return 1;
        left -= std::size_t(count);
        const std::string_view text = task.inside({chunk.get(), std::size_t(count)});
        decodeData(taskBase64.feed(text.data(), text.size(), taskText.get()));
    }
    decodeData(taskBase64.finish(taskText.get()));
    dataSize += dataBase64.finish(data.get() + dataSize);
    if (!task.found() || !dataText.found() || dataSize == 0)
        return 1;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data.get(), dataSize, digest, &digestLength, EVP_sha256(), nullptr) != 1)
        return 1;
    // Whole groups of three a run, as the reply's writer encodes them.
    char run[64 * 1024];
    constexpr std::size_t RUN_BYTES = sizeof run / 4 * 3;
    for (std::size_t at = 0; at < dataSize; at += RUN_BYTES) {
        const std::size_t size = std::min(RUN_BYTES, dataSize - at);
        if (!writeAll(run, base64_encode_to(reinterpret_cast<const unsigned char *>(data.get() + at), size, run)))
            return 1;
    }
    return 0;
}
