#include "velk-platform-process.h"
#include "velk-platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace velk::platform {

namespace {

constexpr int KillWaitMilliseconds = 1000;
constexpr int PollMilliseconds = 20;

QString procPath(pid_t pid, const char *entry)
{
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
}

// State letter of /proc/<pid>/stat (after the parenthesised name, which may hold blanks).
char processState(pid_t pid)
{
    QFile stat(procPath(pid, "stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    if (close < 0 || close + 2 >= text.size())
        return 0;
    return text.at(close + 2);
}

bool isGone(pid_t pid)
{
    const char state = processState(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

// The kernel's short name of a process: its program file's name cut to 15 characters.
QByteArray kernelName(pid_t pid)
{
    QFile comm(procPath(pid, "comm"));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return comm.read(64).trimmed();
}

// The program a process was started as (its first argument), read where its executable's link
// is not: a program that made itself not dumpable hides the link from its own user, not its
// command line. Empty when the first argument is not an absolute path or does not fit the kernel's
// short name (a process may rewrite its arguments).
QString startedAs(pid_t pid)
{
    QFile cmdline(procPath(pid, "cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return {};
    const QByteArray first = cmdline.read(4096).split('\0').value(0);
    if (!first.startsWith('/'))
        return {};
    const QString path = QDir::cleanPath(QFile::decodeName(first));
    const QByteArray shortName = QFile::encodeName(QFileInfo(path).fileName()).left(15);
    return kernelName(pid) == shortName ? path : QString();
}

bool sameExecutable(pid_t pid, const struct stat &wanted, const QString &canonicalPath)
{
    const QByteArray link = procPath(pid, "exe").toLocal8Bit();
    struct stat running {};
    if (::stat(link.constData(), &running) == 0 && running.st_dev == wanted.st_dev
        && running.st_ino == wanted.st_ino)
        return true;
    // The file may have been replaced or removed since the process started.
    char target[4096];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n <= 0) {
        if (errno != EACCES)
            return false;
        const QString path = startedAs(pid);
        if (path.isEmpty())
            return false;
        struct stat started {};
        if (::stat(QFile::encodeName(path).constData(), &started) == 0 && started.st_dev == wanted.st_dev
            && started.st_ino == wanted.st_ino)
            return true;
        return path == canonicalPath;
    }
    QString path = QString::fromLocal8Bit(target, int(n));
    const QString deleted = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path == canonicalPath;
}

void waitUntilGone(const QVector<pid_t> &pids, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        bool allGone = true;
        for (pid_t pid : pids)
            allGone = allGone && isGone(pid);
        if (allGone || timer.elapsed() >= milliseconds)
            return;
        QThread::msleep(PollMilliseconds);
    }
}

bool makePrivateFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    return (info.st_mode & 0777) == 0700 || ::chmod(path.constData(), 0700) == 0;
}

} // namespace

QString serviceExecutablePath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tolvane-service-macosx"));
}

QVector<pid_t> findProcessesByExecutable(const QString &executablePath)
{
    QVector<pid_t> found;
    struct stat wanted {};
    const bool exists = ::stat(QFile::encodeName(executablePath).constData(), &wanted) == 0;
    const QString canonical = exists ? QFileInfo(executablePath).canonicalFilePath()
                                     : QFileInfo(executablePath).absoluteFilePath();
    if (!exists)
        wanted = {};

    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (number <= 0 || *end != '\0' || number == self)
            continue;
        const pid_t pid = pid_t(number);
        struct stat owner {};
        if (::stat(procPath(pid, "").toLocal8Bit().constData(), &owner) != 0 || owner.st_uid != user)
            continue;
        if (isGone(pid))
            continue;
        if (sameExecutable(pid, wanted, canonical))
            found.append(pid);
    }
    ::closedir(proc);
    return found;
}

int endProcessesByExecutable(const QString &executablePath, int graceMilliseconds, ProcessEndRecord *record)
{
    ProcessEndRecord unasked;
    ProcessEndRecord &times = record ? *record : unasked;
    times = {};
    const QVector<pid_t> pids = findProcessesByExecutable(executablePath);
    for (pid_t pid : pids)
        ::kill(pid, SIGTERM);
    times.termSent = std::chrono::steady_clock::now();
    waitUntilGone(pids, graceMilliseconds);
    QVector<pid_t> stubborn;
    for (pid_t pid : pids) {
        if (isGone(pid))
            continue;
        const auto sending = std::chrono::steady_clock::now();
        if (::kill(pid, SIGKILL) == 0) {
            if (times.killed++ == 0)
                times.killSent = sending;
            stubborn.append(pid);
        }
    }
    waitUntilGone(stubborn, KillWaitMilliseconds);
    return pids.size();
}

QString userRuntimeFolder()
{
    // The session's folder is used only when it is already the user's alone: a folder the
    // program did not make keeps its mode (it may be shared, or the system's temporary folder).
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime.startsWith('/') && ::lstat(runtime.constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::getuid() && (info.st_mode & 0777) == 0700)
        return QFile::decodeName(runtime);
    const QString own = QDir(homeFolder()).filePath(QStringLiteral(".tolvane-runtime"));
    return makePrivateFolder(own) ? own : QString();
}

LockHolder lockHolderOf(const QString &path)
{
    LockHolder holder;
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return holder;
    // Lines as "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after
    // the number and is not a holder.
    const QByteArray wanted = QByteArray::number(major(info.st_dev), 16).rightJustified(2, '0') + ':'
                              + QByteArray::number(minor(info.st_dev), 16).rightJustified(2, '0') + ':'
                              + QByteArray::number(qulonglong(info.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return holder;
    // The kernel's table: one short line per lock, read line by line (a /proc file has no size,
    // so atEnd() cannot tell).
    for (QByteArray line = locks.readLine(512); !line.isEmpty(); line = locks.readLine(512)) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) == "->" || fields.at(5) != wanted)
            continue;
        holder.pid = pid_t(fields.at(4).toInt());
        if (holder.pid > 0)
            break;
    }
    if (holder.pid <= 0)
        return {};
    char target[4096];
    const ssize_t n = ::readlink(procPath(holder.pid, "exe").toLocal8Bit().constData(), target, sizeof target - 1);
    if (n > 0) {
        holder.program = QFileInfo(QString::fromLocal8Bit(target, int(n))).fileName();
        holder.program.remove(QStringLiteral(" (deleted)"));
    } else {
        QFile comm(procPath(holder.pid, "comm"));
        if (comm.open(QIODevice::ReadOnly))
            holder.program = QString::fromLocal8Bit(comm.readAll()).trimmed();
    }
    const char state = processState(holder.pid);
    holder.stopped = state == 'T' || state == 't';
    return holder;
}

QString describeLockHolder(const LockHolder &holder)
{
    if (holder.pid <= 0)
        return QStringLiteral("an unknown process");
    return QStringLiteral("process %1 (%2), %3")
        .arg(holder.pid)
        .arg(holder.program.isEmpty() ? QStringLiteral("?") : holder.program,
             holder.stopped ? QStringLiteral("stopped") : QStringLiteral("running"));
}

} // namespace velk::platform
