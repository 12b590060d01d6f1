/*
 * Runs queued commands one at a time on its own thread and gives each result through a future.
 * hand adds a job under the lock and wakes the thread; work takes the jobs in order and runs each
 * without the lock.
 */
#include "kxservicecommandworker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace kxservice {

struct CommandWorker::State {
    struct Job {
        std::function<velk::kxsigner::ReplyText()> command;
        std::promise<velk::kxsigner::ReplyText> reply;
    };

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool running = false;
    bool ending = false;

    void work()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return ending || !jobs.empty(); });
            // Tests the queue, not ending, so jobs already queued still run before the thread
            // ends.
            if (jobs.empty())
                return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            running = true;
            guard.unlock();
            velk::kxsigner::ReplyText answer;
            std::exception_ptr failure;
            try {
                answer = job.command();
            } catch (...) {
                // Kept for the promise, since an exception leaving the thread's function would
                // terminate the process.
                failure = std::current_exception();
            }
            job.command = nullptr;
            guard.lock();
            running = false;
            // Given under the lock: once the caller has it, the worker is idle.
            if (failure)
                job.reply.set_exception(failure);
            else
                job.reply.set_value(std::move(answer));
        }
    }
};

// The thread captures the shared state, not this. state_ is declared before thread_ and so is set
// when the thread starts.
CommandWorker::CommandWorker() : state_(std::make_shared<State>()), thread_([state = state_] { state->work(); }) {}

CommandWorker::~CommandWorker()
{
    bool busy = false;
    {
        const std::lock_guard<std::mutex> guard(state_->lock);
        state_->ending = true;
        busy = state_->running || !state_->jobs.empty();
    }
    state_->wake.notify_one();
    if (busy)
        thread_.detach();
    else
        thread_.join();
}

std::future<velk::kxsigner::ReplyText> CommandWorker::hand(std::function<velk::kxsigner::ReplyText()> command)
{
    std::future<velk::kxsigner::ReplyText> reply;
    {
        const std::lock_guard<std::mutex> guard(state_->lock);
        state_->jobs.push_back({std::move(command), {}});
        // Taken under the lock, because the worker may move the job away as soon as it is
        // released.
        reply = state_->jobs.back().reply.get_future();
    }
    state_->wake.notify_one();
    return reply;
}

} // namespace kxservice
