#pragma once

#include <cstddef>

// One reading of UTF-8 for the request reader, the XPath check and the log-value rule; it sits
// in the lowest layer so that the logging can use it too.

// Length of the well-formed UTF-8 sequence at `at` (size > at), or 0 where none starts:
// overlong forms, encoded surrogates and code points above U+10FFFF are not well-formed.
std::size_t utf8SequenceLength(const unsigned char *text, std::size_t at, std::size_t size);
