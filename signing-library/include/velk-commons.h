#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Operating-system codes of the smart-card configuration lookups.
constexpr int OPERATING_SYSTEM_WINDOWS_X86 = 1;  // "Windows_x86"
constexpr int OPERATING_SYSTEM_WINDOWS_X64 = 2;  // "Windows_x64"
constexpr int OPERATING_SYSTEM_MACOSX_64_OLD = 3; // "MacOSX_64", older code kept by the configuration
constexpr int OPERATING_SYSTEM_MACOSX_64 = 4;    // "MacOSX_64"
constexpr int OPERATING_SYSTEM_LINUX_X64 = 6;    // "Linux_x64"

// The code of the system this program was built for (OPERATING_SYSTEM_LINUX_X64 on Linux).
int getOperatingSystem();

// utf8SequenceLength of a sequence whose first byte is not ASCII.
std::size_t utf8MultiByteSequenceLength(const unsigned char *text, std::size_t at, std::size_t size);

// Length of the well-formed UTF-8 sequence at `at` (size > at), or 0 where none starts:
// overlong forms, encoded surrogates and code points above U+10FFFF are not well-formed.
// ASCII, nearly every byte of what is read, is told here without a call.
inline std::size_t utf8SequenceLength(const unsigned char *text, std::size_t at, std::size_t size)
{
    return text[at] < 0x80 ? 1 : utf8MultiByteSequenceLength(text, at, size);
}

// The first place from `at` on whose byte is not ASCII or is `stopA` or `stopB` (ASCII
// bytes), or `size`: a run of plain ASCII passed over eight bytes at a time.
inline std::size_t asciiRunEnd(const unsigned char *text, std::size_t at, std::size_t size, unsigned char stopA,
                               unsigned char stopB)
{
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL;
    // The top bit of each byte that is zero, and of no other byte.
    const auto zeroBytes = [](std::uint64_t x) { return ~(((x & LOW7) + LOW7) | x | LOW7); };
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + at, 8);
        const std::uint64_t found = (word & ~LOW7) | zeroBytes(word ^ (ONES * stopA)) | zeroBytes(word ^ (ONES * stopB));
        if (found != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            return at + std::size_t(__builtin_clzll(found)) / 8;
#else
            return at + std::size_t(__builtin_ctzll(found)) / 8;
#endif
        }
    }
    while (at < size && text[at] < 0x80 && text[at] != stopA && text[at] != stopB)
        ++at;
    return at;
}
// Keeps ASCII letters, ASCII digits and blanks; drops every other byte.
std::string removeNonAlphaNumericCharacters(std::string text);

// A new NUL-terminated copy (array new; the caller releases it with delete[]),
// cut at the first NUL byte of the input.
char *stringToChar(std::string text);

// Copy of the characters up to the terminator; empty for a null pointer.
std::string charToString(const char *text);

// True for a character of the standard Base64 alphabet (letters, digits, '+', '/').
bool is_base64(unsigned char c);

// Standard Base64 with '=' padding, no line breaks.
std::string base64_encode(const unsigned char *bytes, unsigned int length);
std::string base64_encode2(const char *bytes, unsigned int length);

// Decodes up to the first '=' or the first character outside the alphabet; never fails.
std::string base64_decode(const std::string &encoded);
std::string base64_decode(const char *encoded, std::size_t size);
// The same; *stoppedAt receives the index of the character that ended the text (size when none did).
std::string base64_decode(const char *encoded, std::size_t size, std::size_t *stoppedAt);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hexValue(char c);

// *result receives a malloc'd NUL-terminated text of 2 * length upper-case hex digits
// (the caller frees it); null when the memory cannot be had.
void bin_to_strhex(const unsigned char *bytes, unsigned int length, char **result);

// *bytes receives a malloc'd buffer of text.size() / 2 bytes (the caller frees it) and
// *length its size; each pair of characters is read as base 16 in the manner of strtol.
// A text too long for an int length gives null and 0.
void hexStringToByteArray(const std::string &text, unsigned char **bytes, int *length);
