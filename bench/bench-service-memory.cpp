// The signing service's memory under large requests, started with a private home: a CAdES-BES
// request of a 7 MB JSON (5 MiB of data) sent as a multipart form, once and forty at once (one is
// admitted, the others find a command running), on a SoftHSM2 token; then a 7.2 MB JSON array
// (no command) in 20, 50 and 100 forms whose bodies are complete at the same moment, of which one
// at a time is decoded: the peak holds the bodies in flight and one decode, however many arrive.
// Peak resident memory of the service process (VmHWM, reset through /proc/PID/clear_refs before
// each row), its resident memory at rest before, and 30 s after the forty. Not part of the test
// command.
//
// With --xades-post [ROUNDS]: an enveloped XAdES-BES of a 5.4 MB XML document sent to the service
// as a multipart POST, against the same request through the host program (its time from the
// message to the reply), each started fresh and warmed with a small signature first, in
// alternating rounds (6 by default), medians; beside the times, the processor times of both, the
// firmer figure on a loaded machine, and their minor page faults. For the service also the time
// its reply takes to come once its first byte came (the write phase) and its peak resident memory
// for the POST. TOLVANE_OTHER_BUILDS (build trees, separated by ':') adds the service and the host
// of those builds to the same rounds, each tree going first in turn.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service-process.h"
#include "signer-token.h"
#include "softhsm-requests.h"

using namespace tolvane::test;

namespace {

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS").
long statusKiB(pid_t pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the service's status");
    const QByteArray key = QByteArray(field) + ":";
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    }
    throw std::runtime_error(std::string("no ") + field + " in the service's status");
}

void resetPeak(pid_t pid)
{
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        throw std::runtime_error("cannot reset the service's peak resident memory (clear_refs)");
}

// Sends the form `count` times at once with curl; the response codes the replies carry, counted.
std::map<std::string, int> sendAtOnce(const ServiceProcess &service, const TempDir &dir, int count)
{
    std::string script;
    for (int i = 0; i < count; ++i)
        script += "curl -sS --max-time 300 --cacert " + shellQuote(serviceRootCertificate(service)) +
                  " -F callback=cb -F " + shellQuote("parameters=<" + dir.file("parameters")) + " -o " +
                  shellQuote(dir.file("reply-" + std::to_string(i))) + " https://127.0.0.1:16357/ &\n";
    runCommand(script + "wait");
    std::map<std::string, int> codes;
    for (int i = 0; i < count; ++i) {
        const QByteArray reply = readFile(dir.file("reply-" + std::to_string(i)));
        const int at = reply.indexOf("\"responseCode\"");
        const int from = reply.indexOf('"', reply.indexOf(':', at) + 1) + 1;
        ++codes[at < 0 ? std::string("none") : reply.mid(from, reply.indexOf('"', from) - from).toStdString()];
    }
    return codes;
}

// Sends the form, "parameters" read from that file, `count` times so that all bodies are complete
// at the same moment (decode-burst.py); the response codes the replies carry, counted.
std::map<std::string, int> sendCompletingTogether(const ServiceProcess &service, const std::string &file, int count)
{
    std::string output;
    runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/service/decode-burst.py")) + " --port " +
                   std::to_string(SERVICE_PORT) + " --cafile " + shellQuote(serviceRootCertificate(service)) +
                   " --parameters " + shellQuote(file) + " --clients " + std::to_string(count),
               &output);
    const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    if (result.isEmpty() || !result.value("error").toString().isEmpty())
        throw std::runtime_error("decode-burst.py: " + output);
    std::map<std::string, int> codes;
    const QJsonObject counted = result.value("codes").toObject();
    for (auto it = counted.begin(); it != counted.end(); ++it)
        codes[it.key().toStdString()] = it.value().toInt();
    return codes;
}

std::string describe(const std::map<std::string, int> &codes)
{
    std::string text;
    for (const auto &[code, count] : codes)
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " + code;
    return text;
}

// ---- The XAdES POST against the host -----------------------------------------------------

const int XADES_DOCUMENT_BYTES = 5400000;

// A service and a host of one build tree; the launcher runs another tree's service in place of
// this tree's.
struct Tree {
    std::string label;
    std::vector<std::string> serviceLauncher;
    std::string host;
};

std::vector<Tree> treesToCompare()
{
    std::vector<Tree> trees{{"this build", {}, binaryPath("browser-host/tolvane-bes-macosx")}};
    const QByteArray others = qgetenv("TOLVANE_OTHER_BUILDS");
    for (const QByteArray &tree : others.split(':')) {
        if (tree.isEmpty())
            continue;
        const std::string root = tree.toStdString();
        trees.push_back({root,
                         {"/bin/sh", "-c", "exec " + shellQuote(root + "/service/tolvane-service-macosx"), "sh"},
                         root + "/browser-host/tolvane-bes-macosx"});
    }
    return trees;
}

