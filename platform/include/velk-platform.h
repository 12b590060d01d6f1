#pragma once

#include <QString>

namespace velk::platform {

// The user's home folder ($HOME, else the toolkit's idea of it).
QString homeFolder();

// Folder of the three programs' log files: "Library/Logs/Tolvane" under the home folder.
QString logFolder();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
QString configurationFolder();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
QString dataFolder();

// The service's local TLS folder, "tolvane-service-macosx/LocalTLS" in the data folder: the
// service keeps its material there, and the manager looks there for the folder's lock holder.
QString serviceLocalTlsFolder();

} // namespace velk::platform
