// The signing service's memory under large requests, started with a private home: a CAdES-BES
// request of a 7 MB JSON (5 MiB of data) sent as a multipart form, once and forty at once (one is
// admitted, the others find a command running), on a SoftHSM2 token; then a 7.2 MB JSON array
// (no command) in 20, 50 and 100 forms whose bodies are complete at the same moment, of which one
// at a time is decoded: the peak holds the bodies in flight and one decode, however many arrive.
// Peak resident memory of the service process (VmHWM, reset through /proc/PID/clear_refs before
// each row), its resident memory at rest before, and 30 s after the forty. Not part of the test
// command.

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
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
