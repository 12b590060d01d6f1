/*
 * Runs an external program while blocking the calling thread, and gathers its outcome in a
 * ToolRun. toolRunError then turns that record into one line of text, empty after a success.
 */
#include "velk-platform-tool.h"

#include <QFileInfo>

namespace velk::platform {

namespace {

constexpr int KILL_WAIT_MS = 3000;

// Decodes up to the first NUL byte; without one, indexOf gives -1 and all bytes are used.
QString localText(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromLocal8Bit(nul < 0 ? bytes : bytes.left(nul));
}

} // namespace

ToolRun runTool(const QString &program, const QStringList &arguments, int timeoutMs, const QString &workingFolder)
{
    ToolRun run;
    run.program = program;
    run.arguments = arguments;

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.start(QIODevice::ReadOnly);
    // The limit applies to starting and finishing separately: with 5000, a call may block for
    // about 5 + 5 + 3 seconds, the last being the wait after a kill.
    if (!process.waitForStarted(timeoutMs)) {
        run.processError = process.errorString();
        return run;
    }
    run.started = true;
    if (process.waitForFinished(timeoutMs)) {
        run.exitCode = process.exitCode();
        run.exitStatus = process.exitStatus();
        run.success = run.exitStatus == QProcess::NormalExit && run.exitCode == 0;
    } else {
        run.timedOut = true;
        process.kill();
        process.waitForFinished(KILL_WAIT_MS);
        run.exitCode = process.exitCode();
        run.exitStatus = process.exitStatus();
    }
    run.processError = process.errorString();
    run.standardOutput = localText(process.readAllStandardOutput());
    run.standardError = localText(process.readAllStandardError());
    return run;
}

QString toolRunError(const ToolRun &run, int timeoutMs)
{
    const QString tool = QFileInfo(run.program).fileName();
    // The order matters: a run that never started or timed out also has success false, so the
    // general failure must come last.
    if (!run.started)
        return QStringLiteral("%1 failed to start: %2").arg(tool, run.processError);
    if (run.timedOut)
        return QStringLiteral("%1 timeout after %2 ms").arg(tool).arg(timeoutMs);
    if (!run.success)
        return QStringLiteral("%1 failed. exitCode=%2 error=%3").arg(tool).arg(run.exitCode).arg(run.processError);
    return {};
}

} // namespace velk::platform
