#include "velk-platform-clock.h"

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

} // namespace velk::platform
