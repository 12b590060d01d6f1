#include "velk-logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "velk-platform.h"

namespace velk::logging {

namespace {

// The logs hold card holders' names and the pages' addresses: for their owner's eyes only.
constexpr mode_t LogFolderMode = 0700;
constexpr mode_t LogFileMode = 0600;
const char *const SinkName = "velk-log-file";

// Makes the folder (parents as usual) for its owner alone and takes any other rights off an
// existing one.
void prepareFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(path.constData(), LogFolderMode);
    ::chmod(path.constData(), LogFolderMode);
}

// Opens the file to append, created for its owner alone or with any other rights taken off.
int openFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, LogFileMode);
    if (fd >= 0)
        ::fchmod(fd, LogFileMode);
    return fd;
}

// The open log file, shared by the logger's sink and record().
std::atomic<int> logDescriptor{-1};
std::atomic<bool> logToStandardOutput{false};

void writeAll(int fd, const char *data, std::size_t size)
{
    while (fd >= 0 && size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= std::size_t(written);
    }
}

// Set at a crash; records being written then are waited for, later ones dropped, so that the
// crash record comes last.
std::atomic<bool> writingStopped{false};
std::atomic<int> writesUnderway{0};

void writeRecord(const std::string &line)
{
    writesUnderway.fetch_add(1, std::memory_order_seq_cst);
    if (!writingStopped.load(std::memory_order_seq_cst))
        writeAll(logDescriptor.load(std::memory_order_acquire), line.data(), line.size());
    writesUnderway.fetch_sub(1, std::memory_order_seq_cst);
    if (logToStandardOutput.load(std::memory_order_relaxed))
        std::cout << line;
}

// Each record goes to the file with one write(2) on an append-only descriptor: it is in the
// kernel's hands when LOG returns, so a crash right after loses nothing, and no user-space
// buffer needs flushing (the logger's own file stream sought, wrote and flushed per record,
// all under its global lock, and the service's threads queued on that).
class FileSink : public el::LogDispatchCallback {
protected:
    // Runs under the logger's global lock: records reach the file in the order they were made.
    void handle(const el::LogDispatchData *data) override
    {
        if (data->dispatchAction() != el::base::DispatchAction::NormalLog)
            return;
        const el::LogMessage *message = data->logMessage();
        writeRecord(message->logger()->logBuilder()->build(message, true));
    }
};

} // namespace

void configureWithPath(const std::string &logFilePath, bool toStandardOutput)
{
    const QString folder = QFileInfo(QString::fromStdString(logFilePath)).absolutePath();
    if (!QFileInfo::exists(folder))
        prepareFolder(folder);
    const int fd = openFile(logFilePath);
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Enabled, "true");
    conf.setGlobally(el::ConfigurationType::Format, "%datetime %level [%logger] %msg");
    // The sink writes the file and standard output; the logger's own outputs stay off.
    conf.setGlobally(el::ConfigurationType::ToFile, "false");
    conf.setGlobally(el::ConfigurationType::Filename, logFilePath);
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, "0");
    el::Loggers::reconfigureLogger("default", conf);
    el::Loggers::setDefaultConfigurations(conf, false);

    el::Helpers::installLogDispatchCallback<FileSink>(SinkName);
    el::Helpers::uninstallLogDispatchCallback<el::base::DefaultLogDispatchCallback>("DefaultLogDispatchCallback");
    logToStandardOutput.store(toStandardOutput);
    const int previous = logDescriptor.exchange(fd, std::memory_order_acq_rel);
    if (previous >= 0)
        ::close(previous);
}

std::string configure(const std::string &logFileName, bool toStandardOutput)
{
    const QString folder = velk::platform::logFolder();
    prepareFolder(folder);
    const std::string path = QDir(folder).filePath(QString::fromStdString(logFileName)).toStdString();
    configureWithPath(path, toStandardOutput);
    return path;
}

void record(el::Level level, std::string_view message)
{
    if (logDescriptor.load(std::memory_order_relaxed) < 0 && !logToStandardOutput.load(std::memory_order_relaxed))
        return;
    // The logger's own layout: "%datetime %level [default] %msg", local time to the millisecond.
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char head[64];
    const int headLength = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d,%03d %s [default] ",
                                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec, int(now.tv_usec / 1000),
                                         el::LevelHelper::convertToString(level));
    std::string line;
    line.reserve(std::size_t(headLength) + message.size() + 1);
    line.append(head, std::size_t(headLength)).append(message).push_back('\n');
    writeRecord(line);
}

void stopWritingForCrash()
{
    writingStopped.store(true, std::memory_order_seq_cst);
    // Bounded: the crashing thread may itself be inside a write.
    for (int round = 0; round < 200 && writesUnderway.load(std::memory_order_seq_cst) > 0; ++round) {
        const timespec pause{0, 250 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace velk::logging
