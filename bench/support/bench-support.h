#pragma once

// Shared by the benchmarks: running reference tools and measuring their peak memory, the
// closing comparison of our benchmark with a reference tool's, and a SoftHSM2 signer token.

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QByteArray>
#include <QtGlobal>

#include "bench-documents.h"

namespace tolvane::bench {

constexpr qint64 MEGABYTE = 1024 * 1024;

// As in the programs: every record of the library written to the log file; toolkit messages dropped.
void quietLibrary(const std::string &logPath);

// Throws std::runtime_error when the file cannot be written whole.
void writeFile(const std::string &path, const QByteArray &data);

// The document with an empty enveloped XML-DSig template for xmlsec1 as the root's last child.
QByteArray xmlsecEnvelopedTemplate(const QByteArray &document);

// Runs a program found on PATH, its output discarded. Its exit status; -1 when it could not be
// started or did not exit.
int runProgram(const std::vector<std::string> &arguments);

// This program's own path; empty when it cannot be read.
std::string selfPath();

// Runs this program with the arguments; true when it succeeds and its output starts with two numbers.
bool selfNumbers(const std::vector<std::string> &arguments, long *first, long *second);

// As runProgram, and the program's own peak resident size in kB. A child of this process would
// start with this process's high-water mark as its own, so a small launcher process runs it.
int runProgramMeasured(const std::vector<std::string> &arguments, long *peakKilobytes);

// One whole process: the time from its start to its end, its own peak resident size and its
// processor time (user and system).
struct ProcessMeasure {
    double seconds = 0;
    long peakKilobytes = 0;
    double cpuSeconds = 0;
};
// As runProgramMeasured, the program's standard input read from the file `input`; its exit status.
int runProgramMeasured(const std::vector<std::string> &arguments, const std::string &input, ProcessMeasure *measure);

// The floor of the host's work on a signing message (support/read-once.cpp), run with the message
// as its standard input: read, decoded, its data hashed and encoded, each once.
std::vector<std::string> readOnceCommand();

// The body of a reference tool's benchmark: the command once per iteration, `bytes` per
// iteration for the rate; the run stops with the error `failure` when the command fails.
void benchmarkProgram(benchmark::State &state, const std::vector<std::string> &command, qint64 bytes,
                      const char *failure);

// A "kB" field of /proc/self/status ("VmRSS", "VmHWM"); -1 when absent.
long statusKilobytes(const char *field);

// Keeps the real time and the rate of every repetition, by "function/args" (the function name
// alone for the rate), for the closing comparison, which takes their medians.
class TimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;
    // -1 when the benchmark did not run.
    double medianMilliseconds(const std::string &name) const;
    double medianRate(const std::string &function, const char *counter) const;

private:
    std::map<std::string, std::vector<double>> milliseconds_;
    std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
};

// The median of the values; 0 for none.
double median(std::vector<double> values);

// The command line with, unless it says otherwise, five repetitions of every benchmark run in
// random interleaving (ours and the reference alternate), for benchmark::Initialize.
std::vector<char *> withAlternatingRepetitions(int argc, char **argv);

// Our benchmark against the reference tool's, for each input size in MB (the benchmark argument).
struct Comparison {
    std::string ours;            // benchmark function name
    std::string oursLabel;       // e.g. "CAdES-BES on SoftHSM2"
    std::string reference;       // benchmark function name
    std::string referenceLabel;  // e.g. "openssl cms -sign"
    std::string referenceTool;   // e.g. "openssl"
    std::string input;           // what the size is of, e.g. "the data"
    std::vector<int> megabytes;
    // The reference tool's command for one size.
    std::function<std::vector<std::string>(int megabytes)> referenceCommand;
    // Given to the peak child after the size.
    std::vector<std::string> peakChildArguments;
};

// What this program was started with as the peak child of runAndCompare:
// `<program> --peak-child <megabytes> <peakChildArguments...>`.
struct PeakChild {
    int megabytes = 0;
    std::vector<std::string> arguments;
};
bool isPeakChild(int argc, char **argv, PeakChild *child);

// In the peak child, after its warm-up: the resident size, then `work` (which makes the input
// and processes it once; its input size in bytes, or -1 on failure), then the high-water mark,
// written for the parent. The exit status of the child.
int reportPeak(const std::function<qint64()> &work);

// Runs the benchmarks given on the command line after `prepare` (which says what to compare),
// then prints the times of ours against the reference's, and for each size that ran the peak
// memory that one run of ours adds in a fresh process of this program (the peak child) against
// the reference tool's whole-process peak.
int runAndCompare(int argc, char **argv, const std::function<Comparison()> &prepare);

} // namespace tolvane::bench
