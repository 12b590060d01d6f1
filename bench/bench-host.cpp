// The native-messaging host: messages per second through the host program (built beside this
// benchmark, driven through its pipes) for "initialize" and for a CAdES-BES signature of a 100 KB
// document on a SoftHSM2 token, and the peak memory of an enveloping XAdES-BES signature of a
// 40 MB document per document byte (kept at 6 at most: the message, the request, the decoded
// document and the reply are each held once, one after another).
//
// Whole processes side by side, in alternating rounds (10, or TOLVANE_HOST_ROUNDS), medians:
// the host started for one message and ended (an attached CAdES-BES of 32 MiB against `openssl
// cms -sign -binary -nodetach`, an enveloped XAdES-BES of a 20 MB UBL invoice, pretty-printed,
// compact or with mixed content, against `xmlsec1 --sign` with the same key), and the floor
// beside them: a program that does the host's least work on the message, each step once (read
// it, decode its two Base64 layers, hash the data, write the data's Base64). Each is measured alike, from its start to its end with its input file as its standard
// input and its output discarded, with its processor time and peak resident size; for the host
// also, in a run through pipes, the time from the message to its reply and the minor page faults
// and processor time meanwhile. With TOLVANE_OTHER_HOST naming other builds of the
// host (separated by ':'), those hosts run in the same rounds too, taking turns at going first,
// and the time in the host is compared round by round (bench/compare-host.py runs these rows so).
//
// A 40 MB document makes a 71 MB message (the document's Base64 inside the request, the request's
// Base64 in "task"), above the 64 MiB a browser sends and the host reads; the peak is therefore
// taken around the host's message function (the same unwrapping, dispatch and signature, without
// the pipe), in a fresh process: this program run with --xades-peak. Its figure counts the
// message text the host would hold, the unwrapped request, the signature and the reply.
// A serial number of 7,000,000 digits is answered in the time its reading takes.
// The token benchmarks need the host built with -DTOLVANE_TEST_SMARTCARD_CONFIG=ON.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bench-support.h"
#include "kxsigner-chrome.h"
#include "signer-token.h"
#include "softhsm-fixture.h"
#include "velk-logging.h"
#include "velk-smartcard.h"

extern char **environ;

namespace {

constexpr int CADES_DOCUMENT_BYTES = 100 * 1024;
constexpr long long XADES_DOCUMENT_BYTES = 40LL * 1000 * 1000;

std::string hostProgram()
{
    const std::string self = tolvane::bench::selfPath();
    return self.substr(0, self.rfind('/')) + "/../browser-host/tolvane-bes-macosx";
}

std::string frame(const std::string &text)
{
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return bytes + text;
}

std::string taskMessage(const QJsonObject &request)
{
    return "{\"task\":\"" + QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64().toStdString() + "\"}";
}

long long statusBytes(const std::string &key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0)
            return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
    return -1;
}

