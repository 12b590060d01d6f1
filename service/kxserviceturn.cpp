/*
 * Queues threads for one slot under a single mutex: release() admits the oldest waiter directly,
 * while awaitTurn() sleeps until that admission or its deadline.
 */
#include "kxserviceturn.h"

#include <algorithm>

namespace kxservice {

SlotTurn::Entry SlotTurn::awaitTurn(std::unique_lock<std::mutex> &guard, Waiter &self, std::uint64_t number,
                                    std::size_t ahead, std::chrono::milliseconds bound)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + bound;
    const auto waited = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    };
    while (!self.admitted) {
        // An admission that lands just as the deadline passes still counts: release() has already
        // popped this waiter, so the erase would find nothing.
        if (self.wake.wait_until(guard, deadline) == std::cv_status::timeout && !self.admitted) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
            ++turnedAway_;
            return {Outcome::TimedOut, number, ahead, waited()};
        }
    }
    return {Outcome::Taken, number, ahead, waited()};
}

std::uint64_t SlotTurn::release()
{
    const std::lock_guard<std::mutex> guard(lock_);
    if (!waiting_.empty()) {
        Waiter *next = waiting_.front();
        waiting_.pop_front();
        next->admitted = true;
        // Notified under the lock, because the waiter lives on its own thread's stack and could be
        // gone once the lock is released.
        next->wake.notify_one();
        return 0;
    }
    // A hand-over skips this, leaving held_ true and the count still growing.
    held_ = false;
    const std::uint64_t turnedAway = turnedAway_;
    turnedAway_ = 0;
    return turnedAway;
}

std::size_t SlotTurn::waiting() const
{
    const std::lock_guard<std::mutex> guard(lock_);
    return waiting_.size();
}

} // namespace kxservice
