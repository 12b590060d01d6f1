#include "velk-runtime.h"

#include <easylogging++.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "velk-platform-clock.h"

namespace velk::thread {

namespace {

std::atomic<int> liveContexts{0};

// What the new thread owns: its reference to the context and the function to run.
struct WorkerLaunch {
    std::shared_ptr<TaskWaitContext> context;
    TaskFunction worker;
};

void *runWorker(void *raw)
{
    std::unique_ptr<WorkerLaunch> launch(static_cast<WorkerLaunch *>(raw));
    launch->worker(launch->context.get());
    return nullptr; // the worker's reference goes with `launch`
}

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~MutexLock() { pthread_mutex_unlock(mutex_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

// Starts the worker on a detached thread; false when the thread could not be made.
bool startDetached(const std::shared_ptr<TaskWaitContext> &context, TaskFunction worker)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto launch = std::make_unique<WorkerLaunch>(WorkerLaunch{context, worker});
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, runWorker, launch.get());
    pthread_attr_destroy(&attributes);
    if (result != 0)
        return false;
    launch.release(); // now owned by the thread
    return true;
}

} // namespace

TaskWaitContext::TaskWaitContext(void *taskArgument) : argument(taskArgument)
{
    pthread_mutex_init(&mutex, nullptr);
    velk::platform::initMonotonicCondition(&condition);
    ++liveContexts;
}

TaskWaitContext::~TaskWaitContext()
{
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
    --liveContexts;
}

int32_t executeMethodWithTimeout(TaskFunction worker, void *argument, const int32_t &seconds,
                                 TimeoutHandler onTimeout)
{
    if (worker == nullptr)
        return EINVAL;
    LOG(INFO) << "velk: " << "Creating async task";

    auto context = std::make_shared<TaskWaitContext>(argument);
    int result = 0;
    bool handOver = false;
    {
        MutexLock lock(&context->mutex);
        const timespec deadline = velk::platform::monotonicDeadline(seconds);
        // A failed start is not reported on its own: the wait below runs into its deadline.
        startDetached(context, worker);
        LOG(INFO) << "velk: " << "started async task";

        while (!context->completed) {
            result = pthread_cond_timedwait(&context->condition, &context->mutex, &deadline);
            if (result != 0)
                break;
        }
        LOG(INFO) << "velk: " << "async task result: " << result;
        if (!context->completed) {
            // From here on the worker must leave the argument alone.
            context->callerWaiting = false;
            handOver = result == ETIMEDOUT;
        }
    }
    if (handOver && onTimeout != nullptr)
        onTimeout(context.get());

    LOG(INFO) << "velk: " << "Completed executing async task";
    return result;
}

bool useArgument(TaskWaitContext *context, const std::function<void(void *argument)> &use)
{
    MutexLock lock(&context->mutex);
    if (!context->callerWaiting)
        return false;
    if (use)
        use(context->argument);
    return true;
}

bool completeTask(TaskWaitContext *context, const std::function<void(void *argument)> &deliver)
{
    MutexLock lock(&context->mutex);
    const bool waiting = context->callerWaiting;
    if (waiting && deliver)
        deliver(context->argument);
    context->completed = true;
    pthread_cond_signal(&context->condition);
    return waiting;
}

int liveTaskContexts()
{
    return liveContexts.load();
}

} // namespace velk::thread