// The host program with its standard input and output as pipes, its log in a folder of its own.
class HostPipe {
public:
    explicit HostPipe(const std::string &home, std::string program = hostProgram())
    {
        int toHost[2], fromHost[2];
        if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> environment;
        for (char **entry = environ; *entry; ++entry) {
            if (std::strncmp(*entry, "HOME=", 5) != 0)
                environment.emplace_back(*entry);
        }
        environment.push_back("HOME=" + home);
        std::vector<char *> envp;
        for (std::string &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        char *argv[] = {program.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toHost[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromHost[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(toHost[0]);
        ::close(fromHost[1]);
        input_ = toHost[1];
        output_ = fromHost[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start " + program);
    }

    ~HostPipe()
    {
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
    }

    // One request, one reply: the host answers before it reads the next message.
    std::string ask(const std::string &framed)
    {
        for (std::size_t written = 0; written < framed.size();) {
            const ssize_t count = ::write(input_, framed.data() + written, framed.size() - written);
            if (count < 0 && errno != EINTR)
                throw std::runtime_error("the host stopped reading");
            written += count > 0 ? static_cast<std::size_t>(count) : 0;
        }
        std::string header = readExactly(4);
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i)
            length = (length << 8) | static_cast<unsigned char>(header[i]);
        return readExactly(length);
    }

    // The host's minor page faults so far, all its threads together.
    long minorFaults() const { return std::atol(statField(10).c_str()); }

    // The host's processor time so far (user and system), all its threads together.
    double cpuSeconds() const
    {
        return double(std::atoll(statField(14).c_str()) + std::atoll(statField(15).c_str())) /
               double(::sysconf(_SC_CLK_TCK));
    }

    // Returns once the host's main thread has been found asleep with nothing else changed (its
    // faults and its processor time) three looks in a row, 2 ms apart: its start-up is over and
    // it waits for a message. The time of the first of those looks (or of the last, after 30 s).
    std::chrono::steady_clock::time_point waitUntilIdle() const
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::string last;
        auto quietSince = Clock::now();
        for (int quiet = 0; quiet < 3 && Clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const std::string now = statField(3) + " " + statField(10) + " " + statField(14) + " " + statField(15);
            if (now[0] != 'S' || now != last) {
                quiet = 0;
                quietSince = Clock::now();
            } else {
                ++quiet;
            }
            last = now;
        }
        return quietSince;
    }

    // Returns once the host's main thread waits in read() on the pipe it was given as its
    // standard input (wherever it moved it: its first read, the message not yet sent), looked for
    // without a pause; the time it was seen so.
    std::chrono::steady_clock::time_point waitUntilReading() const
    {
        struct stat pipe = {};
        ::fstat(input_, &pipe);
        const std::string ours = "pipe:[" + std::to_string(pipe.st_ino) + "]";
        const std::string folder = "/proc/" + std::to_string(pid_);
        for (;;) {
            std::ifstream syscall(folder + "/syscall");
            std::string number, descriptor;
            // read(2) is system call 0 on this machine; its first argument the descriptor.
            if (syscall >> number >> descriptor && number == "0") {
                char target[64] = {};
                const std::string link = folder + "/fd/" + std::to_string(std::stol(descriptor, nullptr, 16));
                if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && ours == target)
                    return std::chrono::steady_clock::now();
            }
            if (::kill(pid_, 0) != 0)
                throw std::runtime_error("the program ended before its first read");
        }
    }

    // The processor time of the main thread so far, in seconds (the scheduler's own count, finer
    // than the clock ticks of cpuSeconds()).
    double mainThreadCpuSeconds() const
    {
        std::ifstream schedstat("/proc/" + std::to_string(pid_) + "/schedstat");
        double nanoseconds = 0;
        schedstat >> nanoseconds;
        return nanoseconds / 1e9;
    }

    // The shared objects the process has mapped, by path.
    std::set<std::string> mappedLibraries() const
    {
        std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
        std::set<std::string> libraries;
        for (std::string line; std::getline(maps, line);) {
            const std::size_t path = line.find('/');
            if (path != std::string::npos && line.find(".so", path) != std::string::npos)
                libraries.insert(line.substr(path));
        }
        return libraries;
    }

private:
    // A field of /proc/<pid>/stat counted from 1 (3 the state, 10 the minor faults, 14 and 15
    // the processor time), or empty.
    std::string statField(int field) const
    {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name, field 2, is in parentheses and may hold blanks.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos)
            return std::string();
        std::istringstream rest(text.substr(close + 1));
        std::string value;
        for (int at = 3; at <= field && rest >> value; ++at) {
        }
        return value;
    }

    std::string readExactly(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t done = 0; done < size;) {
            const ssize_t count = ::read(output_, bytes.data() + done, size - done);
            if (count == 0 || (count < 0 && errno != EINTR))
                throw std::runtime_error("the host ended");
            done += count > 0 ? static_cast<std::size_t>(count) : 0;
        }
        return bytes;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

std::string responseCode(const std::string &reply)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply))
        .array()
        .at(0)
        .toObject()
        .value("responseCode")
        .toString()
        .toStdString();
}