// An XML document of about that many bytes: invoice lines.
QByteArray xmlDocument(int bytes)
{
    QByteArray document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice xmlns=\"urn:bench:invoice\">\n";
    for (int line = 0; document.size() < bytes - 128; ++line)
        document += "  <Line id=\"" + QByteArray::number(line) + "\"><Item>Article " + QByteArray::number(line % 977) +
                    "</Item><Quantity>" + QByteArray::number(line % 13 + 1) + "</Quantity><Amount>" +
                    QByteArray::number((line % 10007) / 100.0, 'f', 2) + "</Amount></Line>\n";
    return document + "</Invoice>\n";
}

QJsonObject xadesRequest(const tolvane::bench::SignerToken &token, const QByteArray &document)
{
    return softHsmSigningRequest(*token.hsm, token.slot, "signXaDES_BES_Enveloped", document, "job-post",
                                 {{"signatureNodeXPath", "/*"}, {"nodeToSignXPath", ""}});
}

// The fields of /proc/PID/stat after the command name, which is in parentheses: the first is
// field 3 (the state).
QList<QByteArray> statFields(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

// Fields 14 and 15: user and system time.
double cpuSeconds(pid_t pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

// Field 10: the minor page faults, each a first touch of a fresh page (zeroed by the kernel).
double minorFaults(pid_t pid)
{
    return statFields(pid).value(7).toDouble();
}

// Whether a reply's text carries response code 0 (written with or without a blank).
bool answeredZero(const QByteArray &reply)
{
    return reply.contains("\"responseCode\":\"0\"") || reply.contains("\"responseCode\": \"0\"");
}

struct PostFigures {
    double seconds = 0;
    double writeSeconds = 0;
    double cpuSeconds = 0;
    double faults = 0;
    double peakMiB = 0;
};

// The form POST over TLS as a page sends it; the time to the whole reply and from the first byte
// of the command's reply (the chunk after "cb(") to its end. Throws unless the reply is code 0.
PostFigures postForm(const ServiceProcess &service, const QByteArray &parameters)
{
    const QByteArray boundary = "----bench7MA4YWxkTrZu0gW";
    const QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"callback\"\r\n\r\ncb\r\n--" +
                            boundary + "\r\nContent-Disposition: form-data; name=\"parameters\"\r\n\r\n" + parameters +
                            "\r\n--" + boundary + "--\r\n";
    const QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:16357\r\nContent-Type: multipart/form-data; boundary=" +
                               boundary + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    QSslSocket socket;
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(serviceRootCertificate(service))));
    socket.setSslConfiguration(configuration);

    const pid_t pid = service.pid();
    resetPeak(pid);
    const double cpuBefore = cpuSeconds(pid);
    const double faultsBefore = minorFaults(pid);
    QElapsedTimer clock;
    clock.start();
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), SERVICE_PORT);
    if (!socket.waitForEncrypted(30000))
        throw std::runtime_error("no TLS with the service: " + socket.errorString().toStdString());
    socket.write(request);
    QByteArray received;
    qint64 replyStarted = -1;
    int commandChunk = -1;
    while (!received.endsWith("\r\n0\r\n\r\n")) {
        if (!socket.waitForReadyRead(300000))
            throw std::runtime_error("the service's reply ended early: " + socket.errorString().toStdString());
        received += socket.readAll();
        if (commandChunk < 0 && received.contains("cb(\r\n"))
            commandChunk = received.indexOf("cb(\r\n") + 5;
        if (replyStarted < 0 && commandChunk >= 0 && received.size() > commandChunk)
            replyStarted = clock.nsecsElapsed();
    }
    PostFigures figures;
    figures.seconds = clock.nsecsElapsed() / 1e9;
    figures.writeSeconds = figures.seconds - replyStarted / 1e9;
    figures.cpuSeconds = cpuSeconds(pid) - cpuBefore;
    figures.faults = minorFaults(pid) - faultsBefore;
    figures.peakMiB = statusKiB(pid, "VmHWM") / 1024.0;
    if (!answeredZero(received))
        throw std::runtime_error("the service answered " + received.mid(received.indexOf("\r\n\r\n"), 300).toStdString());
    return figures;
}

