#pragma once

#include "velk-record-bound.h"

namespace ostrelle {

using velk::platform::RecordBound;

// The records of the connections a listener takes, refuses or fails to accept.
struct ConnectionRecords {
    RecordBound otherUsers{"refusals of other users' connections"};
    RecordBound overBudget{"connections closed unanswered, the refusals' budget spent"};
    RecordBound poolFull{"connections answered 503, every handler busy"};
    RecordBound acceptErrors{"failed accepts"};
    RecordBound handshakes{"refusals whose client did not finish its TLS handshake in time"};

    // Writes how many of each kind were held back since the last call, if any; called at every
    // interval.
    void reportHeldBack();
};

} // namespace ostrelle
