/*
 * Supplies the load tests with an HTTPS reference server, a wrk run reduced to numbers, and a
 * timing of the owner lookup. An NginxTls writes its pages, certificate files and configuration
 * under one folder, and its constructor returns only once the port accepts connections, so runWrk
 * can be pointed at it straight away. runWrk reads its figures from wrk's printed text, with
 * milliseconds() bringing the latencies to one unit. ownerLookupMicroseconds stands apart and uses
 * raw loopback sockets within this process.
 */
#include "https-load.h"

#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench-support.h"
#include "test-support.h"
#include "velk-platform-socket-owner.h"

namespace tolvane::bench {

namespace {

// A value in "ms" passes through unchanged: 250 "us" gives 0.25, 1.5 "s" gives 1500. An empty
// value, as from a pattern that did not match, gives 0.
double milliseconds(const QString &value, const QString &unit)
{
    const double number = value.toDouble();
    if (unit == "us")
        return number / 1000;
    if (unit == "s")
        return number * 1000;
    return number;
}

} // namespace

quint16 freePort()
{
    // Port 0 lets the system pick an unused port; the probe's destructor closes it again on
    // return, so that nginx can bind it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

NginxTls::NginxTls(const std::string &root, const QByteArray &certificatePem, const QByteArray &keyPem,
                   const QByteArray &body)
    : port_(freePort())
{
    QDir().mkpath(QString::fromStdString(root + "/www"));
    QDir().mkpath(QString::fromStdString(root + "/logs"));
    writeFile(root + "/www/index.html", body);
    writeFile(root + "/leaf.pem", certificatePem);
    writeFile(root + "/leaf.key", keyPem);
    // The high keepalive_requests keeps nginx from closing connections after its much lower
    // default count, which would add new TLS handshakes to the measured load.
    const std::string conf = "user root;\nworker_processes auto;\npid " + root + "/nginx.pid;\nerror_log " + root +
                             "/logs/error.log;\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n"
                             " keepalive_requests 1000000;\n default_type text/plain;\n server {\n  listen 127.0.0.1:" +
                             std::to_string(port_) + " ssl;\n  ssl_certificate " + root +
                             "/leaf.pem;\n  ssl_certificate_key " + root +
                             "/leaf.key;\n  ssl_protocols TLSv1.2 TLSv1.3;\n  location / { root " + root +
                             "/www; }\n }\n}\n";
    writeFile(root + "/nginx.conf", QByteArray::fromStdString(conf));
    // With "daemon off" the master stays the direct child of process_, which the destructor relies
    // on to stop it.
    process_.start("nginx", {"-p", QString::fromStdString(root), "-c", QString::fromStdString(root + "/nginx.conf"),
                             "-g", "daemon off;"});
    if (!process_.waitForStarted(5000))
        throw std::runtime_error("nginx did not start");
    // A started process need not be listening yet, so the port is tried up to 100 times, with a 50
    // ms pause after each failed attempt.
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port_);
        if (probe.waitForConnected(100))
            return;
        QThread::msleep(50);
    }
    throw std::runtime_error("nginx does not listen");
}

NginxTls::~NginxTls()
{
    // SIGTERM to the master's own process id; it ends its workers.
    process_.terminate();
    // The master gets five seconds to shut down with its workers before it is killed.
    if (!process_.waitForFinished(5000))
        process_.kill();
}

