#pragma once

// A hand-off between threads that the toolkit makes out of ThreadSanitizer's sight (its own
// futex-based mutexes, wait conditions and event queue): what a thread did before
// handOff(object) comes before what another does after takeOver(object). Told where the hand-off
// happens, so that no suppression hides our own races through the toolkit's frames. Nothing in a
// build without ThreadSanitizer.

#if defined(__SANITIZE_THREAD__)
#define VELK_THREAD_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELK_THREAD_CHECKS 1
#endif
#endif

#ifdef VELK_THREAD_CHECKS
#include <sanitizer/tsan_interface.h>
#endif

namespace velk::platform {

// In the thread that hands the object over, after its last use of it there.
inline void handOff([[maybe_unused]] void *object)
{
#ifdef VELK_THREAD_CHECKS
    __tsan_release(object);
#endif
}

// In the thread that takes the object over, before its first use of it there.
inline void takeOver([[maybe_unused]] void *object)
{
#ifdef VELK_THREAD_CHECKS
    __tsan_acquire(object);
#endif
}

} // namespace velk::platform
