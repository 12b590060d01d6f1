/*
 * Converts raw bytes to and from Base64 and hexadecimal text, with a few small string helpers and
 * a platform answer fixed at compile time. The Base64 routines share two lookup tables built at
 * compile time. Encoding, decoding and the alphabet scan each let the vector block routines take
 * what they can, then go on in scalar code from the index those return. Decoding is layered: the
 * string forms size a buffer for base64_decode_to, which leaves whole groups to
 * base64_decode_groups and finishes the partial last group itself.
 */
#include "velk-commons.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "velk-base64-blocks.h"

namespace {

// A constant array rather than a string object: usable from other static initialisers.
constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char hexDigits[] = "0123456789ABCDEF";

// Value of each byte in the standard alphabet; -1 outside it ('=' included).
struct Base64Table {
    // Signed, so that an outside byte shows as a negative number, also after several values are
    // joined with OR.
    signed char value[256];
    constexpr Base64Table() : value()
    {
        // Everything starts as outside, since a leftover 0 would read as the value of 'A'.
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(base64_chars[i])] = static_cast<signed char>(i);
    }
};
constexpr Base64Table BASE64_VALUES;

// Each byte's value placed where it stands in a group of four (bits 18, 12, 6, 0 of the group's
// 24); bit 24 outside the alphabet, so a whole group is read with one OR and one test.
constexpr std::uint32_t BASE64_OUTSIDE = std::uint32_t(1) << 24;
// For "TWFu" the values 19, 22, 5 and 46, shifted by 18, 12, 6 and 0, join to 0x4D616E, the bytes
// of "Man".
struct Base64GroupTable {
    std::uint32_t at[4][256];
    constexpr Base64GroupTable() : at()
    {
        for (int c = 0; c < 256; ++c) {
            const int value = BASE64_VALUES.value[c];
            for (int place = 0; place < 4; ++place)
                at[place][c] = value < 0 ? BASE64_OUTSIDE : std::uint32_t(value) << (18 - 6 * place);
        }
    }
};
constexpr Base64GroupTable BASE64_GROUP_VALUES;

// The group's three bytes, in order.
void putBase64Group(char *out, std::uint32_t group)
{
    // The casts keep the low eight bits only, so a BASE64_OUTSIDE mark would be lost here: callers
    // must test the group first.
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    out[2] = static_cast<char>(group);
}

bool isAsciiAlphaNumeric(unsigned char c)
{
    // Fixed ASCII ranges keep the answer independent of the locale and refuse bytes from 0x80 up.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtol(pair, nullptr, 16) of a two-character text, modulo 256, without copying it.
unsigned char hexPairValue(char first, char second)
{
    // Follows strtol's order of blanks, sign, digits: " 7" gives 7, "-1" gives 255, "1G" gives 1
    // and "G1" gives 0.
    const char pair[2] = {first, second};
    size_t i = 0;
    while (i < 2 && isCSpace(pair[i]))
        ++i;
    bool negative = false;
    if (i < 2 && (pair[i] == '+' || pair[i] == '-')) {
        negative = pair[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < 2 && hexValue(pair[i]) >= 0; ++i)
        value = value * 16 + hexValue(pair[i]);
    return static_cast<unsigned char>(negative ? -value : value);
}

} // namespace

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int getOperatingSystem()
{
#if defined(__APPLE__)
    return OPERATING_SYSTEM_MACOSX_64;
#elif defined(_WIN64)
    // Tested before _WIN32, which 64-bit Windows compilers define too.
    return OPERATING_SYSTEM_WINDOWS_X64;
#elif defined(_WIN32)
    return OPERATING_SYSTEM_WINDOWS_X86;
#else
    // Any platform not matched above gets this answer as well.
    return OPERATING_SYSTEM_LINUX_X64;
#endif
}

// The space is the only blank kept; tabs, line breaks and the bytes of non-ASCII characters go, so
// "a-b c\n" becomes "ab c".
std::string removeNonAlphaNumericCharacters(std::string text)
{
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isAsciiAlphaNumeric(byte) || byte == ' ')
            kept += c;
    }
    return kept;
}

