#pragma once

#include <string>

namespace kxservice {

// The signals whose default action ends the process with a fault: each gets the crash record.
extern const int CRASH_SIGNALS[6];

// Readies the crash record ahead of time (a signal handler may not open files or take the
// logger's locks) and handles every signal of CRASH_SIGNALS with SignalHandler. The record goes
// to the logger's file when the path is the logger's, so that it follows a roll; another path is
// opened by the logger's rules.
void prepareCrashRecord(const std::string &logFilePath);

// Writes "Catastrophic error occurred with signal <n>" as one Error record with write(2), after
// the records being written and before any later one (velk::logging::stopWritingForCrash), then
// ends the process through the signal's default action.
void SignalHandler(int signal);

} // namespace kxservice
