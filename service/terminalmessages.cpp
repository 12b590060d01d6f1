/*
 * Splits what the service reports between its log and standard error. Qt messages enter through a
 * handler and are always passed to the log; the log's own records come back through a dispatch
 * callback. One flag, set by routeMessages, decides which of these two paths also writes to
 * standard error.
 */
#include "terminalmessages.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <easylogging++.h>

#include "velk-logging.h"

namespace kxservice {
namespace {

// False until routeMessages runs, so sayOnTerminal prints nothing before then.
bool quiet = false;

el::Level levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return el::Level::Debug;
    case QtInfoMsg: return el::Level::Info;
    case QtWarningMsg: return el::Level::Warning;
    case QtCriticalMsg: return el::Level::Error;
    case QtFatalMsg: return el::Level::Fatal;
    }
    return el::Level::Info;
}

void recordToolkitMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray text = message.toUtf8();
    velk::logging::record(levelOf(type), std::string_view(text.constData(), std::size_t(text.size())));
    if (!quiet) {
        const QByteArray formatted = qFormatLogMessage(type, context, message).toLocal8Bit();
        std::fprintf(stderr, "%s\n", formatted.constData());
        std::fflush(stderr);
    }
    if (type == QtFatalMsg)
        std::abort();
}

// The log's warnings and errors, as the file has them, on the terminal too.
class TerminalEcho : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData *data) override
    {
        if (data->dispatchAction() != el::base::DispatchAction::NormalLog)
            return;
        const el::LogMessage *message = data->logMessage();
        // Levels are named one by one because el::Level values are bit flags, not ranks: Error is
        // 16, Warning 32 and Info 128, so a >= Warning test would drop errors and pass Info.
        if (message->level() != el::Level::Warning && message->level() != el::Level::Error &&
            message->level() != el::Level::Fatal)
            return;
        // The true argument appends the newline, which fputs does not add.
        const std::string line = message->logger()->logBuilder()->build(message, true);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
};

} // namespace

void routeMessages()
{
    // Set before the handler is installed, because the handler reads it on each message.
    quiet = ::isatty(STDERR_FILENO) == 1;
    qInstallMessageHandler(recordToolkitMessage);
    if (quiet)
        el::Helpers::installLogDispatchCallback<TerminalEcho>("TerminalEcho");
}

bool terminalIsQuiet()
{
    return quiet;
}

void sayOnTerminal(const std::string &line)
{
    if (!quiet)
        return;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace kxservice
