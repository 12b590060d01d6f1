/*
 * Runs benchmarks of our code against a reference program and prints how their times and peak
 * memory compare. runAndCompare drives it: a reporter collects the time of each successful
 * repetition while the benchmarks run, then medians are printed, then peaks are measured in new
 * processes. For our own peak the program starts itself again with a special option, and the child
 * answers with one line of numbers on its standard output. Helper programs are all started through
 * one spawn function, and their results travel back through a pipe and the exit status.
 */
#include "bench-support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <QFile>

#include "velk-logging.h"

extern char **environ;

namespace tolvane::bench {

namespace {

const char *const PEAK_CHILD_OPTION = "--peak-child";

// Starts the program with its standard output on `out` (/dev/null when -1) and its errors on
// /dev/null; its pid, or -1.
pid_t start(const std::vector<std::string> &arguments, int out)
{
    // An empty command has no program name to pass as argv[0].
    if (arguments.empty())
        return -1;
    // These pointers borrow the strings' own buffers, so the arguments must stay unchanged until
    // the spawn call returns.
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, and looks the program up in
    // PATH when its name has no slash.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits for the child to end. A negative pid from a failed start must not reach waitpid, where -1
// means any child. Death by a signal also gives -1, so a result of 0 or more is a real exit code.
int exitStatus(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program; its standard output in *output.
int runProgramOutput(const std::vector<std::string> &arguments, std::string *output)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 places on
    // its standard output.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = start(arguments, fds[1]);
    // The parent's write end has to go before reading, or read would never see the end of the
    // output. After a failed start this also makes the first read return 0.
    close(fds[1]);
    char buffer[4096];
    // The pipe is drained before the wait, since a child blocked on a full pipe would never exit.
    // Interrupted reads are retried.
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            output->append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    return exitStatus(pid);
}

// Tells whether a timing was recorded for this size; a command line filter may have left it out.
// The name must have the form ReportRuns stores, such as Sign/16.
bool ran(const TimeReporter &reporter, const std::string &function, int megabytes)
{
    return reporter.medianMilliseconds(function + "/" + std::to_string(megabytes)) >= 0;
}

void printTimes(const TimeReporter &reporter, const Comparison &comparison)
{
    for (int megabytes : comparison.megabytes) {
        const std::string args = std::to_string(megabytes);
        const double ours = reporter.medianMilliseconds(comparison.ours + "/" + args);
        const double theirs = reporter.medianMilliseconds(comparison.reference + "/" + args);
        // A missing run has a median of -1, so sizes lacking either side are skipped, and the
        // ratio never divides by zero.
        if (ours >= 0 && theirs > 0) {
            std::printf("%3d MB: %s %.1f ms, %s %.1f ms, ratio %.2f (medians)\n", megabytes,
                        comparison.oursLabel.c_str(), ours, comparison.referenceLabel.c_str(), theirs, ours / theirs);
        }
    }
}

// Our peak in a fresh process of this program: the resident size before the input exists, the
// high-water mark after one run over it, and the input size.
bool measurePeakChild(const std::string &self, int megabytes, const std::vector<std::string> &extra, long *before,
                      long *peak, long long *size)
{
    // The command mirrors what isPeakChild parses, and the three numbers are those reportPeak
    // prints. The size must be positive because printPeaks divides by it.
    std::vector<std::string> command = {self, PEAK_CHILD_OPTION, std::to_string(megabytes)};
    command.insert(command.end(), extra.begin(), extra.end());
    std::string output;
    return runProgramOutput(command, &output) == 0 &&
           std::sscanf(output.c_str(), "%ld %ld %lld", before, peak, size) == 3 && *size > 0;
}

void printPeaks(const TimeReporter &reporter, const Comparison &comparison)
{
    const std::string self = selfPath();
    for (int megabytes : comparison.megabytes) {
        if (!ran(reporter, comparison.ours, megabytes) && !ran(reporter, comparison.reference, megabytes))
            continue;
        long before = 0, peak = 0, referencePeak = 0;
        long long size = 0;
        // The steps stop at the first failure, so the reference program isn't started when our own
        // peak couldn't be measured.
        const bool measured = !self.empty() &&
                              measurePeakChild(self, megabytes, comparison.peakChildArguments, &before, &peak, &size) &&
                              runProgramMeasured(comparison.referenceCommand(megabytes), &referencePeak) == 0;
        if (!measured) {
            std::printf("%3d MB: peak memory not measured\n", megabytes);
            continue;
        }
        // Peaks are in kilobytes and the size in bytes. With 20000 before, a peak of 50720 and an
        // input of 10485760 bytes, the growth of 30720 prints as 30.0 MB and 3.00 x. Ours is
        // growth over the starting size, while the reference figure is its whole process.
        std::printf("%3d MB: our peak memory %.1f MB = %.2f x %s; %s process peak %.1f MB = %.2f x\n", megabytes,
                    (peak - before) / 1024.0, (peak - before) * 1024.0 / size, comparison.input.c_str(),
                    comparison.referenceTool.c_str(), referencePeak / 1024.0, referencePeak * 1024.0 / size);
    }
}

} // namespace

std::string selfPath()
{
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return std::string();
    return std::string(self, static_cast<std::size_t>(length));
}

// Runs this same program with the given arguments and reads two integers from the start of its
// output. Use the results only when it returns true, as a failed parse may have set just the
// first.
bool selfNumbers(const std::vector<std::string> &arguments, long *first, long *second)
{
    const std::string self = selfPath();
    if (self.empty())
        return false;
    std::vector<std::string> command = {self};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    return runProgramOutput(command, &output) == 0 && std::sscanf(output.c_str(), "%ld %ld", first, second) == 2;
}

void quietLibrary(const std::string &logPath)
{
    velk::logging::configureWithPath(logPath);
    // The handler applies to the whole process and replaces whichever one is installed at this
    // point, so it's set after the logging configuration.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

// Replaces any existing content; a failed open or a short write throws.
void writeFile(const std::string &path, const QByteArray &data)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        throw std::runtime_error("cannot write " + path);
}

// Invoices of about 330 bytes each, until the size is reached.
QByteArray xmlsecEnvelopedTemplate(const QByteArray &document)
{
    QByteArray text = document;
    // The last end tag is taken to be the root's, so the signature becomes the root's last child.
    // The document must therefore have an explicit closing tag.
    const int end = text.lastIndexOf("</");
    // The empty digest, signature value and certificate elements are places for the signing tool
    // to fill. The empty URI refers to the whole document, and the enveloped-signature transform
    // leaves the signature itself out of the digest.
    text.insert(end, "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n<ds:SignedInfo>\n"
                     "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n"
                     "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>\n"
                     "<ds:Reference URI=\"\">\n<ds:Transforms>\n"
                     "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>\n"
                     "</ds:Transforms>\n"
                     "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>\n"
                     "<ds:DigestValue/>\n</ds:Reference>\n</ds:SignedInfo>\n<ds:SignatureValue/>\n"
                     "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>\n"
                     "</ds:Signature>\n");
    return text;
}

// Discards the program's output; -1 means it didn't start or didn't exit normally.
int runProgram(const std::vector<std::string> &arguments)
{
    return exitStatus(start(arguments, -1));
}

// Puts the launcher in front of the command and reads the peak from the first number of the
// output. Without that number the result is -1, whatever the exit status was.
int runProgramMeasured(const std::vector<std::string> &arguments, long *peakKilobytes)
{
    std::vector<std::string> command = {TOLVANE_PEAK_LAUNCHER};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    const int status = runProgramOutput(command, &output);
    if (std::sscanf(output.c_str(), "%ld", peakKilobytes) != 1)
        return -1;
    return status;
}

int runProgramMeasured(const std::vector<std::string> &arguments, const std::string &input, ProcessMeasure *measure)
{
    std::vector<std::string> command = {TOLVANE_PEAK_LAUNCHER, "--stdin", input};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    // The wall time spans the launcher's start, its output and its exit, so it includes process
    // start-up. It's stored even when the run fails.
    const auto started = std::chrono::steady_clock::now();
    const int status = runProgramOutput(command, &output);
    measure->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (std::sscanf(output.c_str(), "%ld %lf", &measure->peakKilobytes, &measure->cpuSeconds) != 2)
        return -1;
    return status;
}

std::vector<std::string> readOnceCommand()
{
    return {TOLVANE_READ_ONCE};
}

// Each iteration is a complete process run, start-up included. The byte count is the input of one
// run, multiplied by the iterations for the throughput.
void benchmarkProgram(benchmark::State &state, const std::vector<std::string> &command, qint64 bytes,
                      const char *failure)
{
    for (auto _ : state) {
        if (runProgram(command) != 0) {
            // SkipWithError marks the benchmark as failed but doesn't leave the loop, hence the
            // break.
            state.SkipWithError(failure);
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

long statusKilobytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon makes the whole field name match, not just its beginning. From "VmHWM:   51200 kB"
    // atol skips the blanks and stops at the unit, giving 51200.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

void TimeReporter::ReportRuns(const std::vector<Run> &runs)
{
    for (const Run &run : runs) {
        // Aggregates such as the library's own mean and median are left out, or they would be
        // counted as further samples.
        if (run.run_type != Run::RT_Iteration || run.error_occurred)
            continue;
        // The adjusted time is in the benchmark's own time unit, so these are milliseconds only if
        // it was registered with that unit. Repetitions of one function and argument gather under
        // one key.
        milliseconds_[run.run_name.function_name + "/" + run.run_name.args].push_back(run.GetAdjustedRealTime());
        // Counters are keyed by function alone, so medianRate pools the values from all argument
        // sizes.
        for (const auto &[name, counter] : run.counters)
            counters_[run.run_name.function_name][name].push_back(counter.value);
    }
    ConsoleReporter::ReportRuns(runs);
}

// Gives -1 for a name without a successful run, which callers test for with a sign check.
double TimeReporter::medianMilliseconds(const std::string &name) const
{
    const auto found = milliseconds_.find(name);
    return found == milliseconds_.end() ? -1 : median(found->second);
}

double TimeReporter::medianRate(const std::string &function, const char *counter) const
{
    const auto found = counters_.find(function);
    if (found == counters_.end() || found->second.count(counter) == 0)
        return -1;
    return median(found->second.at(counter));
}

// Sorts its own copy, leaving the caller's samples in order. An even count averages the middle
// two: 1, 3, 5, 9 gives 4.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Random interleaving mixes the repetitions of different benchmarks, so a slow drift of the
// machine doesn't fall on one side only. There must be at least a program name in argv.
std::vector<char *> withAlternatingRepetitions(int argc, char **argv)
{
    // Static and writable, because the returned vector holds plain char pointers to these strings
    // after the function returns.
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char *> arguments(argv, argv + argc);
    // Flags read later win: the defaults go right after the program name.
    arguments.insert(arguments.begin() + 1, {repetitions, interleaving});
    arguments.push_back(nullptr);
    return arguments;
}

// Recognises the command measurePeakChild builds: "--peak-child 16 a b" gives 16 megabytes and the
// arguments a and b. Test this before runAndCompare, which rejects the option as unrecognised. The
// child struct is untouched when the result is false.
bool isPeakChild(int argc, char **argv, PeakChild *child)
{
    if (argc < 3 || std::string(argv[1]) != PEAK_CHILD_OPTION)
        return false;
    child->megabytes = std::atoi(argv[2]);
    child->arguments.assign(argv + 3, argv + argc);
    return true;
}

// The work must create its input itself and return the size in bytes, so that the first reading
// comes before the input exists. The high-water mark covers the process's whole life, which is why
// a fresh process is needed. Nothing else may be printed to standard output beforehand, as the
// parent parses from its start.
int reportPeak(const std::function<qint64()> &work)
{
    const long before = statusKilobytes("VmRSS");
    const qint64 size = work();
    std::printf("%ld %ld %lld\n", before, statusKilobytes("VmHWM"), static_cast<long long>(size));
    std::fflush(stdout);
    return size > 0 ? 0 : 1;
}

int runAndCompare(int argc, char **argv, const std::function<Comparison()> &prepare)
{
    std::vector<char *> arguments = withAlternatingRepetitions(argc, argv);
    // The closing null pointer isn't counted as an argument.
    argc = static_cast<int>(arguments.size()) - 1;
    argv = arguments.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Preparation comes after the flag check, so a mistyped option ends the program before any of
    // that work is done.
    const Comparison comparison = prepare();
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    printTimes(reporter, comparison);
    // Peaks come last, so the extra processes can't disturb the timings, and the reporter already
    // knows which sizes ran.
    printPeaks(reporter, comparison);
    return 0;
}

} // namespace tolvane::bench
