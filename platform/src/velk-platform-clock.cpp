#include "velk-platform-clock.h"

#include <atomic>

namespace velk::platform {

int initMonotonicCondition(pthread_cond_t *condition)
{
    pthread_condattr_t attributes;
    int result = pthread_condattr_init(&attributes);
    if (result != 0)
        return result;
    result = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (result == 0)
        result = pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
    return result;
}

timespec monotonicDeadline(int32_t seconds)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (seconds > 0)
        now.tv_sec += seconds;
    return now;
}

namespace {

// When the zone is read next, on the monotonic clock in milliseconds (0: not yet read).
std::atomic<int64_t> nextZoneRead{0};
#ifdef TOLVANE_TEST_SEAMS
std::atomic<int64_t> heldZoneClock{0};
#endif

int64_t zoneClockMilliseconds()
{
#ifdef TOLVANE_TEST_SEAMS
    if (const int64_t held = heldZoneClock.load(std::memory_order_relaxed))
        return held;
#endif
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

tm localTimeOf(time_t seconds)
{
    const int64_t now = zoneClockMilliseconds();
    int64_t due = nextZoneRead.load(std::memory_order_relaxed);
    // One thread reads the zone when it is due; localtime_r alone never reads it again.
    if ((due == 0 || now >= due) &&
        nextZoneRead.compare_exchange_strong(due, now + int64_t(ZONE_READ_SECONDS) * 1000, std::memory_order_relaxed))
        tzset();
    tm local{};
    localtime_r(&seconds, &local);
    return local;
}

#ifdef TOLVANE_TEST_SEAMS
void holdZoneClock(int64_t milliseconds)
{
    heldZoneClock.store(milliseconds, std::memory_order_relaxed);
}
#endif

} // namespace velk::platform
