#pragma once

#include <string>

#include <easylogging++.h>

namespace velk::logging {

// Sets up the logger "default" for one program: its file in the log folder,
// the record format "%datetime %level [%logger] %msg", a flush after every record,
// no size limit, standard output as given (off for the programs).
// The folder is its owner's alone (0700) and the file too (0600), an existing one tightened.
// Returns the full path of the log file.
std::string configure(const std::string &logFileName, bool toStandardOutput = false);

// Same, with an explicit log file path (tests): the file 0600, a missing folder made 0700.
void configureWithPath(const std::string &logFilePath, bool toStandardOutput = false);

} // namespace velk::logging
