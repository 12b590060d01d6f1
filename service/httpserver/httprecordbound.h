#pragma once

#include <atomic>
#include <chrono>

namespace ostrelle {

// One kind of record that a client can cause, so a flood of them cannot push the rest out of the
// log: at most one per interval is written; the ones held back are counted, and the count is
// written by reportHeldBack(), called at every interval, once the flood has let an interval pass.
class RecordBound {
public:
    // `what`: the kind's words in the count's record ("refusals of other users' connections").
    explicit RecordBound(const char *what, std::chrono::milliseconds interval = std::chrono::seconds(10));

    // Whether a record of the kind may be written now; when not, it is counted as held back.
    // Safe from any thread.
    bool admit();
    // Writes how many were held back since the last count, if any.
    void reportHeldBack();

private:
    const char *const what;
    const std::chrono::steady_clock::duration interval;
    std::atomic<std::chrono::steady_clock::rep> next{0};
    std::atomic<unsigned long long> heldBack{0};
};

// The records of the connections a listener takes, refuses or fails to accept.
struct ConnectionRecords {
    RecordBound otherUsers{"refusals of other users' connections"};
    RecordBound overBudget{"connections closed unanswered, the refusals' budget spent"};
    RecordBound poolFull{"connections answered 503, every handler busy"};
    RecordBound acceptErrors{"failed accepts"};
    RecordBound handshakes{"refusals whose client did not finish its TLS handshake in time"};

    void reportHeldBack();
};

} // namespace ostrelle