// The service of the tree, started in that home, warmed with the small request; the POST of the large one.
PostFigures throughService(const Tree &tree, const std::string &home, const QByteArray &warm, const QByteArray &large)
{
    ServiceProcess service(home, {}, tree.serviceLauncher);
    if (!service.waitUntilServing())
        throw std::runtime_error("the service of " + tree.label + " does not serve (is the port taken?)");
    postForm(service, warm);
    return postForm(service, large);
}

QByteArray hostFrame(const QJsonObject &request)
{
    const QByteArray text = "{\"task\":\"" + QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64() + "\"}";
    QByteArray framed(4, '\0');
    const quint32 length = quint32(text.size());
    std::memcpy(framed.data(), &length, 4);
    return framed + text;
}

// One message to the host and its whole reply, which must be code 0.
void askHost(QProcess &host, const QByteArray &framed)
{
    host.write(framed);
    while (host.bytesToWrite() > 0)
        if (!host.waitForBytesWritten(300000))
            throw std::runtime_error("the host stopped reading");
    QByteArray reply;
    quint32 length = 0;
    while (reply.size() < 4 || reply.size() < 4 + qint64(length)) {
        if (host.bytesAvailable() == 0 && !host.waitForReadyRead(300000))
            throw std::runtime_error("the host ended");
        reply += host.readAll();
        if (reply.size() >= 4)
            std::memcpy(&length, reply.constData(), 4);
    }
    if (!answeredZero(reply))
        throw std::runtime_error("the host answered " + reply.mid(4, 300).toStdString());
}

struct HostFigures {
    double seconds = 0;
    double cpuSeconds = 0;
    double faults = 0;
};

// The host of the tree, warmed with the small message; from the large message to its reply.
HostFigures throughHost(const Tree &tree, const std::string &home, const QByteArray &warm, const QByteArray &large)
{
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home));
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::SeparateChannels);
    host.setStandardErrorFile(QProcess::nullDevice());
    host.start(QString::fromStdString(tree.host), QStringList());
    if (!host.waitForStarted(30000))
        throw std::runtime_error("cannot start " + tree.host);
    askHost(host, warm);
    const pid_t pid = pid_t(host.processId());
    const double cpuBefore = cpuSeconds(pid);
    const double faultsBefore = minorFaults(pid);
    QElapsedTimer clock;
    clock.start();
    askHost(host, large);
    HostFigures figures;
    figures.seconds = clock.nsecsElapsed() / 1e9;
    figures.cpuSeconds = cpuSeconds(pid) - cpuBefore;
    figures.faults = minorFaults(pid) - faultsBefore;
    host.closeWriteChannel();
    host.waitForFinished(30000);
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2] / 2 + values[(values.size() - 1) / 2] / 2;
}

