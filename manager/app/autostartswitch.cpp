#include "autostartswitch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

#include "manager-log.h"

namespace {

// An entry is a few hundred bytes; a larger file is not one of ours and is not read whole.
constexpr qint64 MaxEntryBytes = 64 * 1024;

const char *const EntryGroup = "Desktop Entry";

QString xdgFolder(const char *variable, const QString &fallback)
{
    const QString value = qEnvironmentVariable(variable);
    // A relative value is ignored, as the base-directory rules say.
    return value.startsWith(QLatin1Char('/')) ? value : fallback;
}

QByteArray readEntry(const QString &path)
{
    QFile file(path);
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

bool keyValue(const QByteArray &line, QByteArray *key, QByteArray *value)
{
    const QByteArray text = trimmed(line);
    if (text.isEmpty() || text.startsWith('#'))
        return false;
    const int equals = text.indexOf('=');
    if (equals <= 0)
        return false;
    *key = text.left(equals).trimmed();
    *value = text.mid(equals + 1).trimmed();
    return true;
}

} // namespace

AutostartSwitch::AutostartSwitch()
{
    const QString config = xdgFolder("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
    userPath = config + QStringLiteral("/autostart/") + QLatin1String(EntryName);
    QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/etc/xdg");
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

bool AutostartSwitch::turnsStartOff(const QByteArray &entry)
{
    QByteArray group;
    QByteArray hidden;
    QByteArray enabled;
    for (const QByteArray &line : entry.split('\n')) {
        QByteArray name;
        if (isGroupHeader(line, &name)) {
            group = name;
            continue;
        }
        QByteArray key;
        QByteArray value;
        if (group != EntryGroup || !keyValue(line, &key, &value))
            continue;
        if (key == "Hidden")
            hidden = value;
        else if (key == "X-GNOME-Autostart-enabled")
            enabled = value;
    }
    return hidden == "true" || hidden == "1" || enabled == "false" || enabled == "0";
}

QByteArray AutostartSwitch::withHidden(const QByteArray &entry, bool hidden)
{
    QList<QByteArray> lines;
    QByteArray group;
    for (const QByteArray &line : entry.split('\n')) {
        QByteArray name;
        if (isGroupHeader(line, &name)) {
            group = name;
            lines << line;
            if (hidden && group == EntryGroup)
                lines << QByteArrayLiteral("Hidden=true");
            continue;
        }
        QByteArray key;
        QByteArray value;
        if (group == EntryGroup && keyValue(line, &key, &value) && key == "Hidden")
            continue;
        lines << line;
    }
    return lines.join('\n');
}

AutostartSwitch::Kind AutostartSwitch::kind() const
{
    const bool user = QFileInfo(userPath).isFile();
    const bool system = !systemPath.isEmpty() && QFileInfo(systemPath).isFile();
    if (system) {
        // The user's entry is the package's own copy when it is the system's but for Hidden.
        if (!user || withHidden(readEntry(userPath), false) == withHidden(readEntry(systemPath), false))
            return Kind::Package;
    }
    return user ? Kind::Home : Kind::None;
}

bool AutostartSwitch::isOn() const
{
    switch (kind()) {
    case Kind::None:
        return false;
    case Kind::Package:
        return !(QFileInfo(userPath).isFile() && turnsStartOff(readEntry(userPath))) &&
               !turnsStartOff(readEntry(systemPath));
    case Kind::Home:
        return !turnsStartOff(readEntry(userPath));
    }
    return false;
}

bool AutostartSwitch::setOn(bool on)
{
    const Kind current = kind();
    if (current == Kind::None)
        return false;
    if (current == Kind::Package && on) {
        if (!QFileInfo(userPath).isFile())
            return true;
        if (QFile::remove(userPath))
            return true;
        MANAGER_LOG(ERROR) << "Could not remove " << userPath.toStdString();
        return false;
    }
    const QByteArray base = readEntry(current == Kind::Package ? systemPath : userPath);
    QDir().mkpath(QFileInfo(userPath).absolutePath());
    QSaveFile file(userPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(withHidden(base, !on)) < 0 || !file.commit()) {
        MANAGER_LOG(ERROR) << "Could not write " << userPath.toStdString() << ": " << file.errorString().toStdString();
        return false;
    }
    return true;
}
