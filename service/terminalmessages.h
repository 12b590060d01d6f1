#pragma once

#include <string>

namespace kxservice {

// Where the service's messages go once its log is configured. Every toolkit message (the set-up
// steps' detail, the trust tools' runs) is recorded in the log file at its level. On a terminal
// (standard error is one: the main script's run without a display) the person reading it sees
// only where things are and what failed: the log's own records at warning level and above, and
// the listening line; toolkit messages stay out. Otherwise (a file, a pipe, the manager's null
// device) standard error also receives every toolkit message, as before.
void routeMessages();

// Whether routeMessages chose the terminal's few lines.
bool terminalIsQuiet();

// One line for the terminal only when it is quiet (the others read the toolkit's own).
void sayOnTerminal(const std::string &line);

} // namespace kxservice