int xadesPost(int rounds)
{
    tolvane::bench::SignerToken token = tolvane::bench::makeSignerToken(); // before the service: SOFTHSM2_CONF
    const QByteArray document = xmlDocument(XADES_DOCUMENT_BYTES);
    const QJsonObject warmRequest = xadesRequest(token, xmlDocument(1000));
    const QJsonObject largeRequest = xadesRequest(token, document);
    const QByteArray warmForm = QJsonDocument(warmRequest).toJson(QJsonDocument::Compact).toBase64();
    const QByteArray largeForm = QJsonDocument(largeRequest).toJson(QJsonDocument::Compact).toBase64();
    const QByteArray warmFrame = hostFrame(warmRequest), largeFrame = hostFrame(largeRequest);

    const std::vector<Tree> trees = treesToCompare();
    std::vector<std::unique_ptr<TempDir>> homes;
    for (std::size_t i = 0; i < trees.size(); ++i)
        homes.push_back(std::make_unique<TempDir>());
    struct Runs {
        std::vector<double> service, write, cpu, faults, peak, host, hostCpu, hostFaults, ratio, cpuRatio;
    };
    std::vector<Runs> runs(trees.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < trees.size(); ++turn) {
            const std::size_t at = (turn + std::size_t(round)) % trees.size();
            const std::string home = homes[at]->path();
            const PostFigures post = throughService(trees[at], home, warmForm, largeForm);
            const HostFigures host = throughHost(trees[at], home, warmFrame, largeFrame);
            Runs &r = runs[at];
            r.service.push_back(post.seconds);
            r.write.push_back(post.writeSeconds);
            r.cpu.push_back(post.cpuSeconds);
            r.faults.push_back(post.faults);
            r.peak.push_back(post.peakMiB);
            r.host.push_back(host.seconds);
            r.hostCpu.push_back(host.cpuSeconds);
            r.hostFaults.push_back(host.faults);
            r.ratio.push_back(post.seconds / host.seconds);
            r.cpuRatio.push_back(post.cpuSeconds / host.cpuSeconds);
            std::fprintf(stderr,
                         "round %d, %s: service %.3f s (write %.3f s, cpu %.3f s, %.0f faults), host %.3f s (cpu %.3f s, "
                         "%.0f faults)\n",
                         round + 1, trees[at].label.c_str(), post.seconds, post.writeSeconds, post.cpuSeconds,
                         post.faults, host.seconds, host.cpuSeconds, host.faults);
        }
    }
    std::printf("signXaDES_BES_Enveloped of a %.1f MB document, service POST (%.1f MB form field) against the host; "
                "%d alternating rounds, medians\n",
                document.size() / 1e6, largeForm.size() / 1e6, rounds);
    std::printf("  %-32s %9s %8s %7s %7s %9s %7s %7s %7s %13s %9s\n", "", "service s", "write s", "cpu s", "faults",
                "peak MiB", "host s", "cpu s", "faults", "service/host", "cpu s/s");
    for (std::size_t i = 0; i < trees.size(); ++i)
        std::printf("  %-32s %9.3f %8.3f %7.3f %7.0f %9.1f %7.3f %7.3f %7.0f %13.2f %9.2f\n", trees[i].label.c_str(),
                    median(runs[i].service), median(runs[i].write), median(runs[i].cpu), median(runs[i].faults),
                    median(runs[i].peak), median(runs[i].host), median(runs[i].hostCpu), median(runs[i].hostFaults),
                    median(runs[i].ratio), median(runs[i].cpuRatio));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--xades-post") {
        // Caught, so that the services started are ended on the way out.
        try {
            return xadesPost(argc > 2 ? std::max(1, std::atoi(argv[2])) : 6);
        } catch (const std::exception &failure) {
            std::fprintf(stderr, "%s\n", failure.what());
            return 1;
        }
    }
    tolvane::bench::SignerToken token = tolvane::bench::makeSignerToken(); // before the service: SOFTHSM2_CONF
    ServiceProcess service;
    if (!service.waitUntilServing())
        throw std::runtime_error("the service does not serve on 127.0.0.1:16357 (is the port taken?)");

    TempDir dir;
    QByteArray data(5 * 1024 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 7919) >> 3);
    const QJsonObject request =
        softHsmSigningRequest(*token.hsm, token.slot, "signCAdES_BES", data, "job-memory", {{"isAttached", true}});
    const QByteArray json = QJsonDocument(request).toJson(QJsonDocument::Compact);
    writeFile(dir.file("parameters"), json.toBase64());

    const pid_t pid = service.pid();
    const long atRest = statusKiB(pid, "VmRSS");
    std::printf("signCAdES_BES, %.1f MB JSON (%.1f MB as Base64) in a multipart form; service resident memory, MiB\n",
                json.size() / 1e6, json.toBase64().size() / 1e6);
    std::printf("  at rest before:                %8.1f\n", atRest / 1024.0);

    resetPeak(pid);
    const std::map<std::string, int> one = sendAtOnce(service, dir, 1);
    std::printf("  peak, one request:             %8.1f   (%s)\n", statusKiB(pid, "VmHWM") / 1024.0,
                describe(one).c_str());
    std::fflush(stdout);

    resetPeak(pid);
    const auto started = std::chrono::steady_clock::now();
    const std::map<std::string, int> forty = sendAtOnce(service, dir, 40);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("  peak, forty at once:           %8.1f   (%s; %.1f s)\n", statusKiB(pid, "VmHWM") / 1024.0,
                describe(forty).c_str(), seconds);
    std::printf("  right after the forty:         %8.1f\n", statusKiB(pid, "VmRSS") / 1024.0);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::printf("  30 s after the forty:          %8.1f\n", statusKiB(pid, "VmRSS") / 1024.0);

    // Short strings: an element costs Qt's document far more than its few bytes of text.
    QByteArray array = "[";
    for (int i = 0; array.size() < 7200000 - 16; ++i)
        array += (i ? ",\"" : "\"") + QByteArray::number(i % 100000) + "\"";
    array += "]";
    writeFile(dir.file("array"), array.toBase64());
    std::printf("a %.1f MB JSON array (%.1f MB as Base64) in a multipart form; service resident memory, MiB\n",
                array.size() / 1e6, array.toBase64().size() / 1e6);
    for (const int count : {1, 20, 50, 100}) {
        resetPeak(pid);
        const std::map<std::string, int> codes = sendCompletingTogether(service, dir.file("array"), count);
        std::printf("  peak, %3d at once:             %8.1f   (%s)\n", count, statusKiB(pid, "VmHWM") / 1024.0,
                    describe(codes).c_str());
        std::fflush(stdout);
    }
    return 0;
}
