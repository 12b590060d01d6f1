#include "velk-logging.h"

#include <QDir>

#include "velk-platform.h"

namespace velk::logging {

void configureWithPath(const std::string &logFilePath, bool toStandardOutput)
{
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
    QDir().mkpath(folder);
    const std::string path = QDir(folder).filePath(QString::fromStdString(logFileName)).toStdString();
    configureWithPath(path, toStandardOutput);
    return path;
}

} // namespace velk::logging
