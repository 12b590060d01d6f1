/* peak-launcher PROGRAM [ARGUMENT...]
 *
 * Runs the program with its output discarded and writes its peak resident size in kB on the
 * standard output; exits with the program's exit status (127 when it could not be started).
 * A program started straight from a benchmark inherits the benchmark's high-water mark in its
 * rusage; started from this small process, it inherits only this process's (about 1 MB). */

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 127;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return 127;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return 127;
    printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
