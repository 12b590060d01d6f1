#pragma once

#include <QString>

// The start at login, as the desktop reads it: the system's autostart entry (the package's, in
// $XDG_CONFIG_DIRS/autostart) and the user's one of the same name ($XDG_CONFIG_HOME/autostart).
// With the package, off is a copy of the system's entry with Hidden=true and on removes that copy.
// With an install in the user's home, whose own entry is the user's, off and on only set and take
// away Hidden=true in that entry: the file stays, and the main job's later run keeps it so.
class AutostartSwitch {
public:
    static constexpr const char *EntryName = "app.tolvane.Tolvane.desktop";

    enum class Kind {
        None,    // neither entry: nothing starts Tolvane at login
        Package, // the system's entry, with or without the user's Hidden copy
        Home,    // the user's own entry (an install in the home)
    };

    // The entries of the user's configuration folders.
    AutostartSwitch();
    // The given files (tests, and the folders the environment names).
    AutostartSwitch(QString userEntry, QString systemEntry);

    Kind kind() const;
    bool isOn() const;
    // False when the file could not be written or removed (its error in the log).
    bool setOn(bool on);

    const QString &userEntry() const { return userPath; }

    // Whether the entry's text turns the start off as GLib reads it: in the group "Desktop Entry"
    // the last Hidden (true/1) or X-GNOME-Autostart-enabled (false/0).
    static bool turnsStartOff(const QByteArray &entry);
    // The entry without any Hidden line of its "Desktop Entry" group, and with Hidden=true there
    // when `hidden`.
    static QByteArray withHidden(const QByteArray &entry, bool hidden);

private:
    QString userPath;
    QString systemPath;
};
