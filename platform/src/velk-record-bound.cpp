/*
 * Admits one caller per interval, even when several threads ask at once, and counts those turned
 * away.
 */
#include "velk-record-bound.h"

namespace velk::platform {

RecordBound::RecordBound(const char *what, std::chrono::milliseconds interval)
    : what_(what), interval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval))
{
}

bool RecordBound::admit()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto due = next.load();
    // Of threads that find the time due together, the exchange lets one through.
    if (now >= due && next.compare_exchange_strong(due, now + interval.count()))
        return true;
    ++heldBack;
    return false;
}

} // namespace velk::platform
