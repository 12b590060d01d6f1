// The signing service as a page uses it, started with a private home, against nginx serving the
// same bytes over TLS in the same run, and against the library's own call:
// - short replies: "GET /?callback=cb&parameters=" (the 12 reply: HTTP, TLS and JSONP, no
//   command) at 1, 8 and 32 keep-alive clients (wrk, 5 s a row);
// - "initialize" at 1 and 8 clients, full replies only (a busy reply, code 72, is no answer);
// - the service's own overhead per signing request: its p50 for a 1 KiB CAdES-BES on a SoftHSM2
//   token minus the p50 of the library's in-process call for the same request.
// Each row runs three times, ours and the reference alternating, and the medians are printed.
// The service binds 127.0.0.1:16357: it runs one row at a time under the port's lock file, so
// that the test suites that use the port wait a row at most. Not part of the test command.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "https-load.h"
#include "kxsigner-dispatch.h"
#include "service-process.h"
#include "signer-token.h"
#include "velk-smartcard.h"

using namespace tolvane::test;
using tolvane::bench::runWrk;
using tolvane::bench::WrkLoad;

namespace {

constexpr int Repetitions = 3;

// The lock that every user of port 16357 takes, held while one service runs.
class PortLock {
public:
    PortLock() : fd_(::open("/tmp/tolvane-port-16357.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
            throw std::runtime_error("cannot take the port's lock file");
    }
    ~PortLock() { ::close(fd_); }
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

private:
    int fd_;
};

// Runs `work` against a service of its own, started and ended under the port's lock.
template <typename Work>
auto withService(Work work)
{
    PortLock lock;
    ServiceProcess service;
    if (!service.waitUntilServing())
        throw std::runtime_error("the service does not serve on 127.0.0.1:16357");
    return work(service);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct LoadMedians {
    double perSecond = 0; // full replies
    double busyPerSecond = 0;
    double p50 = 0;
};

LoadMedians medians(const std::vector<WrkLoad> &loads)
{
    std::vector<double> full, busy, p50;
    for (const WrkLoad &load : loads) {
        full.push_back(load.fullRepliesPerSecond);
        busy.push_back(load.requestsPerSecond - load.fullRepliesPerSecond);
        p50.push_back(load.p50);
    }
    return {median(full), median(busy), median(p50)};
}

// The service's and nginx's runs of one row, alternating.
void compareRow(const char *what, const std::string &url, int clients, const std::string &nginxUrl,
                const std::string &busyText = std::string())
{
    std::vector<WrkLoad> ours, reference;
    for (int i = 0; i < Repetitions; ++i) {
        ours.push_back(withService([&](const ServiceProcess &) { return runWrk(url, clients, 5, busyText); }));
        reference.push_back(runWrk(nginxUrl, clients));
    }
    const LoadMedians o = medians(ours), r = medians(reference);
    std::printf("%-14s %7d %11.0f %9.0f %9.3f %12.0f %9.3f %11.2f %9.2f\n", what, clients, o.perSecond,
                o.busyPerSecond, o.p50, r.perSecond, r.p50, o.perSecond / r.perSecond, o.p50 / r.p50);
    std::fflush(stdout);
}

// p50 in milliseconds of the library's own call for the request, in this process.
double libraryCallMilliseconds(const QJsonObject &request)
{
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const std::string reply = velk::kxsigner::dispatchCommand(request, velk::kxsigner::serviceDispatchStyle());
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (reply.find("\"responseCode\": \"0\"") == std::string::npos)
            throw std::runtime_error("the library's call failed: " + reply);
    }
    return median(times);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    tolvane::bench::SignerToken token = tolvane::bench::makeSignerToken(); // before the service: SOFTHSM2_CONF
    velk::smartcard::configureFromResource(); // the drivers, as the programs read them at start

    const std::string shortReply = "https://127.0.0.1:16357/?callback=cb&parameters=";
    const std::string initialize = jsonpUrl("cb", QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx"}});
    std::string shortBody, initializeBody;
    withService([&](const ServiceProcess &service) {
        curlService(service, shellQuote(shortReply), &shortBody);
        return curlService(service, shellQuote(initialize), &initializeBody);
    });

    TempDir nginxDir;
    runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
               shellQuote(nginxDir.file("key.pem")) + " -out " + shellQuote(nginxDir.file("cert.pem")) + " 2>/dev/null");
    const QByteArray certificate = readFile(nginxDir.file("cert.pem")), key = readFile(nginxDir.file("key.pem"));
    tolvane::bench::NginxTls shortNginx(nginxDir.file("short"), certificate, key, QByteArray::fromStdString(shortBody));
    tolvane::bench::NginxTls initializeNginx(nginxDir.file("initialize"), certificate, key,
                                             QByteArray::fromStdString(initializeBody));
    const auto urlOf = [](const tolvane::bench::NginxTls &nginx) {
        return "https://127.0.0.1:" + std::to_string(nginx.port()) + "/";
    };

    std::printf("TLS keep-alive, wrk 5 s a row, medians of %d alternating runs; nginx serves the same bytes "
                "(short reply %zu bytes, initialize %zu bytes)\n",
                Repetitions, shortBody.size(), initializeBody.size());
    std::printf("%-14s %7s %11s %9s %9s %12s %9s %11s %9s\n", "", "clients", "svc full/s", "busy/s", "p50 ms",
                "nginx req/s", "p50 ms", "full ratio", "p50 ratio");
    for (const int clients : {1, 8, 32})
        compareRow("short reply", shortReply, clients, urlOf(shortNginx));
    for (const int clients : {1, 8})
        compareRow("initialize", initialize, clients, urlOf(initializeNginx), "\"responseCode\":\"72\"");

    const QByteArray data(1024, 'a');
    const QJsonObject signing{{"action", "signCAdES_BES"},
                              {"transactionUUID", "tx"},
                              {"library", "softhsm2"},
                              {"slotId", QString::number(token.slot)},
                              {"pincode", "1234"},
                              {"certSerialNumber", QString::fromStdString(token.serial)},
                              {"dataBase64", QString::fromLatin1(data.toBase64())},
                              {"isAttached", true}};
    const std::string signingUrl = jsonpUrl("cb", signing);
    std::vector<double> service_, library;
    for (int i = 0; i < Repetitions; ++i) {
        service_.push_back(withService([&](const ServiceProcess &service) {
            std::string reply;
            curlService(service, shellQuote(signingUrl), &reply);
            if (reply.find("\"responseCode\": \"0\"") == std::string::npos)
                throw std::runtime_error("the signing request failed: " + reply);
            return runWrk(signingUrl, 1, 5).p50;
        }));
        library.push_back(libraryCallMilliseconds(signing));
    }
    const double serviceP50 = median(service_), libraryP50 = median(library);
    std::printf("\nCAdES-BES of 1 KiB on SoftHSM2 (RSA 2048), one client over HTTPS keep-alive, medians of %d "
                "alternating runs:\n"
                "  service p50 %.3f ms; the library's in-process call for the same request p50 %.3f ms\n"
                "  service overhead per signing request: %.3f ms\n",
                Repetitions, serviceP50, libraryP50, serviceP50 - libraryP50);
    return 0;
}
