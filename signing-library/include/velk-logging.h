#pragma once

#include <string>
#include <string_view>

#include <easylogging++.h>

namespace velk::logging {

// Sets up the logger "default" for one program: its file in the log folder,
// the record format "%datetime %level [%logger] %msg", each record written through at once,
// no size limit, standard output as given (off for the programs).
// The folder is its owner's alone (0700) and the file too (0600), an existing one tightened.
// Returns the full path of the log file.
std::string configure(const std::string &logFileName, bool toStandardOutput = false);

// Same, with an explicit log file path (tests): the file 0600, a missing folder made 0700.
// Each record reaches the file with one write(2) when LOG returns (nothing is left in a
// buffer at a crash); records of all loggers go to this one file.
void configureWithPath(const std::string &logFilePath, bool toStandardOutput = false);

// One record of the logger "default" in its layout, written to the configured file with one
// write(2) and without the logger's locks: for records made on every request by many threads
// at once, where those locks would queue them. Records from one thread stay in their order;
// nothing is written before configure().
void record(el::Level level, std::string_view message);

// For a crash handler (async-signal-safe): waits a little for records being written, then drops
// every later one, so that the handler's own record is the file's last.
void stopWritingForCrash();

} // namespace velk::logging
