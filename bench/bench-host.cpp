// The native-messaging host: messages per second through the host program (built beside this
// benchmark, driven through its pipes) for "initialize" and for a CAdES-BES signature of a 100 KB
// document on a SoftHSM2 token, and the peak memory of an enveloping XAdES-BES signature of a
// 40 MB document per document byte (kept at 6 at most: the message, the request, the decoded
// document and the reply are each held once, one after another).
//
// A 40 MB document makes a 71 MB message (the document's Base64 inside the request, the request's
// Base64 in "task"), above the 64 MiB a browser sends and the host reads; the peak is therefore
// taken around the host's message function (the same unwrapping, dispatch and signature, without
// the pipe), in a fresh process: this program run with --xades-peak. Its figure counts the
// message text the host would hold, the unwrapped request, the signature and the reply.
// The token benchmarks need the host built with -DTOLVANE_TEST_SMARTCARD_CONFIG=ON.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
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

#include "kxsigner-chrome.h"
#include "softhsm-fixture.h"
#include "velk-logging.h"
#include "velk-pkcs11-slots.h"
#include "velk-smartcard.h"

extern char **environ;

namespace {

const char *const TOKEN = "Tolvane Test";
constexpr int CADES_DOCUMENT_BYTES = 100 * 1024;
constexpr long long XADES_DOCUMENT_BYTES = 40LL * 1000 * 1000;

std::string selfPath()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length < 0 ? std::string() : std::string(path, static_cast<std::size_t>(length));
}

std::string hostProgram()
{
    const std::string self = selfPath();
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
    explicit HostPipe(const std::string &home)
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
        std::string program = hostProgram();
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

struct Token {
    std::unique_ptr<tolvane::test::SoftHsmFixture> hsm;
    int slot = -1;
};

Token &token()
{
    static Token token;
    if (!token.hsm) {
        token.hsm = std::make_unique<tolvane::test::SoftHsmFixture>();
        velk::logging::configureWithPath(token.hsm->directory() + "/bench.log");
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        token.hsm->createStandardTokens();
        velk::kxsigner::pkcs11::SignerContext context;
        context.library = "softhsm";
        context.driverPath = QString::fromLatin1(tolvane::test::SoftHsmFixture::modulePath());
        std::vector<velk::kxsigner::pkcs11::PKCS11Card> cards;
        velk::kxsigner::pkcs11::listAvailablePKCS11Slots(&context, &cards);
        for (const auto &card : cards) {
            if (card.tokenLabel == TOKEN)
                token.slot = card.slotId;
        }
    }
    return token;
}

QJsonObject signingRequest(const char *action, const QByteArray &document)
{
    Token &t = token();
    return QJsonObject{{"action", action},
                       {"transactionUUID", "bench"},
                       {"library", "softhsm2"},
                       {"slotId", QString::number(t.slot)},
                       {"pincode", QString::fromStdString(t.hsm->firstToken().userPin)},
                       {"certSerialNumber", QString::fromStdString(t.hsm->signerCertificate().serialDecimal)},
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
    Token &t = token();
    if (t.slot < 0) {
        state.SkipWithError("the SoftHSM2 token is not listed");
        return;
    }
    const QByteArray document(CADES_DOCUMENT_BYTES, 'c');
    runThroughHost(state, frame(taskMessage(signingRequest("signCAdES_BES", document))), t.hsm->directory());
    state.SetBytesProcessed(state.iterations() * CADES_DOCUMENT_BYTES);
}
BENCHMARK(BM_HostCadesSignature100KB)->Unit(benchmark::kMillisecond)->UseRealTime();

// This program in --xades-peak mode: a fresh process, so that the peak is this signature's alone.
void BM_HostXadesEnvelopingPeakMemory40MB(benchmark::State &state)
{
    Token &t = token();
    if (t.slot < 0) {
        state.SkipWithError("the SoftHSM2 token is not listed");
        return;
    }
    for (auto _ : state) {
        const std::string command =
            "'" + selfPath() + "' --xades-peak " + std::to_string(t.slot) + " " +
            t.hsm->signerCertificate().serialDecimal + " " + t.hsm->firstToken().userPin + " " +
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