tolvane::bench::SignerToken &signerToken()
{
    static tolvane::bench::SignerToken token = tolvane::bench::makeSignerToken();
    return token;
}

QJsonObject tokenRequest(const tolvane::bench::SignerToken &token, const char *action, const QByteArray &document)
{
    return QJsonObject{{"action", action},
                       {"transactionUUID", "bench"},
                       {"library", "softhsm2"},
                       {"slotId", QString::number(token.slot)},
                       {"pincode", "1234"},
                       {"certSerialNumber", QString::fromStdString(token.serial)},
                       {"signingTime", "05/03/2024 10:00:00"},
                       {"addSigningTime", true},
                       {"dataBase64", QString::fromLatin1(document.toBase64())}};
}

void runThroughHost(benchmark::State &state, const std::string &framed, const std::string &home)
{
    HostPipe host(home);
    const std::string first = host.ask(framed);
    if (responseCode(first) != "0") {
        state.SkipWithError(("the host answered " + first.substr(0, 200)).c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(host.ask(framed));
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_HostInitialize(benchmark::State &state)
{
    tolvane::test::TempDir home;
    runThroughHost(state, frame(taskMessage(QJsonObject{{"action", "initialize"}, {"transactionUUID", "bench"}})),
                   home.path());
}
BENCHMARK(BM_HostInitialize)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The host's start to its first read (the message not yet sent) against the floor's, which
// starts the same way and loads only the library's text code and OpenSSL: rounds in turn, the
// medians of the time and the processor time, and the shared objects each has mapped by then.
void BM_HostStartToFirstRead(benchmark::State &state)
{
    tolvane::test::TempDir home;
    struct Start {
        std::string label;
        std::string program;
        std::vector<double> seconds, cpuSeconds;
        std::set<std::string> libraries;
    };
    std::vector<Start> starts = {{"host", hostProgram(), {}, {}, {}},
                                 {"floor (read-once)", tolvane::bench::readOnceCommand().front(), {}, {}, {}}};
    for (auto _ : state) {
        for (Start &start : starts) {
            const auto began = std::chrono::steady_clock::now();
            HostPipe process(home.path(), start.program);
            const auto reading = process.waitUntilReading();
            start.seconds.push_back(std::chrono::duration<double>(reading - began).count());
            start.cpuSeconds.push_back(process.mainThreadCpuSeconds());
            start.libraries = process.mappedLibraries();
        }
    }
    for (const Start &start : starts) {
        long long bytes = 0;
        for (const std::string &library : start.libraries) {
            struct stat file = {};
            if (::stat(library.c_str(), &file) == 0)
                bytes += file.st_size;
        }
        const double seconds = tolvane::bench::median(start.seconds);
        const double cpuSeconds = tolvane::bench::median(start.cpuSeconds);
        std::printf("%s: start to its first read %.1f ms (main thread's processor time %.1f ms), medians of %zu; "
                    "%zu shared objects mapped, %.1f MiB of files\n",
                    start.label.c_str(), seconds * 1e3, cpuSeconds * 1e3, start.seconds.size(), start.libraries.size(),
                    double(bytes) / (1024.0 * 1024.0));
        if (&start == &starts.front()) {
            for (const std::string &library : start.libraries)
                std::printf("  %s\n", library.c_str());
        }
        const std::string prefix = &start == &starts.front() ? "host_" : "floor_";
        state.counters[prefix + "start_ms"] = seconds * 1e3;
        state.counters[prefix + "start_cpu_ms"] = cpuSeconds * 1e3;
        state.counters[prefix + "shared_objects"] = double(start.libraries.size());
    }
    std::fflush(stdout);
}
BENCHMARK(BM_HostStartToFirstRead)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostCadesSignature100KB(benchmark::State &state)
{
    tolvane::bench::SignerToken &t = signerToken();
    const QByteArray document(CADES_DOCUMENT_BYTES, 'c');
    runThroughHost(state, frame(taskMessage(tokenRequest(t, "signCAdES_BES", document))), t.hsm->directory());
    state.SetBytesProcessed(state.iterations() * CADES_DOCUMENT_BYTES);
}
BENCHMARK(BM_HostCadesSignature100KB)->Unit(benchmark::kMillisecond)->UseRealTime();

// This program in --xades-peak mode: a fresh process, so that the peak is this signature's alone.
void BM_HostXadesEnvelopingPeakMemory40MB(benchmark::State &state)
{
    tolvane::bench::SignerToken &t = signerToken();
    for (auto _ : state) {
        const std::string command =
            "'" + tolvane::bench::selfPath() + "' --xades-peak " + std::to_string(t.slot) + " " + t.serial + " 1234 " +
            std::to_string(XADES_DOCUMENT_BYTES) + " '" + t.hsm->directory() + "'";
        FILE *child = ::popen(command.c_str(), "r");
        char line[256] = {0};
        const bool read = child && std::fgets(line, sizeof line, child);
        const int status = child ? ::pclose(child) : -1;
        long long before = 0, peak = 0;
        if (!read || status != 0 || std::sscanf(line, "%lld %lld", &before, &peak) != 2) {
            state.SkipWithError((std::string("the measuring process failed: ") + line).c_str());
            return;
        }
        state.counters["peak_bytes_per_document_byte"] =
            static_cast<double>(peak - before) / static_cast<double>(XADES_DOCUMENT_BYTES);
        state.counters["peak_MiB"] = static_cast<double>(peak - before) / (1024.0 * 1024.0);
        std::printf("host, enveloping XAdES of %lld MB: peak %.1f MB = %.2f x the document\n",
                    XADES_DOCUMENT_BYTES / 1000000, static_cast<double>(peak - before) / 1e6,
                    static_cast<double>(peak - before) / static_cast<double>(XADES_DOCUMENT_BYTES));
    }
}
BENCHMARK(BM_HostXadesEnvelopingPeakMemory40MB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Whole processes side by side ----------------------------------------------------------

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct ProcessRun {
    // The whole process, measured alike for every contender: started with its input file as its
    // standard input and its output discarded, from its start to its end.
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKilobytes = 0;
    // The host's, in a run of its own through pipes: the message's first byte written to the
    // reply's last read, its processor time and minor faults meanwhile.
    double messageSeconds = 0;
    double messageCpuSeconds = 0;
    long minorFaults = 0;
    bool succeeded = false;
};

ProcessRun measuredWhole(const std::vector<std::string> &command, const std::string &input)
{
    ProcessRun run;
    tolvane::bench::ProcessMeasure measure;
    run.succeeded = tolvane::bench::runProgramMeasured(command, input, &measure) == 0;
    run.seconds = measure.seconds;
    run.cpuSeconds = measure.cpuSeconds;
    run.peakKilobytes = measure.peakKilobytes;
    return run;
}

// One host for one message, twice: as a whole process reading the message from its file, as
// the tools read theirs, and through pipes, the message sent once the host has started and sits
// waiting for it, so that the time and the faults in the host are the message's alone.
ProcessRun runHostOnce(const std::string &program, const std::string &home, const std::string &framed,
                       const std::string &messageFile)
{
    ProcessRun run = measuredWhole({"env", "HOME=" + home, program}, messageFile);
    auto host = std::make_unique<HostPipe>(home, program);
    host->waitUntilIdle();
    const long faultsBefore = host->minorFaults();
    const double cpuBefore = host->cpuSeconds();
    const auto sent = Clock::now();
    const std::string reply = host->ask(framed);
    run.messageSeconds = secondsSince(sent);
    run.messageCpuSeconds = host->cpuSeconds() - cpuBefore;
    run.minorFaults = host->minorFaults() - faultsBefore;
    host.reset();
    run.succeeded = run.succeeded && responseCode(reply) == "0";
    return run;
}

using tolvane::bench::median;

struct Contender {
    std::string label;
    bool isHost;
    std::function<ProcessRun()> run;
    std::vector<ProcessRun> runs; // one a round
    // The reference tool run a second time each round, beside its first run (an A/A row): how
    // far the tool moves from itself.
    bool again = false;
};

// The medians of one contender's runs, by what is read of each.
double medianOf(const Contender &contender, double (*field)(const ProcessRun &))
{
    std::vector<double> values;
    for (const ProcessRun &run : contender.runs)
        values.push_back(field(run));
    return median(values);
}

// The median of the round-by-round ratios of one field, ours over the other's.
double pairedRatio(const Contender &ours, const Contender &other, double (*field)(const ProcessRun &))
{
    std::vector<double> ratios;
    for (std::size_t round = 0; round < ours.runs.size() && round < other.runs.size(); ++round)
        ratios.push_back(field(ours.runs[round]) / field(other.runs[round]));
    return median(ratios);
}

double wholeSeconds(const ProcessRun &run) { return run.seconds; }
double wholeCpuSeconds(const ProcessRun &run) { return run.cpuSeconds; }
double messageSeconds(const ProcessRun &run) { return run.messageSeconds; }
double messageCpuSeconds(const ProcessRun &run) { return run.messageCpuSeconds; }
double peakKilobytes(const ProcessRun &run) { return double(run.peakKilobytes); }
double minorFaults(const ProcessRun &run) { return double(run.minorFaults); }

// Rounds of one run of each contender; the hosts (ours first, then the other builds when
// given) take turns at going first, the reference tool and the floor come last. Prints the
// medians, each whole process over the tool's and over the floor's, and in each other build's
// line the paired ratios of ours to it: the time in the host, the processor time and the faults.
void compareProcesses(benchmark::State &state, const std::string &title, std::vector<Contender> contenders,
                      double inputBytes, int rounds)
{
    const std::size_t hosts = std::size_t(
        std::count_if(contenders.begin(), contenders.end(), [](const Contender &c) { return c.isHost; }));
    Contender *const again = contenders[hosts + 1].again ? &contenders[hosts + 1] : nullptr;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::vector<Contender *> order;
            for (std::size_t at = 0; at < hosts; ++at)
                order.push_back(&contenders[(at + std::size_t(round)) % hosts]);
            // The tool's two runs take turns at going first.
            order.push_back(&contenders[hosts]);
            if (again)
                order.insert(order.end() - (round % 2), again);
            order.push_back(&contenders.back());
            for (Contender *contender : order) {
                const ProcessRun run = contender->run();
                if (!run.succeeded) {
                    state.SkipWithError((contender->label + " failed").c_str());
                    return;
                }
                contender->runs.push_back(run);
            }
        }
    }
    const Contender &ours = contenders.front();
    const Contender &peer = contenders[hosts];
    const double peerSeconds = medianOf(peer, wholeSeconds);
    const double floorSeconds = medianOf(contenders.back(), wholeSeconds);
    std::printf("\n%s, %d alternating rounds, medians (x input: peak over %.1f MB; in another build's line, "
                "ours over it; every whole process reads its input file as its standard input):\n",
                title.c_str(), rounds, inputBytes / 1e6);
    std::printf("  %-34s %10s %7s %7s %7s %8s %7s %7s %7s %9s %8s %9s %8s\n", "", "in host s", "paired", "cpu s",
                "paired", "whole s", "cpu s", "x peer", "x floor", "peak MiB", "x input", "faults", "x other");
    for (const Contender &contender : contenders) {
        const double peak = medianOf(contender, peakKilobytes);
        char inHost[32] = "-", paired[32] = "-", cpu[32] = "-", cpuPaired[32] = "-", faults[32] = "-",
             faultRatio[32] = "-";
        if (contender.isHost) {
            std::snprintf(inHost, sizeof inHost, "%.3f", medianOf(contender, messageSeconds));
            std::snprintf(cpu, sizeof cpu, "%.2f", medianOf(contender, messageCpuSeconds));
            std::snprintf(faults, sizeof faults, "%.0f", medianOf(contender, minorFaults));
        }
        if (contender.isHost && &contender != &ours) {
            std::snprintf(paired, sizeof paired, "%.2f", pairedRatio(ours, contender, messageSeconds));
            std::snprintf(cpuPaired, sizeof cpuPaired, "%.2f", pairedRatio(ours, contender, messageCpuSeconds));
            std::snprintf(faultRatio, sizeof faultRatio, "%.2f",
                          medianOf(ours, minorFaults) / medianOf(contender, minorFaults));
        }
        std::printf("  %-34s %10s %7s %7s %7s %8.3f %7.2f %7.2f %7.2f %9.1f %8.2f %9s %8s\n",
                    contender.label.c_str(), inHost, paired, cpu, cpuPaired, medianOf(contender, wholeSeconds),
                    medianOf(contender, wholeCpuSeconds), medianOf(contender, wholeSeconds) / peerSeconds,
                    medianOf(contender, wholeSeconds) / floorSeconds, peak / 1024.0, peak * 1024.0 / inputBytes,
                    faults, faultRatio);
    }
    state.counters["peer_x_floor"] = peerSeconds / floorSeconds;
    if (again) {
        std::vector<double> ratios;
        for (std::size_t round = 0; round < peer.runs.size() && round < again->runs.size(); ++round)
            ratios.push_back(again->runs[round].seconds / peer.runs[round].seconds);
        std::sort(ratios.begin(), ratios.end());
        std::printf("  %s against itself (A/A), round by round: median %.2f, from %.2f to %.2f\n", peer.label.c_str(),
                    median(ratios), ratios.front(), ratios.back());
        state.counters["peer_a_a_x"] = median(ratios);
        state.counters["peer_a_a_lowest_x"] = ratios.front();
        state.counters["peer_a_a_highest_x"] = ratios.back();
    }
    std::fflush(stdout);
    // The counters of host n (0 ours, then the other builds in their order): "host<n>_...".
    for (std::size_t at = 0; at < hosts; ++at) {
        const Contender &host = contenders[at];
        const std::string prefix = "host" + std::to_string(at) + "_";
        state.counters[prefix + "in_host_s"] = medianOf(host, messageSeconds);
        state.counters[prefix + "cpu_s"] = medianOf(host, messageCpuSeconds);
        state.counters[prefix + "whole_x_peer"] = medianOf(host, wholeSeconds) / peerSeconds;
        state.counters[prefix + "whole_x_floor"] = medianOf(host, wholeSeconds) / floorSeconds;
        state.counters[prefix + "whole_cpu_s"] = medianOf(host, wholeCpuSeconds);
        state.counters[prefix + "peak_x_input"] = medianOf(host, peakKilobytes) * 1024.0 / inputBytes;
        state.counters[prefix + "minor_faults"] = medianOf(host, minorFaults);
        if (at > 0) {
            state.counters[prefix + "ours_paired_x"] = pairedRatio(ours, host, messageSeconds);
            state.counters[prefix + "ours_cpu_paired_x"] = pairedRatio(ours, host, messageCpuSeconds);
        }
    }
}

// This host, the other builds when given, the reference tool and the floor, in that order. The
// message is written to `messageFile`.
std::vector<Contender> contenders(const std::string &home, const std::string &framed, const std::string &messageFile,
                                  const std::string &peerLabel, const std::vector<std::string> &peerCommand,
                                  const std::string &peerInput = "/dev/null", bool peerTwice = false)
{
    tolvane::bench::writeFile(messageFile, QByteArray::fromStdString(framed));
    std::vector<Contender> list;
    list.push_back({"host (this build)", true,
                    [=] { return runHostOnce(hostProgram(), home, framed, messageFile); }, {}});
    // TOLVANE_OTHER_HOST: one program, or several separated by ':'.
    if (const char *others = std::getenv("TOLVANE_OTHER_HOST"); others && *others) {
        std::stringstream names(others);
        std::string program;
        int number = 0;
        while (std::getline(names, program, ':')) {
            if (program.empty())
                continue;
            list.push_back({"host (other build " + std::to_string(++number) + ")", true,
                            [=] { return runHostOnce(program, home, framed, messageFile); }, {}});
        }
    }
    list.push_back({peerLabel, false, [=] { return measuredWhole(peerCommand, peerInput); }, {}});
    if (peerTwice)
        list.push_back(
            {"the same, again (A/A)", false, [=] { return measuredWhole(peerCommand, peerInput); }, {}, true});
    list.push_back({"floor (read, decode, hash, encode)", false,
                    [=] { return measuredWhole(tolvane::bench::readOnceCommand(), messageFile); }, {}});
    return list;
}

// TOLVANE_HOST_ROUNDS when it holds a positive number, else 10.
int processRounds()
{
    const char *rounds = std::getenv("TOLVANE_HOST_ROUNDS");
    const int value = rounds ? std::atoi(rounds) : 0;
    return value > 0 ? value : 10;
}

QByteArray randomBytes(qint64 size)
{
    QByteArray data(int(size), Qt::Uninitialized);
    uint32_t state = 2463534242u;
    for (char &byte : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state);
    }
    return data;
}

void BM_HostCadesAttached32MiBAgainstOpensslCms(benchmark::State &state)
{
    tolvane::bench::SignerToken &token = signerToken();
    const qint64 size = 32 * tolvane::bench::MEGABYTE;
    std::string framed;
    {
        const QByteArray data = randomBytes(size);
        tolvane::bench::writeFile(token.file("cades-32.bin"), data);
        QJsonObject request = tokenRequest(token, "signCAdES_BES", data);
        request.insert("isAttached", true);
        framed = frame(taskMessage(request));
    }
    // Fed as the host is: its input on its standard input, from a file.
    const std::vector<std::string> openssl = {
        "openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256",
        "-signer", token.certificatePath, "-inkey", token.keyPath, "-outform", "DER", "-out", token.file("cades-32.p7s")};
    compareProcesses(state, "Attached CAdES-BES of 32 MiB, whole processes",
                     contenders(token.hsm->directory(), framed, token.file("cades-32.msg"),
                                "openssl cms -sign -binary -nodetach", openssl, token.file("cades-32.bin"), true),
                     static_cast<double>(size), processRounds());
}
BENCHMARK(BM_HostCadesAttached32MiBAgainstOpensslCms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HostXadesEnveloped20MBAgainstXmlsec(benchmark::State &state, tolvane::bench::InvoiceLayout layout,
                                            const char *name)
{
    tolvane::bench::SignerToken &token = signerToken();
    const std::string input = token.file(std::string("xades-20-") + name + ".xml");
    std::string framed;
    qint64 size = 0;
    {
        const QByteArray document = tolvane::bench::ublInvoice(20LL * 1000 * 1000, layout);
        size = document.size();
        tolvane::bench::writeFile(input, tolvane::bench::xmlsecEnvelopedTemplate(document));
        QJsonObject request = tokenRequest(token, "signXaDES_BES_Enveloped", document);
        request.insert("signatureNodeXPath", "/*");
        framed = frame(taskMessage(request));
    }
    const std::vector<std::string> xmlsec = {"xmlsec1", "--sign", "--privkey-pem",
                                             token.keyPath + "," + token.certificatePath, "--output",
                                             token.file("xades-20-xmlsec.xml"), input};
    compareProcesses(state, std::string("Enveloped XAdES-BES of a 20 MB UBL invoice, ") + name + ", whole processes",
                     contenders(token.hsm->directory(), framed, token.file(std::string("xades-20-") + name + ".msg"),
                                "xmlsec1 --sign", xmlsec),
                     static_cast<double>(size),
                     processRounds());
}
BENCHMARK_CAPTURE(BM_HostXadesEnveloped20MBAgainstXmlsec, pretty, tolvane::bench::InvoiceLayout::PrettyPrinted,
                  "pretty-printed")
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostXadesEnveloped20MBAgainstXmlsec, compact, tolvane::bench::InvoiceLayout::Compact, "compact")
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HostXadesEnveloped20MBAgainstXmlsec, mixed, tolvane::bench::InvoiceLayout::MixedContent,
                  "mixed content")
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A "certSerialNumber" of 7,000,000 digits with the token attached, answered 516 (no certificate
// has it), against the same request with a short serial no certificate has and those digits in
// a key no command reads, answered 516 too: the long serial costs no more than reading it.
void BM_HostSerialNumberOf7MillionDigits(benchmark::State &state)
{
    tolvane::bench::SignerToken &token = signerToken();
    const QString digits(7 * 1000 * 1000, QLatin1Char('7'));
    QJsonObject longSerial = tokenRequest(token, "signCAdES_BES", QByteArray(1000, 'c'));
    QJsonObject unusedKey = longSerial;
    longSerial.insert("certSerialNumber", digits);
    unusedKey.insert("certSerialNumber", "1");
    unusedKey.insert("unusedKey", digits);
    const std::string serialMessage = frame(taskMessage(longSerial));
    const std::string unusedKeyMessage = frame(taskMessage(unusedKey));
    HostPipe host(token.hsm->directory());
    std::vector<double> serialSeconds, unusedKeySeconds;
    const auto timed = [&](const std::string &message, const char *code, std::vector<double> *seconds) {
        const auto started = std::chrono::steady_clock::now();
        const std::string reply = host.ask(message);
        seconds->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        return responseCode(reply) == code;
    };
    for (auto _ : state) {
        if (!timed(serialMessage, "516", &serialSeconds) || !timed(unusedKeyMessage, "516", &unusedKeySeconds)) {
            state.SkipWithError("an unexpected answer");
            return;
        }
    }
    state.counters["serial_s"] = median(serialSeconds);
    state.counters["unused_key_s"] = median(unusedKeySeconds);
    state.counters["serial_x_unused_key"] = median(serialSeconds) / median(unusedKeySeconds);
}
BENCHMARK(BM_HostSerialNumberOf7MillionDigits)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// Prints the resident size before the message existed and the peak while it was answered.
int xadesPeak(int slot, const char *serial, const char *pin, long long size, const std::string &folder)
{
    velk::logging::configureWithPath(folder + "/bench-xades-peak.log");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    velk::smartcard::configureFromResource();
    const long long before = statusBytes("VmRSS");

    std::string message;
    {
        const QByteArray document(static_cast<int>(size), 'x');
        const QJsonObject request{{"action", "signXaDES_BES_Enveloping"},
                                  {"transactionUUID", "bench"},
                                  {"library", "softhsm2"},
                                  {"slotId", QString::number(slot)},
                                  {"pincode", pin},
                                  {"certSerialNumber", serial},
                                  {"dataBase64", QString::fromLatin1(document.toBase64())}};
        message = taskMessage(request);
    }
    // The peak from here on: what building the message needed is not the host's.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::string reply = velk::kxsigner::chrome::answerMessage(std::move(message));
    const long long peak = statusBytes("VmHWM");
    if (responseCode(reply) != "0") {
        std::printf("failed %s\n", reply.substr(0, 120).c_str());
        return 1;
    }
    std::printf("%lld %lld\n", before, peak);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 7 && std::strcmp(argv[1], "--xades-peak") == 0)
        return xadesPeak(std::atoi(argv[2]), argv[3], argv[4], std::atoll(argv[5]), argv[6]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
