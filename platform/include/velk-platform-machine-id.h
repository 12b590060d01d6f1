#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velk::platform {

// This machine's stable identifier: the first line of /etc/machine-id, else of
// /var/lib/dbus/machine-id, as it stands there (trimmed). Empty when neither file gives one.
// *source receives the file it came from (or the files looked at, joined by " ", when none).
QByteArray machineIdentifier(QString *source = nullptr);

// The files looked at, in order; tests point them elsewhere, an empty list restores the default.
QStringList machineIdentifierFiles();
void setMachineIdentifierFiles(const QStringList &files);

} // namespace velk::platform
