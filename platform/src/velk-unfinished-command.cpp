/*
 * Keeps the record of one command in a small text file of the user's runtime folder: written
 * whole, removed, and read back only while the service process it names still runs. Writer and
 * reader share a fixed order of lines, so a change to one needs the same change in the other.
 * Without a runtime folder, writing reports failure, removing does nothing and reading gives no
 * record.
 */
#include "velk-unfinished-command.h"

#include "velk-platform-process.h"

#include <QFile>
#include <QList>
#include <QSaveFile>

namespace velk::platform {

namespace {

// Four short lines; anything longer is not ours.
constexpr qint64 LongestRecord = 4096;

} // namespace

QString unfinishedCommandFile()
{
    const QString folder = userRuntimeFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/tolvane-service-unfinished-command");
}

bool writeUnfinishedCommand(const UnfinishedCommand &command)
{
    const QString path = unfinishedCommandFile();
    if (path.isEmpty())
        return false;
    // The new text replaces the old file only at commit, so a reader never meets a half-written
    // record.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QByteArray::number(command.servicePid) + '\n' + QByteArray::number(command.sinceEpochSeconds) + '\n' +
               command.action.toUtf8() + '\n' + command.library.toUtf8() + '\n' +
               (command.endedWhileStarting ? "ended while starting\n"
                                           : command.moduleEnded ? "ended\n" : "running\n"));
    return file.commit();
}

void removeUnfinishedCommand()
{
    const QString path = unfinishedCommandFile();
    if (!path.isEmpty())
        QFile::remove(path);
}

std::optional<UnfinishedCommand> readUnfinishedCommand()
{
    QFile file(unfinishedCommandFile());
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = file.read(LongestRecord).split('\n');
    // The state line may be absent: with four parts both flags stay false. A full record ends in a
    // newline and so splits into six.
    if (lines.size() < 4)
        return std::nullopt;
    UnfinishedCommand command;
    command.servicePid = pid_t(lines.at(0).toInt());
    command.sinceEpochSeconds = lines.at(1).toLongLong();
    command.action = QString::fromUtf8(lines.at(2));
    command.library = QString::fromUtf8(lines.at(3));
    command.endedWhileStarting = lines.size() > 4 && lines.at(4) == "ended while starting";
    // Ended while starting counts as ended too, so a caller that asks only moduleEnded sees both
    // cases.
    command.moduleEnded = command.endedWhileStarting || (lines.size() > 4 && lines.at(4) == "ended");
    // A process id given again to another program after that service ended is not the service.
    if (command.servicePid <= 0 || !findProcessesByExecutable(serviceExecutablePath()).contains(command.servicePid))
        return std::nullopt;
    return command;
}

} // namespace velk::platform
