/*
 * Reads and changes whether a desktop session starts the program at login, through autostart
 * entries in the user's configuration folder and the system ones. The constructor settles the two
 * paths; file contents are not cached, so each query looks at the disk again. kind() decides whose
 * entry is in force and setOn() follows it: a package's entry is switched off by a hidden copy in
 * the user's folder and on by removing that copy, while a user's own entry is edited in place. The
 * parsing helpers work on raw bytes, so lines that are kept stay exactly as written.
 */
#include "autostartswitch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QSaveFile>

#include "manager-log.h"

namespace {

// An entry is a few hundred bytes; a larger file is not one of ours and is not read whole.
constexpr qint64 MaxEntryBytes = 64 * 1024;

const char *const EntryGroup = "Desktop Entry";

QString xdgFolder(const char *variable, const QString &fallback)
{
    // An unset variable reads as an empty string, which has no leading slash either and so takes
    // the fallback too.
    const QString value = qEnvironmentVariable(variable);
    // A relative value is ignored, as the base-directory rules say.
    return value.startsWith(QLatin1Char('/')) ? value : fallback;
}

QByteArray readEntry(const QString &path)
{
    QFile file(path);
    // An entry that is too large or cannot be opened comes back empty, so a look-up in it finds no
    // key.
    if (file.size() > MaxEntryBytes || !file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(MaxEntryBytes);
}

QByteArray trimmed(const QByteArray &line) { return line.trimmed(); }

// The "Desktop Entry" group's lines are those after its header up to the next header.
bool isGroupHeader(const QByteArray &line, QByteArray *name)
{
    const QByteArray text = trimmed(line);
    if (!text.startsWith('[') || !text.endsWith(']'))
        return false;
    *name = text.mid(1, text.size() - 2);
    return true;
}

// Splits at the first '=' only, so "Exec=env A=1 prog" gives the key "Exec" and the value "env A=1
// prog". On false the outputs are left untouched.
bool keyValue(const QByteArray &line, QByteArray *key, QByteArray *value)
{
    const QByteArray text = trimmed(line);
    if (text.isEmpty() || text.startsWith('#'))
        return false;
    const int equals = text.indexOf('=');
    // Covers both a line without '=' (-1) and one with nothing before it (0).
    if (equals <= 0)
        return false;
    *key = text.left(equals).trimmed();
    *value = text.mid(equals + 1).trimmed();
    return true;
}

// The value of `wanted` in the "Desktop Entry" group as written (the last one counts); null when
// the key is not there.
QByteArray rawValue(const QByteArray &entry, const QByteArray &wanted)
{
    // Lines ahead of the first header belong to the empty group and so never match.
    QByteArray group;
    QByteArray found;
    for (const QByteArray &line : entry.split('\n')) {
        QByteArray name;
        if (isGroupHeader(line, &name)) {
            group = name;
            continue;
        }
        QByteArray key;
        QByteArray value;
        if (group == EntryGroup && keyValue(line, &key, &value) && key == wanted)
            found = value;
    }
    return found;
}

// The same, its string escapes undone.
QByteArray entryValue(const QByteArray &entry, const QByteArray &wanted)
{
    const QByteArray found = rawValue(entry, wanted);
    QByteArray unescaped;
    for (int i = 0; i < found.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (found[i] != '\\' || i + 1 == found.size()) {
            unescaped += found[i];
            continue;
        }
        const char next = found[++i];
        // Any other escaped character stands for itself, so a doubled backslash becomes a single
        // one.
        unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return unescaped;
}

// The program an Exec line runs: its first argument, quoted or not.
QByteArray programOf(const QByteArray &exec)
{
    const QByteArray text = exec.trimmed();
    if (!text.startsWith('"'))
        return text.left(text.indexOf(' ') < 0 ? text.size() : text.indexOf(' '));
    QByteArray program;
    // Spaces inside the quotes belong to the program: "/opt/my app/run" --tray gives /opt/my
    // app/run. A backslash takes the next character literally, so an escaped quote does not end
    // it.
    for (int i = 1; i < text.size(); ++i) {
        if (text[i] == '"')
            return program;
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        program += text[i];
    }
    // The closing quote is missing; isPackageCopy() takes the empty result as no match.
    return QByteArray();
}

} // namespace

AutostartSwitch::AutostartSwitch()
{
    const QString config = xdgFolder("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
    userPath = config + QStringLiteral("/autostart/") + QLatin1String(EntryName);
    QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/etc/xdg");
    // The folders are tried in their listed order and the first one holding the entry wins. If
    // none does, systemPath stays empty.
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (!dir.startsWith(QLatin1Char('/')))
            continue;
        const QString candidate = dir + QStringLiteral("/autostart/") + QLatin1String(EntryName);
        if (QFileInfo(candidate).isFile()) {
            systemPath = candidate;
            break;
        }
    }
}

AutostartSwitch::AutostartSwitch(QString userEntry, QString systemEntry)
    : userPath(std::move(userEntry)), systemPath(std::move(systemEntry))
{
}

// Compares the raw values, so only these exact lower-case spellings or digits count. A missing key
// leaves its flag false.
AutostartSwitch::Start AutostartSwitch::startOf(const QByteArray &entry)
{
    const QByteArray hidden = rawValue(entry, "Hidden");
    const QByteArray enabled = rawValue(entry, "X-GNOME-Autostart-enabled");
    Start start;
    start.hidden = hidden == "true" || hidden == "1";
    start.gnomeOff = enabled == "false" || enabled == "0";
    return start;
}

// Drops the switch keys from the "Desktop Entry" group and, when hiding, puts fresh ones right
// below its header. Hiding a copy of "[Desktop Entry]", "Name=T", "Hidden=false" gives the header,
// "Hidden=true", the CopyKey line and "Name=T". The same keys in other groups are kept, and `copy`
// has no effect unless `hidden` is set.
QByteArray AutostartSwitch::withHidden(const QByteArray &entry, bool hidden, bool copy)
{
    QList<QByteArray> lines;
    QByteArray group;
    bool placed = false;
    for (const QByteArray &line : entry.split('\n')) {
        QByteArray name;
        if (isGroupHeader(line, &name)) {
            group = name;
            lines << line;
            // `placed` keeps a repeated header from getting the keys a second time.
            if (hidden && group == EntryGroup && !placed) {
                placed = true;
                lines << QByteArrayLiteral("Hidden=true");
                if (copy)
                    lines << QByteArray(CopyKey) + "=true";
            }
            continue;
        }
        QByteArray key;
        QByteArray value;
        if (group == EntryGroup && keyValue(line, &key, &value) &&
            (key == "Hidden" || key == "X-GNOME-Autostart-enabled" || key == CopyKey))
            continue;
        lines << line;
    }
    return lines.join('\n');
}

// Tells a user entry that stands in for the package's from one of the user's own. The CopyKey mark
// settles it; an unmarked entry still counts when its TryExec, or the program its Exec runs,
// equals the system entry's. Arguments after the program are not compared.
bool AutostartSwitch::isPackageCopy(const QByteArray &userEntry, const QByteArray &systemEntry)
{
    if (entryValue(userEntry, CopyKey) == "true")
        return true;
    const QByteArray tryExec = entryValue(userEntry, "TryExec");
    if (!tryExec.isEmpty() && tryExec == entryValue(systemEntry, "TryExec"))
        return true;
    const QByteArray program = programOf(entryValue(userEntry, "Exec"));
    // Without the empty check, two entries that both lack a usable Exec would match each other.
    return !program.isEmpty() && program == programOf(entryValue(systemEntry, "Exec"));
}

// A system entry makes it Package unless the user's file is an entry of its own, which gives Home
// even though the system entry exists.
AutostartSwitch::Kind AutostartSwitch::kind() const
{
    const bool user = QFileInfo(userPath).isFile();
    const bool system = !systemPath.isEmpty() && QFileInfo(systemPath).isFile();
    if (system && (!user || isPackageCopy(readEntry(userPath), readEntry(systemPath))))
        return Kind::Package;
    return user ? Kind::Home : Kind::None;
}

bool AutostartSwitch::isOn() const
{
    if (kind() == Kind::None)
        return false;
    // The user's entry, when there is one, shadows the system's whole.
    const QString read = QFileInfo(userPath).isFile() ? userPath : systemPath;
    return startOf(readEntry(read)).on();
}

QString AutostartSwitch::unavailableReason() const
{
    if (kind() != Kind::None)
        return QString();
    return QObject::tr("Oturum açılınca başlatma ayarlanamıyor: Tolvane'nin otomatik başlatma girdisi (%1) "
                       "bulunamadı. Tolvane'yi paketiyle ya da scripts/run-main.sh ile yeniden kurun.")
        .arg(QLatin1String(EntryName));
}

bool AutostartSwitch::writeUserEntry(const QByteArray &text) const
{
    // If the folder cannot be made, the open below fails and reports it. QSaveFile replaces the
    // target only on commit, so a failed write leaves the previous entry whole.
    QDir().mkpath(QFileInfo(userPath).absolutePath());
    QSaveFile file(userPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !file.commit()) {
        MANAGER_LOG(ERROR) << "Could not write " << userPath.toStdString() << ": " << file.errorString().toStdString();
        return false;
    }
    return true;
}

bool AutostartSwitch::setOn(bool on)
{
    const Kind current = kind();
    if (current == Kind::None) {
        MANAGER_LOG(ERROR) << "Start at login cannot be changed: no autostart entry " << EntryName;
        return false;
    }
    if (current == Kind::Package && on) {
        // Removing the user's file uncovers the system entry again; with no such file there is
        // nothing to undo.
        if (QFileInfo(userPath).isFile() && !QFile::remove(userPath)) {
            MANAGER_LOG(ERROR) << "Could not remove " << userPath.toStdString();
            return false;
        }
    } else {
        // Switching a package entry off starts from the system's text, so the user's copy is
        // rewritten each time. A Home entry is rewritten from its own text in both directions.
        const bool copy = current == Kind::Package;
        if (!writeUserEntry(withHidden(readEntry(copy ? systemPath : userPath), !on, copy)))
            return false;
    }
    // What the session will read: on must be on for every desktop, off off for every one.
    const QString read = QFileInfo(userPath).isFile() ? userPath : systemPath;
    // The result is read back because the change alone does not settle it: the system entry may
    // itself carry keys that hold the start off, and text without a "Desktop Entry" header gets no
    // Hidden line.
    const Start now = startOf(readEntry(read));
    if (on ? now.on() : now.hidden)
        return true;
    MANAGER_LOG(ERROR) << "Start at login is not " << (on ? "on" : "off") << " after the change: " << read.toStdString()
                       << " reads Hidden " << (now.hidden ? "true" : "false") << ", X-GNOME-Autostart-enabled "
                       << (now.gnomeOff ? "false" : "true");
    return false;
}
