/*
 * Keeps one process-wide lock file path behind a mutex, because a QString must not be read while
 * another thread assigns it; an empty override selects the built-in path.
 */
#include "velk-platform-shared.h"

#include <mutex>

namespace velk::platform {

namespace {

std::mutex lockPathMutex;
QString lockPathOverride;

} // namespace

QString certificateSnapshotLockPath()
{
    std::lock_guard<std::mutex> guard(lockPathMutex);
    return lockPathOverride.isEmpty() ? QStringLiteral("/var/tmp/tolvane_cert_snapshot.lock")
                                      : lockPathOverride;
}

void setCertificateSnapshotLockPath(const QString &path)
{
    std::lock_guard<std::mutex> guard(lockPathMutex);
    lockPathOverride = path;
}

} // namespace velk::platform
