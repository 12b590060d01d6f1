#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace velk::platform {

// Initialises a condition variable whose timed waits run on the monotonic clock, so a
// change of the wall clock neither cuts nor stretches a wait. Returns the pthread result.
int initMonotonicCondition(pthread_cond_t *condition);

// The absolute time `seconds` from now on that clock, for pthread_cond_timedwait on such a
// condition. Negative seconds count as 0.
timespec monotonicDeadline(int32_t seconds);

// The local time of `seconds` since the epoch. The machine's zone is read again (tzset) at most
// once per ZONE_READ_SECONDS of the monotonic clock, not at each reading: a log record and a
// reply's nonce each cost no look at /etc/localtime, and a change of the zone shows within that.
constexpr int ZONE_READ_SECONDS = 60;
tm localTimeOf(time_t seconds);

#ifdef TOLVANE_TEST_SEAMS
// Test builds: the zone's reading clock held at the given monotonic reading (milliseconds; 0 lets
// it run again), so that a test moves it on past ZONE_READ_SECONDS whatever the machine's speed.
void holdZoneClock(int64_t milliseconds);
#endif

} // namespace velk::platform
