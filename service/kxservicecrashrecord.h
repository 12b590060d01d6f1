#pragma once

#include <string>

namespace kxservice {

// Opens the log file for the crash record ahead of time; a signal handler may not open files
// or take the logger's locks.
void prepareCrashRecord(const std::string &logFilePath);

// The handler for SIGSEGV and SIGABRT: writes "Catastrophic error occurred with signal <n>" as
// one Error record with write(2), after the records being written and before any later one
// (velk::logging::stopWritingForCrash), then ends the process through the signal's default action.
void SignalHandler(int signal);

} // namespace kxservice
