#include "velk-logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velk-platform.h"

namespace velk::logging {

namespace {

// The logs hold card holders' names and the pages' addresses: for their owner's eyes only.
constexpr mode_t LogFolderMode = 0700;
constexpr mode_t LogFileMode = 0600;

// Makes the folder (parents as usual) for its owner alone and takes any other rights off an
// existing one.
void prepareFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(path.constData(), LogFolderMode);
    ::chmod(path.constData(), LogFolderMode);
}

// Creates the file for its owner alone, or takes any other rights off an existing one, before
// the logger opens it to append.
void prepareFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, LogFileMode);
    if (fd < 0)
        return;
    ::fchmod(fd, LogFileMode);
    ::close(fd);
}

} // namespace

void configureWithPath(const std::string &logFilePath, bool toStandardOutput)
{
    const QString folder = QFileInfo(QString::fromStdString(logFilePath)).absolutePath();
    if (!QFileInfo::exists(folder))
        prepareFolder(folder);
    prepareFile(logFilePath);
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Enabled, "true");
    conf.setGlobally(el::ConfigurationType::Format, "%datetime %level [%logger] %msg");
    conf.setGlobally(el::ConfigurationType::ToFile, "true");
    conf.setGlobally(el::ConfigurationType::Filename, logFilePath);
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, toStandardOutput ? "true" : "false");
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, "0");
    conf.setGlobally(el::ConfigurationType::LogFlushThreshold, "1");
    el::Loggers::addFlag(el::LoggingFlag::ImmediateFlush);
    el::Loggers::reconfigureLogger("default", conf);
    el::Loggers::setDefaultConfigurations(conf, false);
}

std::string configure(const std::string &logFileName, bool toStandardOutput)
{
    const QString folder = velk::platform::logFolder();
    prepareFolder(folder);
    const std::string path = QDir(folder).filePath(QString::fromStdString(logFileName)).toStdString();
    configureWithPath(path, toStandardOutput);
    return path;
}

} // namespace velk::logging
