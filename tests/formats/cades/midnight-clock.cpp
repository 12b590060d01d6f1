/*
 * Defines clock_gettime and gettimeofday in the test program, so that calls bound to these names
 * come here first. While started, wall time is a stored origin plus the real monotonic time
 * elapsed, and one read counter shared by both functions decides when an hour is added. While
 * stopped, both give real time.
 */
#include "midnight-clock.h"

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec *);

constexpr int64_t HOUR = int64_t(3600) * 1000000000;  // ns
constexpr int64_t DAY = 24 * HOUR;

std::atomic<bool> running{false};
std::atomic<int64_t> readsBeforeJump{0};
std::atomic<int64_t> reads{0};
std::atomic<int64_t> monotonicOrigin{0};  // ns
std::atomic<int64_t> wallOrigin{0};       // ns since the epoch, an hour before midnight

ClockGettime realClockGettime()
{
    // RTLD_NEXT looks past this definition; calling clock_gettime by name here would recurse.
    static const auto function = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return function;
}

int64_t nanoseconds(clockid_t clock)
{
    struct timespec now {};
    realClockGettime()(clock, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// An hour is far more than a test may last, so the reads before the jump stay before midnight.
int64_t shiftedWallNanoseconds()
{
    // fetch_add returns the count before adding: with readsBeforeJump at 2, counts 0 and 1 stay
    // before midnight and the third read jumps.
    const bool beforeMidnight = reads.fetch_add(1) < readsBeforeJump;
    return wallOrigin + (nanoseconds(CLOCK_MONOTONIC) - monotonicOrigin) + (beforeMidnight ? 0 : HOUR);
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
    const int64_t now = shiftedWallNanoseconds();
    time->tv_sec = time_t(now / 1000000000);
    time->tv_nsec = long(now % 1000000000);
    return 0;
}

extern "C" int gettimeofday(struct timeval *__restrict time, void *__restrict) noexcept
{
    const int64_t now = running ? shiftedWallNanoseconds() : nanoseconds(CLOCK_REALTIME);
    time->tv_sec = time_t(now / 1000000000);
    time->tv_usec = long(now % 1000000000 / 1000);
    return 0;
}

namespace tolvane::test {

void startWallClockBeforeMidnight(int readsBeforeMidnight)
{
    const int64_t now = nanoseconds(CLOCK_REALTIME);
    // At 30 hours since the epoch, this gives (1 + 1) * 24 - 1 = 47 hours, an hour before the next
    // midnight.
    wallOrigin = (now / DAY + 1) * DAY - HOUR;
    readsBeforeJump = readsBeforeMidnight;
    reads = 0;
    monotonicOrigin = nanoseconds(CLOCK_MONOTONIC);
    // Set last, so a read that finds the clock newly started also finds its origins and counter
    // ready.
    running = true;
}

void stopWallClock()
{
    running = false;
}

} // namespace tolvane::test
