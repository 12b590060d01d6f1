#pragma once

// The service's hosts: one per module file, started on the first request that names it,
// reaped when it ends, and the crash count that stops starting it again.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <QByteArray>
#include <QString>

#include "velk-module-host-frames.h"

namespace velk::kxsigner::modulehost::detail {

// One running host. Its process id is read and cleared under `mutex`, so an ending from
// another thread never signals a process id given again.
struct Child {
    ~Child();
    std::mutex mutex;
    pid_t pid = -1;  // also the id of the host's process group
    int fd = -1;
    int pidfd = -1;  // readable once the host has ended, whoever else holds the channel
    bool initialised = false;       // the host answered Initialize with 0
    // An Initialize past its bound whose reply is not read yet, and when it was sent: the
    // initialisation watch ends the host once it is pending past the call bound.
    std::atomic<bool> initialisePending{false};
    std::atomic<std::chrono::steady_clock::rep> initialiseBegan{0};
    std::atomic<bool> inCall{false};
    std::atomic<bool> endedOnPurpose{false}; // a bound ended it: not a crash
};

// Everything the service knows of one module file.
struct Module {
    QString path;
    // For the records: the name the latest request gave (a listing of every module's slots
    // gives none: the file name stands in until one does). Changed with callLock and the
    // registry's lock held.
    std::string library;
    std::mutex callLock; // one request on the host at a time
    // Changed only with callLock held; read by an ending from another thread as well.
    std::mutex childMutex;
    std::shared_ptr<Child> child;
    std::deque<std::chrono::steady_clock::time_point> crashes;
};

std::shared_ptr<Child> currentChild(Module *module);

// The bound of a listing, an opening, and of a pending initialisation (CALL_BOUND, or the
// test's TOLVANE_TEST_HOST_CALL_BOUND_MS); a signature's, in ms (negative: none).
std::chrono::milliseconds callBound();
int signingBound();

// How a step on the host ended.
enum class Step { Answered, Refused, NotInitialised, Failed };

// The module of a path (by its canonical path when it exists). Never null.
std::shared_ptr<Module> moduleOf(const QString &driverPath, const std::string &library);

// With module->callLock held: the records name the module as this request does (when it names it).
void nameModule(Module *module, const std::string &library);

// With module->callLock held: a host whose module is initialised, started when there is none.
// Refused while the crash bound holds; NotInitialised when its initialisation failed or did
// not answer within the bound (the host goes on and the next request finds the outcome).
Step readyHost(Module *module);

// With module->callLock held: one request and its reply, waiting at most timeoutMs (for ever
// when negative). Failed when the host ended (reaped; any end during a call, exit(0) included,
// counts towards the crash bound that readyHost applies) or did not answer in time (then it is
// ended). A host whose resident memory passed its bound is ended once its reply is read.
Step callHost(Module *module, const QByteArray &request, QByteArray *reply, int timeoutMs);

// With module->callLock held: ends the host whose reply could not be read, so that the next
// request starts a new one.
void endUnreadableHost(Module *module);

} // namespace velk::kxsigner::modulehost::detail
