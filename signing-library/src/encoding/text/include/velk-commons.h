#pragma once

#include <cstddef>
#include <string>

#include "velk-utf8.h"

// Operating-system codes of the smart-card configuration lookups.
constexpr int OPERATING_SYSTEM_WINDOWS_X86 = 1;  // "Windows_x86"
constexpr int OPERATING_SYSTEM_WINDOWS_X64 = 2;  // "Windows_x64"
constexpr int OPERATING_SYSTEM_MACOSX_64_OLD = 3; // "MacOSX_64", older code kept by the configuration
constexpr int OPERATING_SYSTEM_MACOSX_64 = 4;    // "MacOSX_64"
constexpr int OPERATING_SYSTEM_LINUX_X64 = 6;    // "Linux_x64"

// The code of the system this program was built for (OPERATING_SYSTEM_LINUX_X64 on Linux).
int getOperatingSystem();

// Keeps ASCII letters, ASCII digits and blanks; drops every other byte.
std::string removeNonAlphaNumericCharacters(std::string text);

// A new NUL-terminated copy (array new; the caller releases it with delete[]),
// cut at the first NUL byte of the input.
char *stringToChar(std::string text);

// Copy of the characters up to the terminator; empty for a null pointer.
std::string charToString(const char *text);

// True for a character of the standard Base64 alphabet (letters, digits, '+', '/').
bool is_base64(unsigned char c);
// The length of the run of such characters the text opens with.
std::size_t base64RunLength(const char *text, std::size_t size);

// Standard Base64 with '=' padding, no line breaks.
std::string base64_encode(const unsigned char *bytes, unsigned int length);
std::string base64_encode2(const char *bytes, unsigned int length);
// The same written to `out`, with room for (length + 2) / 3 * 4 characters (no terminator is
// written); the count written.
std::size_t base64_encode_to(const unsigned char *bytes, std::size_t length, char *out);

// Decodes up to the first '=' or the first character outside the alphabet; never fails.
std::string base64_decode(const std::string &encoded);
std::string base64_decode(const char *encoded, std::size_t size);
// The same; *stoppedAt receives the index of the character that ended the text (size when none did).
std::string base64_decode(const char *encoded, std::size_t size, std::size_t *stoppedAt);
// The same written to `out`, with room for size / 4 * 3 + 2 bytes; the count written. `out` may be
// the text itself or any place before it: a text is decoded in place so. stoppedAt may be null.
std::size_t base64_decode_to(const char *encoded, std::size_t size, char *out, std::size_t *stoppedAt);
// The whole groups of four characters of the alphabet the text opens with, decoded to `out`
// (room for 3 bytes a group; it may be the text itself, as above); the characters read, a
// multiple of 4. What follows (a partial group, '=', another character) is the caller's.
std::size_t base64_decode_groups(const char *encoded, std::size_t size, char *out);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hexValue(char c);

// *result receives a malloc'd NUL-terminated text of 2 * length upper-case hex digits
// (the caller frees it); null when the memory cannot be had.
void bin_to_strhex(const unsigned char *bytes, unsigned int length, char **result);

// *bytes receives a malloc'd buffer of text.size() / 2 bytes (the caller frees it) and
// *length its size; each pair of characters is read as base 16 in the manner of strtol.
// A text too long for an int length gives null and 0.
void hexStringToByteArray(const std::string &text, unsigned char **bytes, int *length);
