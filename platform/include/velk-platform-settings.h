#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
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

// A settings store of ours, opened for one use on the calling thread or kept by a program for its
// run. Its values live in memory, shared by every open of the same store in the process; they
// reach the file only through sync() (and when the object goes, if it changed something), which
// writes the keys this run changed over what the file then holds. A write takes our writers' turn,
// an advisory lock on "<file>.write-lock", with a bounded wait, writes a new file beside the file
// it replaces ("<name>.new-XXXXXX", made there with mode 0600), syncs it and renames it over that
// file: the file holds the old or the new settings whole, mode 0600. The file may be the user's
// link to a file of theirs (or to none yet): the link stays, the file it leads to is replaced.
// Nothing is written in the temporary folder. What a killed write left is taken away by the next
// writer, or the first open of a later run.
//
// Every store below opens and writes the same way, and never blocks: where the store file or our
// lock is not a regular file, the store file is larger than 16 MiB (then not read), the user
// cannot read it or it is not a settings file, another writer holds our lock for 3 s, or the
// write fails (no space, a read-only folder...), the store is kept in memory (its writes then
// report QSettings::AccessError), said once in a warning that names the store, why, that the
// file is left as it was, and what to do. A later open or write tries the file again without waiting, at most
// once a minute, and the end of an open of the store whatever the minute; once it can, the keys
// this run changed are written over what the file then holds, and a warning says the store is
// saved again. When the program's application object goes, a store with unsaved changes tries
// once more without waiting; a warning names the keys it could not save.
class SettingsStore : private QSettings {
public:
    ~SettingsStore() override;
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    using QSettings::allKeys;
    using QSettings::beginGroup;
    using QSettings::childGroups;
    using QSettings::childKeys;
    using QSettings::contains;
    using QSettings::endGroup;
    using QSettings::group;
    using QSettings::remove;
    using QSettings::setValue;
    using QSettings::value;

    // Writes what this run changed (see above); status() then tells how it went.
    void sync();
    // Of the last sync(): NoError, or AccessError when the store is kept in memory or the file
    // could not be written.
    QSettings::Status status() const;
    // The store's file.
    QString fileName() const;
    // The values for code that only reads them (the service's listener).
    const QSettings &reader() const;

private:
    friend std::unique_ptr<SettingsStore> openManagerDefaultSettings();
    friend std::unique_ptr<SettingsStore> openManagerApplicationSettings();
    friend std::unique_ptr<SettingsStore> openServiceSettings();
    friend std::unique_ptr<SettingsStore> openTlsMaterialSettings();

    static std::unique_ptr<SettingsStore> open(const QString &path);
    explicit SettingsStore(const QString &path);

    const QString path;
    QSettings::Status lastWrite = QSettings::NoError;
};

// Opens the manager's default store for one use.
std::unique_ptr<SettingsStore> openManagerDefaultSettings();

// The tray manager's application store ("Tolvane" / "TolvaneApp"): "Tolvane/TolvaneApp.conf" in
// the same configuration folder. Its path can be moved for this process (tests).
QString managerApplicationSettingsPath();
void setManagerApplicationSettingsPath(const QString &path);
std::unique_ptr<SettingsStore> openManagerApplicationSettings();

// The signing service's settings store ("com.velk.tolvane" / "TolvaneJSONPService"): the
// native settings file "com.velk.tolvane/TolvaneJSONPService.conf" in the same configuration
// folder, created private to the user like the manager's.
QString serviceSettingsPath();
std::unique_ptr<SettingsStore> openServiceSettings();

// The local TLS material updater's store ("Tolvane" / "TolvaneService"): "Tolvane/TolvaneService.conf"
// in the same configuration folder; it holds private key parts. Its path can be moved for this
// process (tests).
QString tlsMaterialSettingsPath();
void setTlsMaterialSettingsPath(const QString &path);
std::unique_ptr<SettingsStore> openTlsMaterialSettings();

// Where the warning about a store left unsaved goes (the program's log); none: qWarning().
using SettingsWarningSink = void (*)(const QString &warning);
void setSettingsWarningSink(SettingsWarningSink sink);

// The program's own clock for the once-a-minute retry and for a write's wait for another writer's
// turn; none: the steady clock (tests).
using SettingsClock = std::chrono::steady_clock::time_point (*)();
void setSettingsClock(SettingsClock clock);

// A lock file as our writers' turn and the manager's bus lock name their holders. Stale: larger
// than 4 KiB, or not naming a process on its first line, so no holder's. Named: its holder's.
struct LockFileState {
    enum Kind { Absent, NotARegularFile, Empty, Stale, Named } kind = Absent;
    qint64 pid = 0;
    QString program;
    QString why; // Stale: "larger than 4 KiB" or "no process id on its first line"
};
LockFileState readLockFile(const QByteArray &lock);

} // namespace velk::platform
