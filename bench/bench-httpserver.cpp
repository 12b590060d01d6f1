// The embedded HTTPS server under load, against nginx serving a static file over TLS on the same
// machine in the same run: requests per second and p50/p99 latency over TLS keep-alive for a
// small fixed response with 1, 8 and 32 clients (wrk), the handshake cost of a new connection
// (openssl s_time), a request on a new connection each time (the owner lookup of every accepted
// connection included) and that lookup alone, and the memory an idle connection handler keeps. A program of its own, not
// part of the test command.

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench-support.h"
#include "https-load.h"
#include "server-fixture.h"

using namespace tolvane::test;
using tolvane::bench::ownerLookupMicroseconds;
using tolvane::bench::runWrk;
using tolvane::bench::WrkLoad;

namespace {

const QByteArray BODY = "hello, signer\n";
const int IDLE_HANDLERS = 50;

class FixedReply : public ostrelle::HttpRequestHandler {
public:
    void service(ostrelle::HttpRequest &, ostrelle::HttpResponse &response) override
    {
        response.setHeader("Content-Type", "text/plain");
        response.write(BODY, true);
    }
};

std::string urlOf(quint16 port)
{
    return "https://127.0.0.1:" + std::to_string(port) + "/";
}

// Milliseconds per new TLS connection (full handshake each time), with a GET of the page on each
// when `page` is given.
double handshakeMilliseconds(quint16 port, const std::string &page = std::string())
{
    std::string output;
    runCommand("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time 5" +
                   (page.empty() ? std::string() : " -www " + page),
               &output);
    const auto match =
        QRegularExpression("(\\d+) connections in (\\d+) real seconds").match(QString::fromStdString(output));
    if (!match.hasMatch())
        throw std::runtime_error("openssl s_time: " + output);
    return match.captured(2).toDouble() * 1000 / match.captured(1).toDouble();
}

// Resident memory kept per idle handler: IDLE_HANDLERS clients at once, each holding its
// connection open after its reply so that each has a handler of its own; then all are idle.
double idleHandlerKiB(quint16 port)
{
    ClientOptions client;
    client.port = port;
    client.data = "GET / HTTP/1.1\r\n\r\n";
    client.sleep = 1.5;
    client.wait = 2;
    runCommand(clientCommand(client) + " >/dev/null");   // the first handler and the TLS set-up
    QThread::msleep(300);
    const long before = tolvane::bench::statusKilobytes("VmRSS");
    const int threadsBefore = threadCount();
    std::string script;
    for (int i = 0; i < IDLE_HANDLERS; ++i)
        script += clientCommand(client) + " >/dev/null & ";
    runCommand(script + "wait");
    QThread::msleep(500);
    const long after = tolvane::bench::statusKilobytes("VmRSS");
    const int handlers = threadCount() - threadsBefore;
    std::printf("memory per idle handler: %.0f KiB resident (%d handlers, %ld KiB)\n", double(after - before) / handlers,
                handlers, after - before);
    return double(after - before) / handlers;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QVariantMap settings = tlsSettings();
    settings.insert("readTimeout", 60000);
    settings.insert("minThreads", 1000);
    settings.insert("cleanupInterval", 600000);
    ServerThread server(settings, [](const QSettings *) { return new FixedReply; });
    // First, while the pool is new: each client gets a handler of its own.
    idleHandlerKiB(server.port());
    TempDir nginxDir;
    tolvane::bench::NginxTls nginx(nginxDir.path(), tlsMaterial().certificatePem, tlsMaterial().keyPem, BODY);

    std::printf("TLS keep-alive, %d-byte reply, wrk 5 s per row (ours: embedded server; nginx: static file)\n",
                int(BODY.size()));
    std::printf("%8s %12s %9s %9s %12s %9s %9s %8s\n", "clients", "ours req/s", "p50 ms", "p99 ms", "nginx req/s",
                "p50 ms", "p99 ms", "ratio");
    for (const int clients : {1, 8, 32}) {
        const WrkLoad ours = runWrk(urlOf(server.port()), clients);
        const WrkLoad reference = runWrk(urlOf(nginx.port()), clients);
        std::printf("%8d %12.0f %9.3f %9.3f %12.0f %9.3f %9.3f %8.2f\n", clients, ours.requestsPerSecond, ours.p50,
                    ours.p99, reference.requestsPerSecond, reference.p50, reference.p99,
                    ours.requestsPerSecond / reference.requestsPerSecond);
        std::fflush(stdout);
    }
    const double oursHandshake = handshakeMilliseconds(server.port());
    const double nginxHandshake = handshakeMilliseconds(nginx.port());
    std::printf("new TLS connection (openssl s_time -new): ours %.3f ms, nginx %.3f ms, ratio %.2f\n", oursHandshake,
                nginxHandshake, oursHandshake / nginxHandshake);
    const double oursRequest = handshakeMilliseconds(server.port(), "/");
    const double nginxRequest = handshakeMilliseconds(nginx.port(), "/");
    const double lookup = ownerLookupMicroseconds(2000);
    std::printf("request on a new TLS connection (openssl s_time -new -www /): ours %.3f ms, nginx %.3f ms, "
                "ratio %.2f\n",
                oursRequest, nginxRequest, oursRequest / nginxRequest);
    std::printf("owner lookup per new connection (sock_diag, 2000 connections): %.1f us; ours without it "
                "%.3f ms\n",
                lookup, oursRequest - lookup / 1000);
    return 0;
}
