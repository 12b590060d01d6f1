#pragma once

#include <string>

namespace velk::platform {

// The registration socket of the machine's dispatcher of the signing port, or empty when none
// exists: the service then binds the port itself, and the manager looks for the port's holder.
// A test build knows only the socket a test names (TOLVANE_TEST_REGISTER_SOCKET).
std::string dispatcherSocketPath();

} // namespace velk::platform