// Copies up to the first zero byte, terminator included. The caller owns the result and must
// release it with delete[].
char *stringToChar(std::string text)
{
    const size_t length = std::strlen(text.c_str());
    char *copy = new char[length + 1];
    std::memcpy(copy, text.c_str(), length + 1);
    return copy;
}

std::string charToString(const char *text)
{
    // Building a std::string from a null pointer is undefined, so null is turned into an empty
    // text here.
    return text ? std::string(text) : std::string();
}

bool is_base64(unsigned char c)
{
    return isAsciiAlphaNumeric(c) || c == '+' || c == '/';
}

std::size_t base64RunLength(const char *text, std::size_t size)
{
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    const signed char *value = BASE64_VALUES.value;
    std::size_t at = velk::base64::alphabetRunBlocks(text, size);
    // Eight at a time: a text of tens of megabytes is looked at in a few milliseconds.
    for (; at + 8 <= size; at += 8) {
        // The OR is negative as soon as one of the eight is -1; the loop below then finds which
        // one, and also reads a tail shorter than eight.
        if ((value[in[at]] | value[in[at + 1]] | value[in[at + 2]] | value[in[at + 3]] | value[in[at + 4]] |
             value[in[at + 5]] | value[in[at + 6]] | value[in[at + 7]]) < 0)
            break;
    }
    while (at < size && value[in[at]] >= 0)
        ++at;
    return at;
}

// `out` needs room for (length + 2) / 3 * 4 characters; no terminating zero is written.
std::size_t base64_encode_to(const unsigned char *bytes, std::size_t length, char *out)
{
    char *const first = out;
    std::size_t i = velk::base64::encodeBlocks(bytes, length, out);
    // The blocks take bytes in multiples of 12, so this division is exact.
    out += i / 3 * 4;
    for (; i + 3 <= length; i += 3, out += 4) {
        const unsigned char b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        out[0] = base64_chars[b0 >> 2];
        out[1] = base64_chars[((b0 & 0x03) << 4) | (b1 >> 4)];
        out[2] = base64_chars[((b1 & 0x0F) << 2) | (b2 >> 6)];
        out[3] = base64_chars[b2 & 0x3F];
    }
    const size_t left = length - i;
    // One byte left gives two characters and two '=', as "M" gives "TQ=="; two left give three and
    // one, as "Ma" gives "TWE=".
    if (left > 0) {
        const unsigned char b0 = bytes[i];
        const unsigned char b1 = left == 2 ? bytes[i + 1] : 0;
        out[0] = base64_chars[b0 >> 2];
        out[1] = base64_chars[((b0 & 0x03) << 4) | (b1 >> 4)];
        out[2] = left == 2 ? base64_chars[(b1 & 0x0F) << 2] : '=';
        out[3] = '=';
        out += 4;
    }
    return static_cast<std::size_t>(out - first);
}

std::string base64_encode(const unsigned char *bytes, unsigned int length)
{
    std::string encoded;
    if (!bytes || length == 0)
        return encoded;
    // Widened before the addition, so that on 64-bit targets a length near the unsigned int limit
    // does not wrap.
    encoded.resize((static_cast<size_t>(length) + 2) / 3 * 4);
    base64_encode_to(bytes, length, &encoded[0]);
    return encoded;
}

std::string base64_encode2(const char *bytes, unsigned int length)
{
    return base64_encode(reinterpret_cast<const unsigned char *>(bytes), length);
}

std::string base64_decode(const std::string &encoded)
{
    return base64_decode(encoded.data(), encoded.size());
}

std::string base64_decode(const char *encoded, std::size_t size)
{
    return base64_decode(encoded, size, nullptr);
}

std::string base64_decode(const char *encoded, std::size_t size, std::size_t *stoppedAt)
{
    std::string decoded;
    // Room for the most that can come out: 7 characters give 7 / 4 * 3 + 2 = 5 bytes. The added 2
    // also keeps &decoded[0] a real place to write for an empty text.
    decoded.resize(size / 4 * 3 + 2);
    decoded.resize(base64_decode_to(encoded, size, &decoded[0], stoppedAt));
    return decoded;
}

