// Stands in for the signing service: fills its standard output and error far beyond a pipe's
// buffer, then writes its pid into $TOLVANE_STANDIN_PID_FILE and waits to be ended.
// With $TOLVANE_STANDIN_IGNORE_TERM set it ignores SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main()
{
    if (std::getenv("TOLVANE_STANDIN_IGNORE_TERM"))
        std::signal(SIGTERM, SIG_IGN);
    const std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (const char *pidFile = std::getenv("TOLVANE_STANDIN_PID_FILE")) {
        const std::string temporary = std::string(pidFile) + ".tmp";
        if (FILE *file = std::fopen(temporary.c_str(), "w")) {
            std::fprintf(file, "%d\n", int(::getpid()));
            std::fclose(file);
            std::rename(temporary.c_str(), pidFile);
        }
    }
    for (;;)
        ::pause();
}
