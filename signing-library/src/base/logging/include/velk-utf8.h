#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// One reading of UTF-8 for the request reader, the XPath check and the log-value rule; it sits
// in the lowest layer so that the logging can use it too.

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
