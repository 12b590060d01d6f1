#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "kxsigner-reply.h"

namespace kxservice {

// One thread that lives as long as its owner and runs the commands handed to it, one after the
// other: a command then costs no thread start of its own.
class CommandWorker {
public:
    CommandWorker();
    // Waits for the thread when no command runs. One still running (stuck in a card or a module,
    // say) is left to the end of the process, as nothing can end it sooner.
    ~CommandWorker();
    CommandWorker(const CommandWorker &) = delete;
    CommandWorker &operator=(const CommandWorker &) = delete;

    // Queues the command; it runs after those handed before it. Its reply (or what it threw) is
    // given once its captures are gone and the worker counts it as done.
    std::future<velk::kxsigner::ReplyText> hand(std::function<velk::kxsigner::ReplyText()> command);

private:
    struct State;
    std::shared_ptr<State> state_; // shared with the thread, which may outlive this object
    std::thread thread_;
};

} // namespace kxservice
