#include "kxservicecrashrecord.h"

#include <csignal>

#include <unistd.h>

#include "velk-logging.h"

namespace kxservice {

namespace {

// A descriptor of its own only for a path that is not the logger's.
int crashRecordDescriptor = -1;

// Async-signal-safe: digits into the buffer, returns their count.
int writeNumber(char *out, int value)
{
    char digits[16];
    int count = 0;
    unsigned number = value < 0 ? unsigned(-value) : unsigned(value);
    do {
        digits[count++] = char('0' + number % 10);
        number /= 10;
    } while (number && count < int(sizeof digits));
    int length = 0;
    if (value < 0)
        out[length++] = '-';
    while (count)
        out[length++] = digits[--count];
    return length;
}

} // namespace

const int CRASH_SIGNALS[6] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

void prepareCrashRecord(const std::string &logFilePath)
{
    if (crashRecordDescriptor >= 0)
        ::close(crashRecordDescriptor);
    crashRecordDescriptor = logFilePath == velk::logging::logFilePath() ? -1 : velk::logging::openLogFile(logFilePath);
    for (const int signal : CRASH_SIGNALS)
        std::signal(signal, SignalHandler);
}

void SignalHandler(int signal)
{
    // The logger's format without its clock: a level and logger a reader finds with the others.
    static const char head[] = "ERROR [default] Catastrophic error occurred with signal ";
    char record[sizeof head + 20];
    int length = 0;
    for (const char *c = head; *c; ++c)
        record[length++] = *c;
    length += writeNumber(record + length, signal);
    record[length++] = '\n';
    velk::logging::stopWritingForCrash();
    if (crashRecordDescriptor >= 0)
        (void)!::write(crashRecordDescriptor, record, size_t(length));
    else
        velk::logging::writeCrashRecord(record, size_t(length));
    (void)!::write(STDERR_FILENO, record, size_t(length));

    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace kxservice
