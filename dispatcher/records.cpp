/*
 * Formats a message into a fixed buffer and writes it, prefixed, to standard error; text past 511
 * bytes is cut.
 */
#include "records.h"

#include <cstdarg>
#include <cstdio>

namespace tolvane::dispatch {

void record(const char *format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "tolvane-dispatch: %s\n", line);
    std::fflush(stderr);
}

} // namespace tolvane::dispatch
