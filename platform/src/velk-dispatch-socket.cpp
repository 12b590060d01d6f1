#include "velk-dispatch-socket.h"

#include <cstdlib>

#include <sys/stat.h>

#include "velk-dispatch-protocol.h"

namespace velk::platform {

std::string dispatcherSocketPath()
{
#ifdef TOLVANE_TEST_SEAMS
    // A dispatcher of the machine's own is never the test's.
    const char *named = std::getenv("TOLVANE_TEST_REGISTER_SOCKET");
    const std::string path = named ? named : "";
#else
    const std::string path = velk::dispatch::REGISTER_SOCKET;
#endif
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode))
        return std::string();
    return path;
}

} // namespace velk::platform
