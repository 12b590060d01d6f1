#pragma once

#include <QString>

namespace velk::platform {

// The lock file that guards the certificate snapshot in the system-wide settings:
// "/var/tmp/tolvane_cert_snapshot.lock", shared by every program and user of the computer.
QString certificateSnapshotLockPath();

// Moves that lock file for this process (tests run their own copy); an empty path
// restores the default.
void setCertificateSnapshotLockPath(const QString &path);

} // namespace velk::platform
