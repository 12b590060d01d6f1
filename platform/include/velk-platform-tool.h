#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace velk::platform {

// One run of a command-line tool, started directly (no shell) with its two output channels
// read apart.
struct ToolRun {
    QString program;
    QStringList arguments;
    bool started = false;
    bool timedOut = false;
    bool success = false;      // normal exit with code 0
    int exitCode = -1;         // stays -1 when the tool did not start
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    QString processError;      // the toolkit's description of the process error
    QString standardOutput;    // local 8-bit text up to a first NUL byte
    QString standardError;
};

// Runs the tool: waits up to timeoutMs for it to start and again up to timeoutMs for its end;
// a tool still running then is killed and given up to 3000 ms more. The environment is the
// caller's; an empty working folder keeps the caller's.
ToolRun runTool(const QString &program, const QStringList &arguments, int timeoutMs,
                const QString &workingFolder = QString());

// The failure of a run as the trust installers report it, the tool named by its file name:
// "<tool> failed to start: ...", "<tool> timeout after N ms" or
// "<tool> failed. exitCode=N error=...". Empty for a successful run.
QString toolRunError(const ToolRun &run, int timeoutMs);

} // namespace velk::platform
