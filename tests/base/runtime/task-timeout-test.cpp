#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QDir>

#include "test-support.h"
#include "velk-logging.h"
#include "velk-runtime.h"

using velk::thread::TaskWaitContext;

namespace {

// The caller's argument: what a worker reads and where it hands its result.
struct Job {
    int input = 0;
    int output = -1;
    int handlerCalls = 0;
    std::thread::id handlerThread;
};

// State of the gated worker. It lives outside the Job, because the worker keeps running
// after a time-out, when the Job may be gone.
struct WorkerState {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::promise<bool> finished; // whether the caller was still waiting at completion

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
    void waitUntilOpen()
    {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
};

WorkerState *gatedState = nullptr;

int readInput(TaskWaitContext *context)
{
    int input = 0;
    velk::thread::useArgument(context, [&](void *argument) { input = static_cast<Job *>(argument)->input; });
    return input;
}

void *helperWorker(void *raw)
{
    auto *context = static_cast<TaskWaitContext *>(raw);
    const int result = readInput(context) * 2;
    velk::thread::completeTask(context, [&](void *argument) { static_cast<Job *>(argument)->output = result; });
    return nullptr;
}

// Follows the bare contract by hand, without the helper functions.
void *handWrittenWorker(void *raw)
{
    auto *context = static_cast<TaskWaitContext *>(raw);
    pthread_mutex_lock(&context->mutex);
    static_cast<Job *>(context->argument)->output = static_cast<Job *>(context->argument)->input * 2;
    context->completed = true;
    pthread_cond_signal(&context->condition);
    pthread_mutex_unlock(&context->mutex);
    return nullptr;
}

void *gatedWorker(void *raw)
{
    auto *context = static_cast<TaskWaitContext *>(raw);
    WorkerState *state = gatedState;
    const int result = readInput(context) * 2;
    state->waitUntilOpen();
    const bool delivered = velk::thread::completeTask(
        context, [&](void *argument) { static_cast<Job *>(argument)->output = result; });
    state->finished.set_value(delivered);
    return nullptr;
}

void onTimeout(void *raw)
{
    auto *job = static_cast<Job *>(static_cast<TaskWaitContext *>(raw)->argument);
    ++job->handlerCalls;
    job->handlerThread = std::this_thread::get_id();
}

// Waits (bounded) until every worker has let go of its context: none may be leaked.
bool allContextsReleased()
{
    for (int i = 0; i < 1000 && velk::thread::liveTaskContexts() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return velk::thread::liveTaskContexts() == 0;
}

class TaskTimeoutTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(allContextsReleased()); }
};

struct InTimeCase {
    const char *name;
    velk::thread::TaskFunction worker;
};

void PrintTo(const InTimeCase &value, std::ostream *out)
{
    *out << value.name;
}

class CompletesInTime : public TaskTimeoutTest, public ::testing::WithParamInterface<InTimeCase> {};

TEST_P(CompletesInTime, ReturnsZeroWithResultAndNoHandler)
{
    Job job;
    job.input = 21;
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = velk::thread::executeMethodWithTimeout(GetParam().worker, &job, 30, onTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result, 0);
    EXPECT_EQ(job.output, 42);
    EXPECT_EQ(job.handlerCalls, 0);
    // Completion ends the wait; the deadline is far away.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(Workers, CompletesInTime,
                         ::testing::Values(InTimeCase{"helpers", helperWorker},
                                           InTimeCase{"handWritten", handWrittenWorker}),
                         [](const auto &info) { return std::string(info.param.name); });

// The worker outlives the call: the handler runs once on the caller's thread, the caller
// frees its argument, and the finishing worker must neither write into it nor touch a
// released context (ASan reports either).
TEST_F(TaskTimeoutTest, TimeOutLeavesWorkerRunningWithoutTouchingCaller)
{
    auto state = std::make_unique<WorkerState>();
    gatedState = state.get();
    std::future<bool> finished = state->finished.get_future();

    auto job = std::make_unique<Job>();
    job->input = 5;
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = velk::thread::executeMethodWithTimeout(gatedWorker, job.get(), 1, onTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result, ETIMEDOUT);
    EXPECT_EQ(job->handlerCalls, 1);
    EXPECT_EQ(job->handlerThread, std::this_thread::get_id());
    EXPECT_EQ(job->output, -1);
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_EQ(velk::thread::liveTaskContexts(), 1); // held by the worker alone

    job.reset();
    state->release();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(finished.get());
    EXPECT_TRUE(allContextsReleased());
}

// No wait at all unless the worker has completed; a null worker is refused.
TEST_F(TaskTimeoutTest, ZeroOrNegativeSecondsTimeOutAtOnce)
{
    for (const int32_t seconds : {0, -3}) {
        auto state = std::make_unique<WorkerState>();
        gatedState = state.get();
        std::future<bool> finished = state->finished.get_future();
        Job job;

        const int32_t result = velk::thread::executeMethodWithTimeout(gatedWorker, &job, seconds, onTimeout);

        EXPECT_EQ(result, ETIMEDOUT) << seconds;
        EXPECT_EQ(job.handlerCalls, 1) << seconds;
        state->release();
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(finished.get());
        EXPECT_EQ(job.output, -1);
    }

    Job job;
    EXPECT_EQ(velk::thread::executeMethodWithTimeout(nullptr, &job, 1, onTimeout), EINVAL);
    EXPECT_EQ(job.handlerCalls, 0);
}

// Workers that finish right around the deadline: for every call exactly one side wins,
// either the result was handed over or the handler ran, never both and never neither.
TEST_F(TaskTimeoutTest, DeadlineRaceHandsOverExactlyOnce)
{
    int delivered = 0;
    int timedOut = 0;
    for (int i = 0; i < 300; ++i) {
        Job job;
        job.input = i;
        const int32_t result = velk::thread::executeMethodWithTimeout(helperWorker, &job, 0, onTimeout);
        ASSERT_TRUE(result == 0 || result == ETIMEDOUT) << result;
        const bool gotOutput = job.output == 2 * i;
        ASSERT_NE(gotOutput, job.handlerCalls == 1) << "call " << i;
        ASSERT_LE(job.handlerCalls, 1);
        (gotOutput ? delivered : timedOut) += 1;
    }
    EXPECT_EQ(delivered + timedOut, 300);
}

// Back to the test process's own log file when the test has looked at its records.
class LogCapture {
public:
    LogCapture() { velk::logging::configureWithPath(dir_.file("task.log")); }
    ~LogCapture()
    {
        const QByteArray folder = qgetenv("TOLVANE_TEST_LOG_DIR");
        const std::string dir = folder.isEmpty() ? QDir::tempPath().toStdString() : folder.toStdString();
        velk::logging::configureWithPath(dir + "/tolvane-test-" + program_invocation_short_name + ".log");
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const { return tolvane::test::readFile(dir_.file("task.log")).toStdString(); }

private:
    tolvane::test::TempDir dir_;
};

TEST_F(TaskTimeoutTest, LogsEachStepWithItsResult)
{
    LogCapture log;
    Job job;
    ASSERT_EQ(velk::thread::executeMethodWithTimeout(helperWorker, &job, 30, onTimeout), 0);
    auto state = std::make_unique<WorkerState>();
    gatedState = state.get();
    std::future<bool> finished = state->finished.get_future();
    ASSERT_EQ(velk::thread::executeMethodWithTimeout(gatedWorker, &job, 0, onTimeout), ETIMEDOUT);
    state->release();
    finished.wait();

    const std::string text = log.text();
    size_t position = 0;
    const std::vector<std::string> records{
        "Creating async task", "started async task", "async task result: 0", "Completed executing async task",
        "Creating async task", "started async task", "async task result: " + std::to_string(ETIMEDOUT),
        "Completed executing async task"};
    for (const std::string &record : records) {
        const std::string line = "[default] velk: " + record + "\n";
        position = text.find(line, position);
        ASSERT_NE(position, std::string::npos) << "missing in order: " << line << "in:\n" << text;
        position += line.size();
    }
}

// Several callers at once, each with its own context and result.
TEST_F(TaskTimeoutTest, ConcurrentCallsKeepTheirOwnResults)
{
    constexpr int callers = 8;
    constexpr int rounds = 25;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int r = 0; r < rounds; ++r) {
                Job job;
                job.input = t * 1000 + r;
                const int32_t result = velk::thread::executeMethodWithTimeout(helperWorker, &job, 30, onTimeout);
                if (result != 0 || job.output != 2 * job.input || job.handlerCalls != 0)
                    ++wrong;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
