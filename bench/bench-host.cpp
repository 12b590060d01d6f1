// The native-messaging host: messages per second through the host program (built beside this
// benchmark, driven through its pipes) for "initialize" and for a CAdES-BES signature of a 100 KB
// document on a SoftHSM2 token, and the peak memory of an enveloping XAdES-BES signature of a
// 40 MB document per document byte (kept at 6 at most: the message, the request, the decoded
// document and the reply are each held once, one after another).
//
// Whole processes side by side, in alternating rounds, medians: the host started for one
// message and ended (an attached CAdES-BES of 32 MiB against `openssl cms -sign -binary
// -nodetach`, an enveloped XAdES-BES of 20 MB against `xmlsec1 --sign`), each with its peak
// resident size. With TOLVANE_OTHER_HOST naming another build of the host, that host runs in
// the same rounds too (a before/after comparison).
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
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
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

    // The host's resident high-water mark so far, in kB (its own process since it started).
    long peakKilobytes() const
    {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0)
                return std::atol(line.c_str() + 6);
        }
        return -1;
    }

private:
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

struct ProcessRun {
    double seconds = 0;
    long peakKilobytes = 0;
    bool succeeded = false;
};

// One host process from its start to its end: one message, its reply, then end of input.
ProcessRun runHostOnce(const std::string &program, const std::string &home, const std::string &framed)
{
    ProcessRun run;
    const auto started = std::chrono::steady_clock::now();
    {
        HostPipe host(home, program);
        const std::string reply = host.ask(framed);
        run.peakKilobytes = host.peakKilobytes();
        run.succeeded = responseCode(reply) == "0";
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return run;
}

ProcessRun runToolOnce(const std::vector<std::string> &command)
{
    ProcessRun run;
    const auto started = std::chrono::steady_clock::now();
    run.succeeded = tolvane::bench::runProgramMeasured(command, &run.peakKilobytes) == 0;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Contender {
    std::string label;
    std::function<ProcessRun()> run;
    std::vector<double> seconds;
    std::vector<double> peaks; // kB
};

// Rounds of one run of each contender in turn; the first contender is ours, the last the peer.
void compareProcesses(benchmark::State &state, const char *title, std::vector<Contender> contenders,
                      double inputBytes, int rounds)
{
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (Contender &contender : contenders) {
                const ProcessRun run = contender.run();
                if (!run.succeeded) {
                    state.SkipWithError((contender.label + " failed").c_str());
                    return;
                }
                contender.seconds.push_back(run.seconds);
                contender.peaks.push_back(static_cast<double>(run.peakKilobytes));
            }
        }
    }
    const double peer = median(contenders.back().seconds);
    std::printf("\n%s, %d alternating rounds, medians:\n", title, rounds);
    std::printf("  %-34s %10s %10s %12s %10s\n", "", "time s", "x peer", "peak MiB", "x input");
    for (const Contender &contender : contenders) {
        const double seconds = median(contender.seconds), peak = median(contender.peaks);
        std::printf("  %-34s %10.3f %10.2f %12.1f %10.2f\n", contender.label.c_str(), seconds, seconds / peer,
                    peak / 1024.0, peak * 1024.0 / inputBytes);
    }
    std::fflush(stdout);
    const Contender &ours = contenders.front();
    state.counters["time_x_peer"] = median(ours.seconds) / peer;
    state.counters["peak_x_input"] = median(ours.peaks) * 1024.0 / inputBytes;
}

// This host, the other build when given, and the reference tool, in that order.
std::vector<Contender> contenders(const std::string &home, const std::string &framed, const std::string &peerLabel,
                                  const std::vector<std::string> &peerCommand)
{
    std::vector<Contender> list;
    list.push_back({"host (this build)", [=] { return runHostOnce(hostProgram(), home, framed); }, {}, {}});
    if (const char *other = std::getenv("TOLVANE_OTHER_HOST"); other && *other) {
        const std::string program = other;
        list.push_back({"host (TOLVANE_OTHER_HOST)", [=] { return runHostOnce(program, home, framed); }, {}, {}});
    }
    list.push_back({peerLabel, [=] { return runToolOnce(peerCommand); }, {}, {}});
    return list;
}

constexpr int PROCESS_ROUNDS = 5;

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
    const std::vector<std::string> openssl = {
        "openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256", "-in", token.file("cades-32.bin"),
        "-signer", token.certificatePath, "-inkey", token.keyPath, "-outform", "DER", "-out", token.file("cades-32.p7s")};
    compareProcesses(state, "Attached CAdES-BES of 32 MiB, whole processes",
                     contenders(token.hsm->directory(), framed, "openssl cms -sign -binary -nodetach", openssl),
                     static_cast<double>(size), PROCESS_ROUNDS);
}
BENCHMARK(BM_HostCadesAttached32MiBAgainstOpensslCms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HostXadesEnveloped20MBAgainstXmlsec(benchmark::State &state)
{
    tolvane::bench::SignerToken &token = signerToken();
    std::string framed;
    qint64 size = 0;
    {
        const QByteArray document = tolvane::bench::invoiceDocument(20LL * 1000 * 1000);
        size = document.size();
        tolvane::bench::writeFile(token.file("xades-20.xml"), tolvane::bench::xmlsecEnvelopedTemplate(document));
        QJsonObject request = tokenRequest(token, "signXaDES_BES_Enveloped", document);
        request.insert("signatureNodeXPath", "/*");
        framed = frame(taskMessage(request));
    }
    const std::vector<std::string> xmlsec = {"xmlsec1", "--sign", "--privkey-pem",
                                             token.keyPath + "," + token.certificatePath, "--output",
                                             token.file("xades-20-xmlsec.xml"), token.file("xades-20.xml")};
    compareProcesses(state, "Enveloped XAdES-BES of 20 MB, whole processes",
                     contenders(token.hsm->directory(), framed, "xmlsec1 --sign", xmlsec), static_cast<double>(size),
                     PROCESS_ROUNDS);
}
BENCHMARK(BM_HostXadesEnveloped20MBAgainstXmlsec)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
