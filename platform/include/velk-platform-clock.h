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

} // namespace velk::platform
