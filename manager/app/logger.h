#pragma once

#include <QString>
#include <QtGlobal>

// Routes every toolkit message of the process into the log file through logger "qt".
// `echoToConsole`: each message is also written to the console with a level tag.
// The first call installs; later calls only change the echo.
void installQtEasyloggingBridge(bool echoToConsole);

// The toolkit message handler that installQtEasyloggingBridge installs.
void logQtToEasylogging(QtMsgType type, const QMessageLogContext &context, const QString &message);
