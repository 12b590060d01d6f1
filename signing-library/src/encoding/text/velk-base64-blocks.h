// Long Base64 texts read with the processor's vector instructions, where it has them; the
// scalar code in velk-commons.cpp goes on where these stop.
#pragma once

#include <cstddef>

namespace velk::base64 {

// The blocks (32 or 16 characters) of the standard alphabet the text opens with, decoded to
// `out`: 3 bytes for each 4 characters and no byte more. Stops before the first block holding
// another character ('=' included) and before one the text does not fill; the characters read,
// 0 without a vector unit. `out` may be the text itself or any place before it.
std::size_t decodeBlocks(const char *text, std::size_t size, char *out);

// Where the first character outside the alphabet stands, when it falls in a block; else the
// characters of the whole blocks read (all in the alphabet), 0 without a vector unit.
std::size_t alphabetRunBlocks(const char *text, std::size_t size);

// The bytes the data opens with in steps of 24 (or 12), while 4 more follow each step,
// encoded to `out`: 4 characters for each 3 bytes, no padding; the bytes read, 0 without a
// vector unit.
std::size_t encodeBlocks(const unsigned char *bytes, std::size_t size, char *out);

// One set of the routines above for one instruction set; `runs` tells whether this processor
// has it (the others must not be called otherwise).
struct BlockKernels {
    const char *name;
    std::size_t block;
    bool (*runs)();
    std::size_t (*decode)(const char *text, std::size_t size, char *out);
    std::size_t (*alphabetRun)(const char *text, std::size_t size);
    std::size_t (*encode)(const unsigned char *bytes, std::size_t size, char *out);
};

// Every set built in, fastest first (none on other processors), *count of them; the first that
// runs is the one used.
const BlockKernels *blockKernels(std::size_t *count);

} // namespace velk::base64
