// The embedded HTTPS server under load, against nginx serving a static file over TLS on the same
// machine in the same run: requests per second and p50/p99 latency over TLS keep-alive for a
// small fixed response with 1, 8 and 32 clients (wrk), the handshake cost of a new connection
// (openssl s_time), and the memory an idle connection handler keeps. A program of its own, not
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
#include "server-fixture.h"

using namespace tolvane::test;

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

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// nginx from a folder of its own, serving the same body as a static file over TLS.
class Nginx {
public:
    explicit Nginx(const TempDir &dir) : port_(freePort())
    {
        const std::string root = dir.path();
        QDir().mkpath(QString::fromStdString(root + "/www"));
        QDir().mkpath(QString::fromStdString(root + "/logs"));
        writeFile(root + "/www/index.html", BODY);
        writeFile(root + "/leaf.pem", tlsMaterial().certificatePem);
        writeFile(root + "/leaf.key", tlsMaterial().keyPem);
        const std::string conf = "user root;\nworker_processes auto;\npid " + root + "/nginx.pid;\nerror_log " + root +
                                 "/logs/error.log;\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n"
                                 " keepalive_requests 1000000;\n default_type text/plain;\n server {\n  listen 127.0.0.1:" +
                                 std::to_string(port_) + " ssl;\n  ssl_certificate " + root +
                                 "/leaf.pem;\n  ssl_certificate_key " + root +
                                 "/leaf.key;\n  ssl_protocols TLSv1.2 TLSv1.3;\n  location / { root " + root +
                                 "/www; }\n }\n}\n";
        writeFile(root + "/nginx.conf", QByteArray::fromStdString(conf));
        process_.start("nginx", {"-p", QString::fromStdString(root), "-c", QString::fromStdString(root + "/nginx.conf"),
                                 "-g", "daemon off;"});
        if (!process_.waitForStarted(5000))
            throw std::runtime_error("nginx did not start");
        for (int i = 0; i < 100; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(100))
                return;
            QThread::msleep(50);
        }
        throw std::runtime_error("nginx does not listen");
    }
    ~Nginx()
    {
        // SIGTERM to the master's own process id; it ends its workers.
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
    }
    quint16 port() const { return port_; }

private:
    quint16 port_;
    QProcess process_;
};

struct Load {
    double requestsPerSecond = 0;
    double p50 = 0;
    double p99 = 0;
};

double milliseconds(const QString &value, const QString &unit)
{
    const double number = value.toDouble();
    if (unit == "us")
        return number / 1000;
    if (unit == "s")
        return number * 1000;
    return number;
}

Load runWrk(quint16 port, int clients)
{
    std::string output;
    const std::string command = "wrk --latency -d 5s -t " + std::to_string(std::min(clients, 4)) + " -c " +
                                std::to_string(clients) + " https://127.0.0.1:" + std::to_string(port) + "/";
    if (runCommand(command, &output) != 0)
        throw std::runtime_error("wrk failed: " + output);
    const QString text = QString::fromStdString(output);
    Load load;
    load.requestsPerSecond = QRegularExpression("Requests/sec:\\s+([0-9.]+)").match(text).captured(1).toDouble();
    for (const auto &[percent, target] : {std::pair{"50", &load.p50}, std::pair{"99", &load.p99}}) {
        const auto match = QRegularExpression(QString("\\s%1%\\s+([0-9.]+)(us|ms|s)").arg(percent)).match(text);
        *target = milliseconds(match.captured(1), match.captured(2));
    }
    if (text.contains("Non-2xx") || text.contains("Socket errors"))
        std::printf("  wrk reported: %s\n", qPrintable(text.section("Requests/sec", 0, 0).right(200)));
    return load;
}

// Milliseconds per new TLS connection (full handshake each time).
double handshakeMilliseconds(quint16 port)
{
    std::string output;
    runCommand("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time 5", &output);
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
    Nginx nginx(nginxDir);

    std::printf("TLS keep-alive, %d-byte reply, wrk 5 s per row (ours: embedded server; nginx: static file)\n",
                int(BODY.size()));
    std::printf("%8s %12s %9s %9s %12s %9s %9s %8s\n", "clients", "ours req/s", "p50 ms", "p99 ms", "nginx req/s",
                "p50 ms", "p99 ms", "ratio");
    for (const int clients : {1, 8, 32}) {
        const Load ours = runWrk(server.port(), clients);
        const Load reference = runWrk(nginx.port(), clients);
        std::printf("%8d %12.0f %9.3f %9.3f %12.0f %9.3f %9.3f %8.2f\n", clients, ours.requestsPerSecond, ours.p50,
                    ours.p99, reference.requestsPerSecond, reference.p50, reference.p99,
                    ours.requestsPerSecond / reference.requestsPerSecond);
        std::fflush(stdout);
    }
    const double oursHandshake = handshakeMilliseconds(server.port());
    const double nginxHandshake = handshakeMilliseconds(nginx.port());
    std::printf("new TLS connection (openssl s_time -new): ours %.3f ms, nginx %.3f ms, ratio %.2f\n", oursHandshake,
                nginxHandshake, oursHandshake / nginxHandshake);
    return 0;
}
