#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace kxservice {

// The one slot of the process that a token command holds while it runs, taken in arrival order:
// a request that finds it held waits behind those that came before it, up to a bound and with a
// bounded number waiting, so that a page polling the slot cannot keep another page's signature
// out of it. Whoever frees the slot hands it to the oldest waiter, so a newcomer never takes it
// past one.
class SlotTurn {
public:
    explicit SlotTurn(std::size_t mostWaiting) : mostWaiting_(mostWaiting) {}
    SlotTurn(const SlotTurn &) = delete;
    SlotTurn &operator=(const SlotTurn &) = delete;

    enum class Outcome {
        Taken,    // the slot is the caller's: release() it
        Crowded,  // mostWaiting were waiting already: turned away at once
        TimedOut, // still held when the bound passed
    };
    struct Entry {
        Outcome outcome;
        std::uint64_t number;             // the request's place in arrival order, from 1
        std::size_t ahead;                // requests before it, the holder counted; 0: taken at once
        std::chrono::milliseconds waited; // how long it waited (0 when it did not)
    };

    // Takes the slot, waiting at most `bound` behind the requests before it. `onWait` is called
    // once, without the turn's lock, when the caller has to wait (before it does).
    template <typename OnWait>
    Entry take(std::chrono::milliseconds bound, OnWait &&onWait)
    {
        std::unique_lock<std::mutex> guard(lock_);
        const std::uint64_t number = ++arrivals_;
        if (!held_ && waiting_.empty()) {
            held_ = true;
            return {Outcome::Taken, number, 0, std::chrono::milliseconds(0)};
        }
        const std::size_t ahead = waiting_.size() + 1;
        if (waiting_.size() >= mostWaiting_) {
            ++turnedAway_;
            return {Outcome::Crowded, number, ahead, std::chrono::milliseconds(0)};
        }
        Waiter self;
        waiting_.push_back(&self);
        guard.unlock();
        onWait(number, ahead);
        guard.lock();
        return awaitTurn(guard, self, number, ahead, bound);
    }

    // Hands the slot to the oldest waiter, or frees it. Returns the number of requests turned
    // away since the slot was last free, when this frees it (0 otherwise).
    std::uint64_t release();

    // Requests waiting now (tests, records).
    std::size_t waiting() const;

private:
    struct Waiter {
        std::condition_variable wake;
        bool admitted = false;
    };

    Entry awaitTurn(std::unique_lock<std::mutex> &guard, Waiter &self, std::uint64_t number, std::size_t ahead,
                    std::chrono::milliseconds bound);

    const std::size_t mostWaiting_;
    mutable std::mutex lock_;
    bool held_ = false;
    std::deque<Waiter *> waiting_;
    std::uint64_t arrivals_ = 0;
    std::uint64_t turnedAway_ = 0;
};

} // namespace kxservice
