#pragma once

#include <QString>

#include <functional>

#include "velk-platform-process.h"

// An exclusive lock on the LocalTLS folder itself (flock on the folder), held for the object's
// life: two starts at once check, make and hand on the material one after the other. The wait
// is bounded well below what a user or a session's start waits for a service, so that a program
// that keeps the lock (one stopped during its own start) cannot hold a start for long; locked()
// says whether it was taken.
class LocalTlsFolderLock {
public:
    static constexpr int WAIT_MS = 15000;
    // Told once, before the wait, who holds the lock.
    using Waiting = std::function<void(const velk::platform::LockHolder &)>;

    explicit LocalTlsFolderLock(const QString &folder, int waitMs = WAIT_MS, const Waiting &waiting = Waiting());
    ~LocalTlsFolderLock();
    LocalTlsFolderLock(const LocalTlsFolderLock &) = delete;
    LocalTlsFolderLock &operator=(const LocalTlsFolderLock &) = delete;

    bool locked() const { return locked_; }
    // Whether another process kept it for the whole wait (not an error opening the folder).
    bool heldByAnother() const { return heldByAnother_; }
    // The last holder seen; pid 0 when none was.
    const velk::platform::LockHolder &holder() const { return holder_; }
    // Why it was not taken; empty when it was.
    const QString &error() const { return error_; }

private:
    int fd_ = -1;
    bool locked_ = false;
    bool heldByAnother_ = false;
    velk::platform::LockHolder holder_;
    QString error_;
};
