// The signing service as a page uses it, started with a private home, against nginx serving the
// same bytes over TLS in the same run, and against the library's own call:
// - short replies: "GET /?callback=cb&parameters=" (the 12 reply: HTTP, TLS and JSONP, no
//   command) at 1, 8 and 32 keep-alive clients (wrk, 5 s a row);
// - "initialize" at 1 and 8 clients, full replies only (a busy reply, code 72, is no answer);
// - the service's own overhead per signing request: its p50 for a 1 KiB CAdES-BES on a SoftHSM2
//   token minus the p50 of the library's in-process call for the same request.
// Each row runs three times, ours and the reference alternating, and the medians are printed.
// With "short" it measures only the short reply ("initialize", one client) on kept connections
// (wrk, one thread, one connection) and on a new TLS connection each request (openssl s_time
// -new), this tree's service, the other builds' services given and nginx alternating in each
// round, with the service's CPU per request, its minor page faults per new connection and the
// owner lookup of a new connection:
//
//   bench-service short [rounds] [other service program...]
//
// The service binds 127.0.0.1:16357: it runs one row at a time under the port's lock file, so
// that the test suites that use the port wait a row at most. Not part of the test command.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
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
using tolvane::bench::ownerLookupMicroseconds;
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

// Runs `work` against a service of its own, started and ended under the port's lock: this tree's,
// or the program given (another build's).
template <typename Work>
auto withService(Work work, const std::string &program = std::string())
{
    PortLock lock;
    ServiceProcess service(std::string(), {},
                           program.empty() ? std::vector<std::string>()
                                           : std::vector<std::string>{"/bin/sh", "-c", "exec " + shellQuote(program)});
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

// Requests per second on a new TLS connection each (openssl s_time -new -www), for about that many
// seconds timed here (s_time tells whole seconds only); each reply at least `replyBytes` long.
double newConnectionsPerSecond(quint16 port, const std::string &page, int seconds, std::size_t replyBytes)
{
    std::string output;
    const auto started = std::chrono::steady_clock::now();
    runCommand("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                   std::to_string(seconds) + " -www " + shellQuote(page) + " 2>&1",
               &output);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto match = QRegularExpression("(\\d+) connections in \\d+ real seconds, (\\d+) bytes read per connection")
                           .match(QString::fromStdString(output));
    if (!match.hasMatch() || match.captured(2).toULongLong() < replyBytes)
        throw std::runtime_error("openssl s_time gave no full replies: " + output);
    return match.captured(1).toDouble() / elapsed;
}

// The fields of the process's /proc stat line, from the third (its state) on.
std::vector<std::string> statFields(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream line(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string field; line >> field;)
        fields.push_back(field);
    return fields;
}

// The stat line's field of that number (counted from one, as proc(5) does).
double statField(const std::vector<std::string> &fields, std::size_t number)
{
    return number >= 3 && number - 3 < fields.size() ? std::stod(fields[number - 3]) : 0;
}

// User and system CPU seconds of the process so far, its ended threads included.
double cpuSeconds(pid_t pid)
{
    const std::vector<std::string> fields = statFields(pid);
    return (statField(fields, 14) + statField(fields, 15)) / double(::sysconf(_SC_CLK_TCK));
}

// Minor page faults of the process so far, its ended threads included: a count, firm under load
// where times are not.
double minorFaults(pid_t pid)
{
    return statField(statFields(pid), 10);
}

std::string loadAverage()
{
    std::ifstream load("/proc/loadavg");
    std::string one, five, fifteen;
    load >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One round's figures of one server: kept connections (wrk) and new ones (s_time).
struct ShortReplyRound {
    double keptPerSecond = 0;
    double keptP50 = 0;
    double keptCpuMicroseconds = 0; // the service's CPU per request; 0 for nginx
    double newPerSecond = 0;
    double newCpuMicroseconds = 0;
    double newMinorFaults = 0; // the service's per request; 0 for nginx
};

constexpr int ShortSeconds = 5;

ShortReplyRound serviceShortRound(const std::string &program, const std::string &url, const std::string &page,
                                  std::size_t replyBytes)
{
    return withService(
        [&](const ServiceProcess &service) {
            ShortReplyRound round;
            double cpu = cpuSeconds(service.pid());
            const WrkLoad kept = runWrk(url, 1, ShortSeconds, "\"responseCode\":\"72\"");
            round.keptPerSecond = kept.fullRepliesPerSecond;
            round.keptP50 = kept.p50;
            round.keptCpuMicroseconds = (cpuSeconds(service.pid()) - cpu) * 1e6 / (kept.requestsPerSecond * ShortSeconds);
            cpu = cpuSeconds(service.pid());
            const double faults = minorFaults(service.pid());
            const auto started = std::chrono::steady_clock::now();
            round.newPerSecond = newConnectionsPerSecond(SERVICE_PORT, page, ShortSeconds, replyBytes);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            round.newCpuMicroseconds = (cpuSeconds(service.pid()) - cpu) * 1e6 / (round.newPerSecond * seconds);
            round.newMinorFaults = (minorFaults(service.pid()) - faults) / (round.newPerSecond * seconds);
            return round;
        },
        program);
}

ShortReplyRound nginxShortRound(quint16 port, std::size_t replyBytes)
{
    ShortReplyRound round;
    const WrkLoad kept = runWrk("https://127.0.0.1:" + std::to_string(port) + "/", 1, ShortSeconds);
    round.keptPerSecond = kept.requestsPerSecond;
    round.keptP50 = kept.p50;
    round.newPerSecond = newConnectionsPerSecond(port, "/", ShortSeconds, replyBytes);
    return round;
}

ShortReplyRound medianRound(const std::vector<ShortReplyRound> &rounds)
{
    const auto of = [&](double ShortReplyRound::*field) {
        std::vector<double> values;
        for (const ShortReplyRound &round : rounds)
            values.push_back(round.*field);
        return median(values);
    };
    return {of(&ShortReplyRound::keptPerSecond), of(&ShortReplyRound::keptP50),
            of(&ShortReplyRound::keptCpuMicroseconds), of(&ShortReplyRound::newPerSecond),
            of(&ShortReplyRound::newCpuMicroseconds), of(&ShortReplyRound::newMinorFaults)};
}

// The short reply of this tree's service and of the other programs, nginx serving the same bytes as
// the reference; every server once a round, the order turning from round to round.
int shortReplies(int rounds, const std::vector<std::string> &others, const std::string &nginxFolder)
{
    const std::string url = jsonpUrl("cb", QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx"}});
    const std::string page = url.substr(url.find('/', std::string("https://").size()));
    std::string body;
    withService([&](const ServiceProcess &service) { return curlService(service, shellQuote(url), &body); });
    runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
               shellQuote(nginxFolder + "/key.pem") + " -out " + shellQuote(nginxFolder + "/cert.pem") + " 2>/dev/null");
    tolvane::bench::NginxTls nginx(nginxFolder + "/site", readFile(nginxFolder + "/cert.pem"),
                                   readFile(nginxFolder + "/key.pem"), QByteArray::fromStdString(body));

    std::vector<std::string> servers{std::string()};
    servers.insert(servers.end(), others.begin(), others.end());
    servers.push_back("nginx");
    std::vector<std::vector<ShortReplyRound>> figures(servers.size());
    const std::string loadBefore = loadAverage();
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < servers.size(); ++turn) {
            const std::size_t at = (turn + std::size_t(round)) % servers.size();
            figures[at].push_back(servers[at] == "nginx" ? nginxShortRound(nginx.port(), body.size())
                                                         : serviceShortRound(servers[at], url, page, body.size()));
        }
    }
    std::printf("short reply: JSONP initialize (%zu bytes), one client over TLS; medians of %d rounds, the servers "
                "alternating; %d s a row; load %s before, %s after\n",
                body.size(), rounds, ShortSeconds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("%-60s %10s %8s %8s %9s %10s %8s %9s %10s\n", "server", "kept req/s", "p50 ms", "÷nginx",
                "CPU us/req", "new req/s", "÷nginx", "CPU us/req", "faults/req");
    const ShortReplyRound reference = medianRound(figures.back());
    std::vector<ShortReplyRound> medians;
    for (std::size_t at = 0; at < servers.size(); ++at) {
        medians.push_back(medianRound(figures[at]));
        const ShortReplyRound &m = medians.back();
        std::printf("%-60s %10.0f %8.3f %8.3f %9.0f %10.0f %8.3f %9.0f %10.2f\n",
                    servers[at].empty() ? "this tree" : servers[at].c_str(), m.keptPerSecond, m.keptP50,
                    m.keptPerSecond / reference.keptPerSecond, m.keptCpuMicroseconds, m.newPerSecond,
                    m.newPerSecond / reference.newPerSecond, m.newCpuMicroseconds, m.newMinorFaults);
    }
    const double lookup = ownerLookupMicroseconds(2000);
    std::printf("owner lookup per new connection (sock_diag, 2000 connections): %.1f us\n", lookup);
    for (std::size_t at = 1; at + 1 < servers.size(); ++at) {
        const double gap = 1e6 / medians[0].newPerSecond - 1e6 / medians[at].newPerSecond;
        std::printf("this tree ÷ %s: kept %.2f, new %.2f; new-connection time per request %+.0f us, of which the "
                    "owner lookup %.0f%%\n",
                    servers[at].c_str(), medians[0].keptPerSecond / medians[at].keptPerSecond,
                    medians[0].newPerSecond / medians[at].newPerSecond, gap, gap > 0 ? 100 * lookup / gap : 0.0);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "short") {
        TempDir nginxDir;
        return shortReplies(argc > 2 ? std::max(1, std::atoi(argv[2])) : 6,
                            std::vector<std::string>(argv + std::min(argc, 3), argv + argc), nginxDir.path());
    }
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
