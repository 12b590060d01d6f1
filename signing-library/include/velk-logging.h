#pragma once

#include <string>

#include <easylogging++.h>

namespace velk::logging {

// Sets up the logger "default" for one program: its file in the log folder,
// the record format "%datetime %level [%logger] %msg", a flush after every record,
// no size limit, standard output as given (off for the programs).
// Returns the full path of the log file.
std::string configure(const std::string &logFileName, bool toStandardOutput = false);

// Same, with an explicit log file path (tests).
void configureWithPath(const std::string &logFilePath, bool toStandardOutput = false);

} // namespace velk::logging
