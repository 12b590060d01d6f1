#pragma once

#include <QString>

namespace velk::platform {

// The user's home folder ($HOME, else the toolkit's idea of it).
QString homeFolder();

// Folder of the three programs' log files: "Library/Logs/Tolvane" under the home folder.
QString logFolder();

// Standard application data location of the running program (the service keeps
// its local TLS material below it).
QString applicationDataFolder();

} // namespace velk::platform