// Returns the characters read, a multiple of 4, stopping before the first group that holds an
// outside character. `out` may be `encoded` itself.
std::size_t base64_decode_groups(const char *encoded, std::size_t size, char *out)
{
    const auto *in = reinterpret_cast<const unsigned char *>(encoded);
    const auto &at = BASE64_GROUP_VALUES.at;
    const auto group = [&](std::size_t i) { return at[0][in[i]] | at[1][in[i + 1]] | at[2][in[i + 2]] | at[3][in[i + 3]]; };
    // Vector blocks first, then two groups a step. Each step's characters are all read before its
    // bytes are written, which never reach a character still to read.
    std::size_t i = velk::base64::decodeBlocks(encoded, size, out);
    out += i / 4 * 3;
    for (; i + 8 <= size; i += 8, out += 6) {
        const std::uint32_t first = group(i);
        const std::uint32_t second = group(i + 4);
        // Nothing of this pair is written yet; the loop below still takes the first group if only
        // the second is bad.
        if ((first | second) >= BASE64_OUTSIDE)
            break;
        putBase64Group(out, first);
        putBase64Group(out + 3, second);
    }
    for (; i + 4 <= size; i += 4, out += 3) {
        const std::uint32_t whole = group(i);
        if (whole >= BASE64_OUTSIDE)
            break;
        putBase64Group(out, whole);
    }
    return i;
}

std::size_t base64_decode_to(const char *encoded, std::size_t size, char *out, std::size_t *stoppedAt)
{
    const auto *in = reinterpret_cast<const unsigned char *>(encoded);
    const signed char *value = BASE64_VALUES.value;
    char *const first = out;
    std::size_t i = base64_decode_groups(encoded, size, out);
    out += i / 4 * 3;
    // The last, partial group: 2 characters give one byte, 3 give two.
    int group[3] = {0, 0, 0};
    int count = 0;
    // Reached with fewer than four characters left or a group holding an outside one, so at most
    // three values are collected. For "TWE=" it stops at index 3, on the '='.
    for (; i < size && count < 3; ++i) {
        const int v = value[in[i]];
        if (v < 0)
            break;
        group[count++] = v;
    }
    // A lone character carries only 6 bits and gives no byte, yet counts as read in *stoppedAt.
    if (count >= 2)
        *out++ = static_cast<char>((group[0] << 2) | (group[1] >> 4));
    if (count == 3)
        *out++ = static_cast<char>((group[1] << 4) | (group[2] >> 2));
    if (stoppedAt)
        *stoppedAt = i;
    return static_cast<std::size_t>(out - first);
}

// Writes capital digits into a malloc'ed text the caller must free; null bytes give an empty text,
// and a failed allocation sets *result to null.
void bin_to_strhex(const unsigned char *bytes, unsigned int length, char **result)
{
    if (!result)
        return;
    if (!bytes)
        length = 0;
    const size_t size = static_cast<size_t>(length) * 2 + 1;
    char *text = static_cast<char *>(std::malloc(size));
    if (text) {
        for (size_t i = 0; i < length; ++i) {
            text[2 * i] = hexDigits[bytes[i] >> 4];
            text[2 * i + 1] = hexDigits[bytes[i] & 0x0F];
        }
        text[size - 1] = '\0';
    }
    *result = text;
}

void hexStringToByteArray(const std::string &text, unsigned char **bytes, int *length)
{
    if (!bytes || !length)
        return;
    // An odd last character is left out: "ABC" gives the single byte 0xAB.
    const size_t count = text.size() / 2;
    if (count > static_cast<size_t>(std::numeric_limits<int>::max())) {
        *bytes = nullptr;
        *length = 0;
        return;
    }
    // At least one byte, so an empty text still hands out a buffer the caller can free.
    unsigned char *buffer = static_cast<unsigned char *>(std::malloc(count > 0 ? count : 1));
    *bytes = buffer;
    *length = buffer ? static_cast<int>(count) : 0;
    if (!buffer)
        return;
    for (size_t i = 0; i < count; ++i)
        buffer[i] = hexPairValue(text[2 * i], text[2 * i + 1]);
}
