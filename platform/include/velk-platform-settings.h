#pragma once

#include <memory>

#include <QSettings>
#include <QString>

namespace velk::platform {

// Makes the settings file at path private to the user before a store writes it: a missing
// folder is created with mode 0700, the file is created (never through a symbolic link) and
// set to mode 0600, an existing one included. The store keeps that mode when it writes.
void makePrivateFile(const QString &path);

// The tray manager's default settings store: one native settings file of ours that every
// later run of the same user finds again, "Tolvane/tolvane-management.conf" in the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config). It may hold secrets encrypted
// to the computer, so the file and its folder are private to the user.
QString managerDefaultSettingsPath();

// Moves that file for this process (tests); an empty path restores the default.
void setManagerDefaultSettingsPath(const QString &path);

// Opens the store for one use on the calling thread. The file is created with mode 0600
// (and an existing one set to it) before the store writes, which keeps that mode.
std::unique_ptr<QSettings> openManagerDefaultSettings();

// The signing service's settings store ("com.velk.tolvane" / "TolvaneJSONPService"): the
// native settings file "com.velk.tolvane/TolvaneJSONPService.conf" in the same configuration
// folder, created private to the user like the manager's.
QString serviceSettingsPath();
std::unique_ptr<QSettings> openServiceSettings();

} // namespace velk::platform
