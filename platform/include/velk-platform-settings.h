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
// Every store below opens the same way, and never blocks: where the store file or an entry of its
// lock chain ("<file>.lock", "<file>.lock.rmlock", ...) is not a regular file, or another process
// holds its lock for more than a few seconds, the store is kept in memory for the rest of the run
// (its writes then report QSettings::AccessError), said once in a warning that names what to remove.
std::unique_ptr<QSettings> openManagerDefaultSettings();

// The tray manager's application store ("Tolvane" / "TolvaneApp"): "Tolvane/TolvaneApp.conf" in
// the same configuration folder. Its path can be moved for this process (tests).
QString managerApplicationSettingsPath();
void setManagerApplicationSettingsPath(const QString &path);
std::unique_ptr<QSettings> openManagerApplicationSettings();

// The signing service's settings store ("com.velk.tolvane" / "TolvaneJSONPService"): the
// native settings file "com.velk.tolvane/TolvaneJSONPService.conf" in the same configuration
// folder, created private to the user like the manager's.
QString serviceSettingsPath();
std::unique_ptr<QSettings> openServiceSettings();

// Where the warning about a store left unsaved goes (the program's log); none: qWarning().
using SettingsWarningSink = void (*)(const QString &warning);
void setSettingsWarningSink(SettingsWarningSink sink);

} // namespace velk::platform
