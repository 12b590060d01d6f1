// Arbitrary text into the Base64 and hexadecimal decoders, and both encoders' output back
// through them: a round trip gives the bytes unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "velk-commons.h"

namespace {

// Aborts so that the fuzzer reports the input as a crash.
void check(bool condition)
{
    if (!condition)
        abort();
}

std::string hexDecoded(const std::string &text)
{
    unsigned char *bytes = nullptr;
    int length = 0;
    hexStringToByteArray(text, &bytes, &length);
    const std::unique_ptr<unsigned char, decltype(&std::free)> owner(bytes, &std::free);
    // An odd last digit counts for nothing: 3 characters must give 1 byte, and non-hexadecimal
    // text is held to the same length.
    check(length >= 0 && size_t(length) == text.size() / 2);
    check(length == 0 || bytes != nullptr);
    return bytes ? std::string(reinterpret_cast<const char *>(bytes), size_t(length)) : std::string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);

    const std::string decoded = base64_decode(input);
    check(decoded.size() <= input.size());
    (void)hexDecoded(input);

    const std::string encoded = base64_encode(data, static_cast<unsigned int>(size));
    // Padded output takes 4 characters for each started group of 3 bytes: 4 bytes give (4 + 2) / 3
    // * 4 = 8, and none give 0.
    check(encoded.size() == (size + 2) / 3 * 4);
    check(base64_decode(encoded) == input);
    check(base64_encode2(input.data(), static_cast<unsigned int>(size)) == encoded);

    char *hex = nullptr;
    bin_to_strhex(data, static_cast<unsigned int>(size), &hex);
    const std::unique_ptr<char, decltype(&std::free)> owner(hex, &std::free);
    // Two digits a byte; empty input must still give an allocated empty string, not null.
    check(hex != nullptr && std::strlen(hex) == 2 * size);
    check(hexDecoded(hex) == input);
    return 0;
}
