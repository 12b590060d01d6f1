/*
 * Takes an exclusive flock on a folder and holds it for as long as the object lives. The
 * constructor does all the work and returns with the lock held, with an error text, or marked as
 * held by another when the wait runs out. The destructor gives the lock up.
 */
#include "velklocaltlsfolderlock.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

LocalTlsFolderLock::LocalTlsFolderLock(const QString &folder, int waitMs, const Waiting &waiting)
{
    // A link in the folder's place is refused. The close-on-exec flag keeps the descriptor out of
    // programs started meanwhile, which would otherwise hold the lock after this object closed its
    // own.
    fd_ = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = QStringLiteral("Cannot open %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // Polled rather than waited for: a blocking flock cannot be bounded.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    bool told = false;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = QStringLiteral("Cannot lock %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        if (errno == EWOULDBLOCK && !told) {
            told = true;
            holder_ = velk::platform::lockHolderOf(folder);
            if (waiting)
                waiting(holder_);
        }
        // Checked after an attempt, so a wait of 0 ms still tries once.
        if (std::chrono::steady_clock::now() >= until) {
            heldByAnother_ = true;
            // The holder at the end, which may have changed during the wait.
            const velk::platform::LockHolder last = velk::platform::lockHolderOf(folder);
            if (last.pid > 0)
                holder_ = last;
            error_ = QStringLiteral("%1 stayed locked by %2 for %3 ms")
                         .arg(folder, velk::platform::describeLockHolder(holder_))
                         .arg(waitMs);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

LocalTlsFolderLock::~LocalTlsFolderLock()
{
    // Closing the folder releases the lock.
    if (fd_ >= 0)
        ::close(fd_);
}