WrkLoad runWrk(const std::string &url, int clients, int seconds, const std::string &excluding)
{
    std::string output;
    tolvane::test::TempDir scriptDir;
    std::string script;
    if (!excluding.empty()) {
        // Each wrk thread counts in its own state; done() adds them up.
        script = scriptDir.file("count.lua");
        // Each byte becomes a decimal Lua escape, "busy" turning into \98\117\115\121, so quotes,
        // backslashes and line breaks in the text cannot break the script's string literal.
        QByteArray pattern;
        for (const char c : excluding)
            pattern += "\\" + QByteArray::number(static_cast<unsigned char>(c));
        // The final true makes string.find take the text literally, not as a Lua pattern. `full`
        // has to stay a global, since thread:get reads globals of a thread's state. The duration
        // is in microseconds, hence the division by 1e6.
        writeFile(script, "threads = {}\n"
                          "function setup(thread) table.insert(threads, thread) end\n"
                          "function init(args) full = 0 end\n"
                          "function response(status, headers, body)\n"
                          "  if not string.find(body, \"" + pattern + "\", 1, true) then full = full + 1 end\n"
                          "end\n"
                          "function done(summary, latency, requests)\n"
                          "  local total = 0\n"
                          "  for _, thread in ipairs(threads) do total = total + thread:get(\"full\") end\n"
                          "  io.write(string.format(\"Full replies/sec: %.2f\\n\", total / (summary.duration / 1e6)))\n"
                          "end\n");
    }
    // wrk refuses fewer connections than threads, so the thread count follows the clients up to
    // four: 2 clients run on 2 threads, 64 on 4.
    const std::string command = "wrk --latency -d " + std::to_string(seconds) + "s -t " +
                                std::to_string(std::min(clients, 4)) + " -c " + std::to_string(clients) +
                                (script.empty() ? std::string() : " -s " + tolvane::test::shellQuote(script)) + " " +
                                tolvane::test::shellQuote(url);
    if (tolvane::test::runCommand(command, &output) != 0)
        throw std::runtime_error("wrk failed: " + output);
    const QString text = QString::fromStdString(output);
    WrkLoad load;
    load.requestsPerSecond = QRegularExpression("Requests/sec:\\s+([0-9.]+)").match(text).captured(1).toDouble();
    load.fullRepliesPerSecond =
        excluding.empty() ? load.requestsPerSecond
                          : QRegularExpression("Full replies/sec: ([0-9.]+)").match(text).captured(1).toDouble();
    for (const auto &[percent, target] : {std::pair{"50", &load.p50}, std::pair{"99", &load.p99}}) {
        // The leading \s ties the match to a whole percentage, so "99%" is not found inside a
        // figure such as "75.99%".
        const auto match = QRegularExpression(QString("\\s%1%\\s+([0-9.]+)(us|ms|s)").arg(percent)).match(text);
        *target = milliseconds(match.captured(1), match.captured(2));
    }
    // Errors do not fail the run: the last 200 characters before the "Requests/sec" line are
    // printed, and the figures are still returned.
    if (text.contains("Non-2xx") || text.contains("Socket errors"))
        std::printf("  wrk reported: %s\n", qPrintable(text.section("Requests/sec", 0, 0).right(200)));
    return load;
}

double ownerLookupMicroseconds(int connections)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed address asks for any free port; getsockname writes the chosen one back into
    // `address`, which the clients then connect to.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        throw std::runtime_error("cannot listen for the owner lookup");
    std::chrono::steady_clock::duration spent{};
    int own = 0;
    for (int i = 0; i < connections; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
        // One thread can play both ends because the kernel completes the connection in the listen
        // backlog before accept is called.
        const int accepted = ::accept(listener, nullptr, nullptr);
        // Only the lookup lies between the two clock readings; connecting, accepting and closing
        // are left out of the average.
        const auto start = std::chrono::steady_clock::now();
        own += velk::platform::connectionIsOwnUsers(accepted) ? 1 : 0;
        spent += std::chrono::steady_clock::now() - start;
        ::close(accepted);
        ::close(client);
    }
    ::close(listener);
    // Both ends belong to this process, so a single negative answer means the timing did not
    // measure successful lookups.
    if (own != connections)
        throw std::runtime_error("the owner lookup did not find this process's own connections");
    return std::chrono::duration<double, std::micro>(spent).count() / connections;
}

} // namespace tolvane::bench
