// read-once < MESSAGE
//
// The floor of the host's work on a signing message, each step done once with the library's own
// Base64 and nothing else: the framed message read whole from the standard input into one block
// of its announced length, its "task" Base64 decoded in place, the request's "dataBase64" decoded
// in place, the data hashed with SHA-256, and the data's Base64 (what an attached or enveloped
// signature's reply carries) written to the standard output as it is encoded. Exits 0 once
// done, 1 when the message is not of that form.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <openssl/evp.h>
#include <unistd.h>

#include "velk-commons.h"

namespace {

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

// The value of "key":"..." in the text; empty when there is none.
std::string_view valueOf(std::string_view text, std::string_view key)
{
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return {};
    const std::size_t from = at + key.size();
    const std::size_t to = text.find('"', from);
    return to == std::string_view::npos ? std::string_view() : text.substr(from, to - from);
}

// Decodes the value in place; the decoded bytes.
std::string_view decodedInPlace(std::string_view value)
{
    char *const at = const_cast<char *>(value.data());
    return {at, base64_decode_to(at, value.size(), at, nullptr)};
}

} // namespace

int main()
{
    unsigned char header[4];
    if (!readAll(reinterpret_cast<char *>(header), 4))
        return 1;
    const std::size_t length = std::size_t(header[0]) | std::size_t(header[1]) << 8 | std::size_t(header[2]) << 16 |
                               std::size_t(header[3]) << 24;
    const std::unique_ptr<char[]> message(new char[length]);
    if (!readAll(message.get(), length))
        return 1;
    const std::string_view task = valueOf({message.get(), length}, "\"task\":\"");
    if (task.empty())
        return 1;
    const std::string_view data = decodedInPlace(valueOf(decodedInPlace(task), "\"dataBase64\":\""));
    if (data.empty())
        return 1;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1)
        return 1;
    // Whole groups of three a run, as the reply's writer encodes them.
    char run[64 * 1024];
    constexpr std::size_t RUN_BYTES = sizeof run / 4 * 3;
    for (std::size_t at = 0; at < data.size(); at += RUN_BYTES) {
        const std::size_t size = std::min(RUN_BYTES, data.size() - at);
        if (!writeAll(run, base64_encode_to(reinterpret_cast<const unsigned char *>(data.data() + at), size, run)))
            return 1;
    }
    return 0;
}
