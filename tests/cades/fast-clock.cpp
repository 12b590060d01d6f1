/*
 * Takes the place of clock_gettime and gettimeofday in this process by defining functions of the
 * same names. While started, wall time is computed from two origins plus 1000 times the real
 * monotonic time since; otherwise, and for other clocks, the real function answers.
 */
#include "fast-clock.h"

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec *);

std::atomic<bool> running{false};
std::atomic<int64_t> monotonicOrigin{0};  // ns
std::atomic<int64_t> wallOrigin{0};       // ns since the epoch

ClockGettime realClockGettime()
{
    // RTLD_NEXT finds the definition that follows this one; a plain call to clock_gettime would
    // come back here and recurse.
    static const auto function = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return function;
}

int64_t nanoseconds(clockid_t clock)
{
    struct timespec now {};
    realClockGettime()(clock, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t fastWallNanoseconds()
{
    return wallOrigin + 1000 * (nanoseconds(CLOCK_MONOTONIC) - monotonicOrigin);
}

bool isWallClock(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec *time) noexcept
{
    if (!running || !isWallClock(clock))
        return realClockGettime()(clock, time);
    const int64_t now = fastWallNanoseconds();
    time->tv_sec = time_t(now / 1000000000);
    time->tv_nsec = long(now % 1000000000);
    return 0;
}

extern "C" int gettimeofday(struct timeval *__restrict time, void *__restrict) noexcept
{
    const int64_t now = running ? fastWallNanoseconds() : nanoseconds(CLOCK_REALTIME);
    time->tv_sec = time_t(now / 1000000000);
    time->tv_usec = long(now % 1000000000 / 1000);
    return 0;
}

namespace tolvane::test {

void startFastWallClock()
{
    const int64_t day = int64_t(86400) * 1000000000;
    const int64_t now = nanoseconds(CLOCK_REALTIME);
    // Cuts now down to whole days, adds one and goes back half a second. At 1000 times the speed,
    // midnight comes after 0.5 ms of real time.
    wallOrigin = (now / day + 1) * day - 500000000;
    monotonicOrigin = nanoseconds(CLOCK_MONOTONIC);
    // Set last, so that a thread that sees it true finds both origins filled in.
    running = true;
}

void stopFastWallClock()
{
    running = false;
}

} // namespace tolvane::test
