#pragma once

#include <QByteArray>
#include <QString>

// The start at login, as the desktop reads it: the system's autostart entry (the package's, in
// $XDG_CONFIG_DIRS/autostart) and the user's one of the same name ($XDG_CONFIG_HOME/autostart),
// which shadows it. With the package, off is a copy of the system's entry with Hidden=true and a
// key saying the switch wrote it, and on removes that copy. With an install in the user's home,
// whose own entry is the user's, off and on set and take away Hidden=true (and GNOME's own off) in
// that entry: the file stays, and the main job's later run keeps it so.
class AutostartSwitch {
public:
    static constexpr const char *EntryName = "app.tolvane.Tolvane.desktop";
    // Written into the package's entry copied to turn it off: the copy is the switch's, whatever the
    // system's entry became since.
    static constexpr const char *CopyKey = "X-Tolvane-Autostart-Copy";

    enum class Kind {
        None,    // neither entry: nothing starts Tolvane at login
        Package, // the system's entry, with or without the user's copy of it
        Home,    // the user's own entry (an install in the home)
    };

    // What an entry's "Desktop Entry" group says of the start, its booleans read as GLib reads
    // them (the last of a key counts; "true"/"1" and "false"/"0" only, else the key's default).
    struct Start {
        bool hidden = false;    // Hidden=true: off on every desktop
        bool gnomeOff = false;  // X-GNOME-Autostart-enabled=false: off under GNOME, whose session reads it
        bool on() const { return !hidden && !gnomeOff; }
    };

    // The entries of the user's configuration folders.
    AutostartSwitch();
    // The given files (tests, and the folders the environment names).
    AutostartSwitch(QString userEntry, QString systemEntry);

    Kind kind() const;
    // On for every desktop: the entry the session reads neither hidden nor off under GNOME.
    bool isOn() const;
    // Changes the entries and reads back what the desktop will read: false, with the reason in the
    // log, when a file could not be written or removed or the result is not what was asked.
    bool setOn(bool on);
    // Why the switch cannot be used; empty when it can.
    QString unavailableReason() const;

    const QString &userEntry() const { return userPath; }

    static Start startOf(const QByteArray &entry);
    // The entry without any Hidden or X-GNOME-Autostart-enabled line of its "Desktop Entry" group,
    // and with Hidden=true (and the copy's key, when `copy`) there when `hidden`.
    static QByteArray withHidden(const QByteArray &entry, bool hidden, bool copy = false);
    // Whether the user's entry is the package's: the switch's copy, or one that starts the same
    // program (its TryExec, or the program its Exec runs).
    static bool isPackageCopy(const QByteArray &userEntry, const QByteArray &systemEntry);

private:
    bool writeUserEntry(const QByteArray &text) const;

    QString userPath;
    QString systemPath;
};
