/* peak-launcher [--stdin FILE] PROGRAM [ARGUMENT...]
 *
 * Runs the program with its output discarded (its input read from FILE when given) and writes
 * its peak resident size in kB, then its processor time in seconds (user and system together),
 * on the standard output; exits with the program's exit status (127 when it could not be started).
 * A program started straight from a benchmark inherits the benchmark's high-water mark in its
 * rusage; started from this small process, it inherits only this process's (about 1 MB). */

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *input = NULL;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--stdin") == 0) {
        input = argv[2];
        first = 3;
    }
    if (argc <= first)
        return 127;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return 127;
    if (pid == 0) {
        if (input) {
            const int in = open(input, O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0)
                _exit(127);
        }
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(argv[first], argv + first);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return 127;
    printf("%ld %.6f\n", usage.ru_maxrss,
           (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
