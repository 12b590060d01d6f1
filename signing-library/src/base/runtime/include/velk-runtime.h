#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>

namespace velk::thread {

// State shared by one executeMethodWithTimeout call and its worker thread. The call and
// the worker each hold a reference; whichever lets go last frees it, so a worker that
// outlives its call can still lock the mutex and signal.
struct TaskWaitContext {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    void *argument = nullptr;   // the caller's argument, never looked at here
    bool completed = false;     // guarded by mutex
    // Guarded by mutex. Cleared by the waiting call when it stops waiting without
    // completion: from then on the argument may be gone and the worker must not use it.
    bool callerWaiting = true;

    explicit TaskWaitContext(void *taskArgument);
    ~TaskWaitContext();
    TaskWaitContext(const TaskWaitContext &) = delete;
    TaskWaitContext &operator=(const TaskWaitContext &) = delete;
};

// A worker receives the TaskWaitContext (not the bare argument); its result is ignored.
using TaskFunction = void *(*)(void *);
// A time-out handler receives the TaskWaitContext as well.
using TimeoutHandler = void (*)(void *);

// Runs `worker` on a new detached thread and waits at most `seconds` for it to report
// completion. Returns 0 when it completed in time, ETIMEDOUT when the deadline passed
// (then `onTimeout` has run on this thread, unless the worker completed right at the
// deadline), another error number of the wait as it came, or EINVAL for a null worker.
//
// Worker contract: read the argument through the context, do the work, then, holding the
// mutex, set `completed` and signal the condition once; touch the context no more.
// completeTask() does the last step; useArgument() reads the argument safely.
int32_t executeMethodWithTimeout(TaskFunction worker, void *argument, const int32_t &seconds,
                                 TimeoutHandler onTimeout);

// For workers: runs `use(argument)` under the mutex when the caller still waits and returns
// true; returns false without running it after the caller has given up.
bool useArgument(TaskWaitContext *context, const std::function<void(void *argument)> &use);

// For workers: under the mutex, hands the result over through `deliver(argument)` when the
// caller still waits, then sets `completed` and signals. Returns whether the caller was
// still waiting (false: nothing was delivered). The worker must not use the context after.
bool completeTask(TaskWaitContext *context,
                  const std::function<void(void *argument)> &deliver = nullptr);

// Number of wait contexts alive: calls in progress plus workers that outlived their call.
int liveTaskContexts();

} // namespace velk::thread

namespace velk::runtime {

// True when a TCP connection to ip:port is accepted (plain blocking connect, closed at
// once); false on any failure, including an address text that does not parse.
// `port` is read as an unsigned 16-bit port; `ip` is dotted-decimal IPv4.
bool isPortUsed(int16_t port, const char *ip);

// Always true; makes no lookup or connection.
bool isURLResolved(const char *url);

} // namespace velk::runtime
