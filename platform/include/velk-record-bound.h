#pragma once

#include <atomic>
#include <chrono>

namespace velk::platform {

// One kind of record that a client can cause, so a flood of them cannot push the rest out of the
// log: at most one per interval is written; the ones held back are counted, for a record of their
// count once the flood has let an interval pass.
class RecordBound {
public:
    // `what`: the kind's words in the count's record ("refusals of other users' connections").
    explicit RecordBound(const char *what, std::chrono::milliseconds interval = std::chrono::seconds(10));

    // Whether a record of the kind may be written now; when not, it is counted as held back.
    // Safe from any thread.
    bool admit();
    // How many were held back since the last call.
    unsigned long long takeHeldBack() { return heldBack.exchange(0); }
    const char *what() const { return what_; }

private:
    const char *const what_;
    const std::chrono::steady_clock::duration interval;
    std::atomic<std::chrono::steady_clock::rep> next{0};
    std::atomic<unsigned long long> heldBack{0};
};

} // namespace velk::platform
