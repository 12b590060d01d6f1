#include "logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <easylogging++.h>

namespace {

std::atomic<bool> echoEnabled{false};
std::atomic<bool> installed{false};
std::mutex bridgeMutex;
thread_local bool insideHandler = false;

const char *consoleTag(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "[DEBUG] ";
    case QtInfoMsg: return "[INFO ] ";
    case QtWarningMsg: return "[WARN ] ";
    case QtCriticalMsg: return "[ERROR] ";
    case QtFatalMsg: return "[FATAL] ";
    }
    return "[LOG  ] ";
}

FILE *consoleStream(QtMsgType type)
{
    switch (type) {
    case QtWarningMsg:
    case QtCriticalMsg:
    case QtFatalMsg:
        return stderr;
    default:
        return stdout;
    }
}

void writeConsole(FILE *stream, QtMsgType type, const QByteArray &text)
{
    std::fputs(consoleTag(type), stream);
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Toolkit noise that says nothing about this program.
bool isFilteredNoise(QtMsgType type, const QString &message)
{
    if (type != QtWarningMsg && type != QtCriticalMsg)
        return false;
    if (message.contains(QLatin1String("does not have a property named"), Qt::CaseInsensitive)
        && message.contains(QLatin1String("lineHeight"), Qt::CaseInsensitive))
        return true;
    return message.startsWith(QLatin1String("QMetaObject::connectSlotsByName:"));
}

void writeRecord(QtMsgType type, const std::string &text)
{
    el::Logger *logger = el::Loggers::getLogger("qt");
    switch (type) {
    case QtDebugMsg: logger->debug("%v", text); break;
    case QtInfoMsg: logger->info("%v", text); break;
    case QtWarningMsg: logger->warn("%v", text); break;
    case QtCriticalMsg:
    case QtFatalMsg: logger->error("%v", text); break;
    }
}

} // namespace

void installQtEasyloggingBridge(bool echoToConsole)
{
    echoEnabled = echoToConsole;
    bool expected = false;
    if (!installed.compare_exchange_strong(expected, true))
        return;

    el::Logger *defaultLogger = el::Loggers::getLogger("default");
    el::Loggers::getLogger("qt");
    el::Configurations conf = *defaultLogger->configurations();
    conf.setGlobally(el::ConfigurationType::Format, "%datetime %level [%logger] %msg");
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    for (el::Level level : {el::Level::Debug, el::Level::Info, el::Level::Warning, el::Level::Error, el::Level::Fatal})
        conf.set(level, el::ConfigurationType::Enabled, "true");
    el::Loggers::reconfigureLogger("qt", conf);
    qInstallMessageHandler(logQtToEasylogging);
}

void logQtToEasylogging(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (insideHandler) {
        writeConsole(stderr, type, message.toUtf8());
        if (type == QtFatalMsg)
            std::abort();
        return;
    }
    if (isFilteredNoise(type, message))
        return;

    insideHandler = true;
    const QByteArray text = message.toUtf8();
    {
        std::lock_guard<std::mutex> lock(bridgeMutex);
        writeRecord(type, text.toStdString());
        if (echoEnabled)
            writeConsole(consoleStream(type), type, text);
    }
    if (type == QtFatalMsg)
        std::abort();
    insideHandler = false;
}
