// The server over TLS on loopback, driven by curl, openssl s_client and a Python ssl client.

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "httpconnectionhandler.h"
#include "httplistener.h"
#include "server-fixture.h"

using namespace tolvane::test;

namespace {

const QByteArray REPLY_413 = "HTTP/1.1 413 entity too large\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n"
                            "413 Entity too large\r\n";
const QByteArray REPLY_503 = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
const int READ_TIMEOUT = 1500;

ostrelle::HttpRequestHandler *echo(const QSettings *)
{
    return new EchoHandler;
}

QVariantMap withTls(QVariantMap settings)
{
    const QVariantMap tls = tlsSettings();
    for (auto it = tls.cbegin(); it != tls.cend(); ++it)
        settings.insert(it.key(), it.value());
    return settings;
}

int runCurl(const std::string &arguments, std::string *output)
{
    return runCommand("curl -sS --max-time 20 --cacert " + shellQuote(tlsMaterial().caFile) + " " + arguments, output);
}

std::string curl(quint16 port, const std::string &arguments)
{
    std::string output;
    const int status = runCurl(arguments, &output);
    EXPECT_EQ(status, 0) << output << " (port " << port << ")";
    return output;
}

std::string url(quint16 port, const std::string &path)
{
    return shellQuote("https://127.0.0.1:" + std::to_string(port) + path);
}

// curl until a handler serves the path: one freed a moment ago may not have seen its client go
// yet, and the pool refuses meanwhile. The last output.
std::string curlUntilServed(quint16 port, const std::string &path)
{
    std::string output;
    waitUntil(
        [&] {
            output.clear();
            return runCurl(url(port, path), &output) == 0 && output.find("path=" + path + "\n") != std::string::npos;
        },
        PatientMs);
    return output;
}

QByteArray threadOf(const QByteArray &text)
{
    const QRegularExpressionMatch match = QRegularExpression("thread=([0-9a-f]+)").match(QString::fromLatin1(text));
    return match.captured(1).toLatin1();
}

ClientResult sendTo(quint16 port, const QByteArray &data, double wait = 5)
{
    ClientOptions options;
    options.port = port;
    options.data = data;
    options.wait = wait;
    return runClient(options);
}

// The read time-outs the server recorded since the messages were last cleared: for each, how long
// after the request's time began it acted, in milliseconds.
std::vector<long long> readTimeoutsActed()
{
    static const QRegularExpression record("no whole request within [0-9]+ ms \\(([0-9]+) ms since its time began\\)");
    std::vector<long long> acted;
    for (const QString &message : qtMessages().containing("HttpConnectionHandler")) {
        const QRegularExpressionMatch match = record.match(message);
        if (match.hasMatch())
            acted.push_back(match.captured(1).toLongLong());
    }
    return acted;
}

// The one read time-out a client met acted after the read time, and at most three times it: a
// late timer fails, a loaded machine does not.
void expectOneTimelyReadTimeout(int readTimeoutMs)
{
    ASSERT_TRUE(waitUntil([] { return !readTimeoutsActed().empty(); }, PatientMs)) << qtMessages().dump().toStdString();
    const std::vector<long long> acted = readTimeoutsActed();
    ASSERT_EQ(acted.size(), 1u) << qtMessages().dump().toStdString();
    EXPECT_GE(acted[0], readTimeoutMs * 9 / 10);
    EXPECT_LE(acted[0], 3 * readTimeoutMs);
}

class TlsServer : public ::testing::Test {
protected:
    // Its read time is one a loaded machine cannot reach: the tests of the read time have servers
    // of their own.
    ServerThread server{withTls({{"readTimeout", PatientMs}}), echo};

    ClientResult send(const QByteArray &data, double wait = 5) { return sendTo(server.port(), data, wait); }
};

TEST(TlsServerKeepAlive, WithCurlAndHandlerReuse)
{
    // An idle connection is kept longer than a loaded machine may hold curl between its requests.
    ServerThread server{withTls({{"readTimeout", PatientMs}}), echo};
    qtMessages().clear();
    const quint16 port = server.port();
    const quint64 ended = ostrelle::HttpConnectionHandler::connectionsEnded();
    const std::string both = curl(port, "-v " + url(port, "/one?a=1") + " " + url(port, "/two"));
    EXPECT_NE(both.find("Re-using existing connection"), std::string::npos) << both;
    EXPECT_NE(both.find("path=/one\n"), std::string::npos);
    EXPECT_NE(both.find("param a=1\n"), std::string::npos);
    EXPECT_NE(both.find("path=/two\n"), std::string::npos);
    EXPECT_NE(both.find("< X-Content-Type-Options: nosniff"), std::string::npos);
    // A later connection goes to the same handler once it is idle: it sees the first connection
    // end in its own time (awaited, without another connection meanwhile, which would get a
    // handler of its own), and then the one connection after it is that handler's.
    const QByteArray first = threadOf(QByteArray::fromStdString(both));
    EXPECT_FALSE(first.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return ostrelle::HttpConnectionHandler::connectionsEnded() > ended; }, PatientMs));
    EXPECT_EQ(threadOf(QByteArray::fromStdString(curl(port, url(port, "/three")))), first);
    // Form fields in a POST body.
    const std::string form = curl(port, "--data 'callback=cb&parameters=e30%3D' " + url(port, "/?callback=q"));
    EXPECT_NE(form.find("method=POST\n"), std::string::npos) << form;
    EXPECT_NE(form.find("param callback=cb\n"), std::string::npos) << form;
    EXPECT_NE(form.find("param parameters=e30=\n"), std::string::npos) << form;
    EXPECT_TRUE(qtMessages().messages().isEmpty()) << qtMessages().dump().toStdString();
}

TEST_F(TlsServer, PipelinedRequestsAnsweredInOrder)
{
    const ClientResult result = send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"
                                     "GET /second HTTP/1.1\r\nHost: a\r\n\r\n"
                                     "GET /third HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(result.tls, "TLSv1.3");
    EXPECT_TRUE(result.closed);
    const QByteArray &r = result.received;
    const int first = r.indexOf("path=/first\n");
    const int second = r.indexOf("path=/second\n");
    const int third = r.indexOf("path=/third\n");
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first);
    EXPECT_GT(third, second);
    EXPECT_EQ(r.count("HTTP/1.1 200 OK\r\n"), 3);
    EXPECT_EQ(r.count("Connection: close\r\n"), 1);
    // One handler served them all.
    EXPECT_EQ(r.count("thread=" + threadOf(r) + "\n"), 3);
}

TEST(TlsServerFraming, FramingByVersionAndConnectionHeader)
{
    // A read time-out well above the client's wait: a kept-alive connection is still open when
    // the client stops, even on a loaded machine; the wait leaves a slow handshake its time.
    ServerThread server(withTls({{"readTimeout", 60000}}), echo);
    struct Case {
        const char *name;
        QByteArray request;
        bool closes;
        bool chunked;
    };
    const Case cases[] = {
        {"HTTP/1.1, several pieces", "GET /?pieces=3 HTTP/1.1\r\n\r\n", false, true},
        {"HTTP/1.1, one piece", "GET / HTTP/1.1\r\n\r\n", false, false},
        {"HTTP/1.0", "GET /?pieces=3 HTTP/1.0\r\n\r\n", true, false},
        {"Connection: ClOsE", "GET /?pieces=3 HTTP/1.1\r\nConnection: ClOsE\r\n\r\n", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ClientResult result = sendTo(server.port(), c.request, 10);
        const QByteArray &r = result.received;
        ASSERT_TRUE(r.startsWith("HTTP/1.1 200 OK\r\n")) << r.constData() << result.error.toStdString();
        EXPECT_EQ(result.closed, c.closes);
        EXPECT_EQ(r.contains("\r\nConnection: close\r\n"), c.closes);
        EXPECT_EQ(r.contains("\r\nTransfer-Encoding: chunked\r\n"), c.chunked);
        EXPECT_EQ(r.contains("\r\nContent-Length: "), !c.closes && !c.chunked);
        if (c.chunked) {
            EXPECT_TRUE(r.endsWith("\r\n0\r\n\r\n"));
        }
    }
}

TEST_F(TlsServer, OversizedRequestGetsTheExact413BeforeItsBody)
{
    // A server that would wait a minute for the body: the 413 comes long before, however slow the
    // machine, only when it is sent before the body is read.
    const int patientReadTimeout = 60000;
    ServerThread patient{withTls({{"readTimeout", patientReadTimeout}}), echo};
    for (const QByteArray &request :
         {QByteArray("POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n"),
          QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
          QByteArray("GET /" + QByteArray(17000, 'a') + " HTTP/1.1\r\n\r\n"),
          QByteArray("BROKEN\r\n\r\n")}) {
        SCOPED_TRACE(request.left(40).constData());
        const ClientResult result = sendTo(patient.port(), request, 30);
        EXPECT_EQ(result.received, REPLY_413) << result.received.constData();
        EXPECT_TRUE(result.closed);
        // Answered at once; the close follows the short drop of what the client may still send.
        EXPECT_LT(result.answered, patientReadTimeout / 1000.0);
    }
}

// A client still sending a large body when it is refused reads the whole 413, not a reset: the
// server reads on and drops the rest for a while before it closes.
TEST_F(TlsServer, RefusedClientStillSendingItsBodyReadsThe413)
{
    ClientOptions client;
    client.port = server.port();
    client.data = "POST / HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n";
    client.pad = 4000000;
    client.wait = 10;
    const ClientResult result = runClient(client);
    EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    EXPECT_EQ(result.received, REPLY_413) << result.received.constData();
    EXPECT_TRUE(result.closed);
}

// With every descriptor taken, accepting a connection fails; once descriptors are free again the
// listener accepts the connection that waited, instead of staying deaf.
TEST_F(TlsServer, ListenerAcceptsAgainAfterRunningOutOfDescriptors)
{
    qtMessages().clear();
    TempDir gate;
    ClientOptions client;
    client.port = server.port();
    client.data = "GET /after HTTP/1.1\r\nConnection: close\r\n\r\n";
    client.wait = 15;
    // Started, with its output pipe, before the descriptors run out; it connects at the word.
    client.together = gate.path();
    auto run = std::async(std::launch::async, [&client] {
        std::string output;
        runCommand(clientCommand(client) + " 2>/dev/null", &output);
        return parseClientOutput(output);
    });
    ASSERT_TRUE(waitUntil([&] { return !QDir(QString::fromStdString(gate.path())).entryList({"ready.*"}).isEmpty(); },
                          60000));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const QString &name : QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        highest = qMax(highest, name.toInt());
    rlimit low = saved;
    low.rlim_cur = rlim_t(highest + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        fillers.push_back(fd);
    // The word is a folder, made without a descriptor; the client knocks and the accept fails.
    const bool knocked =
        ::mkdir(gate.file("go").c_str(), 0700) == 0 &&
        waitUntil([] { return qtMessages().contains("HttpListener: cannot accept a connection"); }, 60000);
    for (const int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(knocked) << qtMessages().dump().toStdString();

    // Served, or told 503 through TLS when no handler could be made yet: never plain text.
    const ClientResult result = run.get();
    EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    if (result.received != REPLY_503) {
        EXPECT_TRUE(result.received.startsWith("HTTP/1.1 200 OK\r\n")) << result.received.constData();
        EXPECT_TRUE(result.received.contains("path=/after\n"));
    }
}

TEST_F(TlsServer, SilentAndSlowClientsAreCutAfterTheReadTimeout)
{
    // Cut by the server (closed) before the client's own wait ends: a slow machine only adds time
    // after the timeout, so the lower bounds are the timeout's and the upper ones the client's.
    // Each cut is the read timer's, which the server records with the time since the request's
    // time began: at most three times the read time.
    ServerThread cutting{withTls({{"readTimeout", READ_TIMEOUT}}), echo};
    ClientOptions silent;
    silent.port = cutting.port();
    silent.wait = 30;
    qtMessages().clear();
    const ClientResult afterHandshake = runClient(silent);
    EXPECT_EQ(afterHandshake.tls, "TLSv1.3");
    EXPECT_TRUE(afterHandshake.closed);
    EXPECT_TRUE(afterHandshake.received.isEmpty());
    EXPECT_GT(afterHandshake.seconds, READ_TIMEOUT / 1000.0 * 0.9);
    EXPECT_LT(afterHandshake.seconds, silent.wait);
    expectOneTimelyReadTimeout(READ_TIMEOUT);

    // No handshake at all: the handshake counts against the same timer.
    silent.tls = false;
    qtMessages().clear();
    const ClientResult plain = runClient(silent);
    EXPECT_TRUE(plain.closed);
    EXPECT_TRUE(plain.received.isEmpty());
    EXPECT_LT(plain.seconds, silent.wait);
    expectOneTimelyReadTimeout(READ_TIMEOUT);

    // Header bytes trickling in do not restart the timer. Each trickled request would take far
    // longer than the timeout to arrive whole, so a late timer still cuts it first.
    ClientOptions slow;
    slow.port = cutting.port();
    slow.data = "GET / HTTP/1.1\r\nX-Slow: " + QByteArray(200, 's') + "\r\n\r\n";
    slow.piece = 1;
    slow.pause = 0.1;
    slow.wait = 30;
    qtMessages().clear();
    const ClientResult trickle = runClient(slow);
    EXPECT_TRUE(trickle.closed || !trickle.error.isEmpty());
    EXPECT_TRUE(trickle.received.isEmpty()) << trickle.received.toHex().constData() << " after " << trickle.seconds
                                            << " s " << trickle.error.toStdString();
    EXPECT_LT(trickle.seconds, slow.wait);
    expectOneTimelyReadTimeout(READ_TIMEOUT);
    // Counted in the trickle's own pieces: one goes per pause at most, so a cut within three read
    // times leaves at most that many pieces sent, and the one on its way when the cut came.
    const auto mostPiecesSent = [](const ClientOptions &options) {
        return options.piece * (int(3 * READ_TIMEOUT / 1000.0 / options.pause) + 2);
    };
    EXPECT_LE(trickle.sent, mostPiecesSent(slow)) << "of " << slow.data.size();

    // Nor do body bytes: the request as a whole must be in within the time. Headers in one piece,
    // then body pieces, each gap well inside the time, all of them many times past it.
    const QByteArray head = "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 0000\r\n\r\n";
    QByteArray request = head;
    request.replace("0000", QByteArray::number(40 * head.size()));
    ASSERT_EQ(request.size(), head.size());
    slow.data = request + QByteArray(40 * head.size(), 'b');
    slow.piece = head.size();
    slow.pause = READ_TIMEOUT / 1000.0 * 0.4;
    qtMessages().clear();
    const ClientResult body = runClient(slow);
    EXPECT_TRUE(body.closed || !body.error.isEmpty());
    EXPECT_TRUE(body.received.isEmpty()) << body.received.constData();
    EXPECT_LT(body.seconds, slow.wait);
    expectOneTimelyReadTimeout(READ_TIMEOUT);
    EXPECT_LE(body.sent, mostPiecesSent(slow)) << "of " << slow.data.size();
}

TEST_F(TlsServer, SlowBodyWithinTheGapsIsServed)
{
    // The body comes after a gap as long as half the time-out that cuts a slow request above, on a
    // server whose own time-out a loaded machine cannot reach.
    ServerThread patient{withTls({{"readTimeout", PatientMs}}), echo};
    ClientOptions slow;
    slow.port = patient.port();
    slow.data = "POST / HTTP/1.1\r\nContent-Length: 30\r\nConnection: close\r\n\r\n" + QByteArray(30, 'x');
    slow.piece = 54;
    slow.pause = READ_TIMEOUT / 1000.0 * 0.5;
    slow.wait = PatientMs / 1000.0;
    const ClientResult result = runClient(slow);
    EXPECT_TRUE(result.received.startsWith("HTTP/1.1 200 OK\r\n")) << result.received.constData();
    EXPECT_TRUE(result.received.contains("body=30\n"));
}

TEST_F(TlsServer, OldProtocolsRefusedAndNoClientCertificateAsked)
{
    // The client side can speak TLS 1.0 here: openssl's own server accepts it.
    TempDir dir;
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const std::string controlPort = std::to_string(probe.serverPort());
    probe.close();
    const std::string pidFile = dir.file("s_server.pid");
    ASSERT_EQ(runCommand("openssl s_server -quiet -accept 127.0.0.1:" + controlPort + " -cert " +
                         shellQuote(tlsMaterial().caFile) + " -key " + shellQuote(tlsMaterial().caKeyFile) +
                         " -tls1 -cipher 'DEFAULT@SECLEVEL=0' >/dev/null 2>&1 & echo $! > " + shellQuote(pidFile)),
              0);
    const std::string pid = readFile(pidFile).trimmed().toStdString();
    std::string control;
    for (int attempt = 0; attempt < 50; ++attempt) {
        control.clear();
        runCommand("openssl s_client -connect 127.0.0.1:" + controlPort + " -tls1 -cipher 'DEFAULT@SECLEVEL=0' </dev/null",
                   &control);
        if (control.find("Protocol  : TLSv1\n") != std::string::npos)
            break;
        QThread::msleep(100);
    }
    runCommand("kill " + pid);
    EXPECT_NE(control.find("Protocol  : TLSv1\n"), std::string::npos) << control;

    const std::string target = "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                               " -CAfile " + shellQuote(tlsMaterial().caFile) +
                               " -cipher 'DEFAULT@SECLEVEL=0' -msg </dev/null";
    for (const char *version : {"-tls1", "-tls1_1"}) {
        SCOPED_TRACE(version);
        std::string output;
        EXPECT_NE(runCommand(target + " " + version, &output), 0);
        EXPECT_NE(output.find("Cipher is (NONE)"), std::string::npos) << output;
        EXPECT_NE(output.find("SSL handshake has read 0 bytes"), std::string::npos) << output;
    }
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        std::string output;
        EXPECT_EQ(runCommand(target + " " + version, &output), 0) << output;
        EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
        EXPECT_NE(output.find("No client certificate CA names sent"), std::string::npos) << output;
        EXPECT_EQ(output.find("CertificateRequest"), std::string::npos) << output;
    }
}

// TLS 1.2 with forward secrecy and AEAD only; TLS 1.3 with its three standard suites. The client
// offers one suite at a time (its configuration here allows every one of them).
TEST_F(TlsServer, OnlyForwardSecretAeadSuites)
{
    const std::string target = "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                               " -CAfile " + shellQuote(tlsMaterial().caFile) + " </dev/null ";
    const struct {
        const char *suite;
        bool accepted;
    } tls12[] = {
        {"ECDHE-RSA-AES128-GCM-SHA256", true}, {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true}, {"AES128-GCM-SHA256", false},
        {"AES256-GCM-SHA384", false},          {"AES128-SHA", false},
        {"AES256-SHA", false},                 {"AES128-SHA256", false},
        {"AES256-SHA256", false},              {"ECDHE-RSA-AES128-SHA", false},
        {"ECDHE-RSA-AES128-SHA256", false},    {"ECDHE-RSA-AES256-SHA", false},
        {"ECDHE-RSA-AES256-SHA384", false},    {"DHE-RSA-AES128-GCM-SHA256", false},
    };
    for (const auto &c : tls12) {
        SCOPED_TRACE(c.suite);
        std::string output;
        const int status =
            runCommand(target + "-tls1_2 -cipher " + shellQuote(std::string(c.suite) + "@SECLEVEL=0"), &output);
        if (c.accepted) {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("Cipher is " + std::string(c.suite) + "\n"), std::string::npos) << output;
        } else {
            EXPECT_NE(status, 0) << output;
            EXPECT_NE(output.find("Cipher is (NONE)"), std::string::npos) << output;
        }
    }
    for (const char *suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
        SCOPED_TRACE(suite);
        std::string output;
        EXPECT_EQ(runCommand(target + "-tls1_3 -ciphersuites " + suite, &output), 0) << output;
        EXPECT_NE(output.find("Cipher is " + std::string(suite) + "\n"), std::string::npos) << output;
    }
}

// Key exchange over X25519, P-256 and P-384 only, in TLS 1.2 and 1.3 alike: a client that offers
// nothing else (a finite-field group, P-521, X448) is refused. The client offers one group at a
// time; openssl names the group it agreed on.
TEST_F(TlsServer, OnlyTheThreeCurveGroups)
{
    const std::string target = "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                               " -CAfile " + shellQuote(tlsMaterial().caFile) + " </dev/null ";
    const struct {
        const char *group;
        const char *named; // as openssl reports the agreed group
        bool accepted;
    } groups[] = {
        {"X25519", "X25519", true},       {"P-256", "prime256v1", true}, {"P-384", "secp384r1", true},
        {"P-521", "secp521r1", false},    {"X448", "X448", false},       {"ffdhe2048", "ffdhe2048", false},
        {"ffdhe8192", "ffdhe8192", false},
    };
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        for (const auto &g : groups) {
            // Finite-field groups are TLS 1.3's: TLS 1.2 offers its DHE suites, refused already.
            if (std::string(version) == "-tls1_2" && std::string(g.group).rfind("ffdhe", 0) == 0)
                continue;
            SCOPED_TRACE(std::string(version) + " " + g.group);
            std::string output;
            const int status = runCommand(target + version + " -groups " + g.group, &output);
            if (g.accepted) {
                EXPECT_EQ(status, 0) << output;
                EXPECT_NE(output.find(std::string(g.named)), std::string::npos) << output;
                EXPECT_EQ(output.find("Cipher is (NONE)"), std::string::npos) << output;
            } else {
                EXPECT_NE(status, 0) << output;
                EXPECT_NE(output.find("Cipher is (NONE)"), std::string::npos) << output;
            }
        }
    }
}

// Whatever the server wrote on its TLS port: nothing, or TLS records (a handshake, an alert),
// never readable text.
void expectNothingButTls(const QByteArray &received)
{
    EXPECT_TRUE(received.isEmpty() || received.at(0) == 0x15 || received.at(0) == 0x16)
        << received.left(80).toHex().constData();
    EXPECT_FALSE(received.contains("HTTP/")) << received.left(200).constData();
}

TEST(TlsServerPool, FullPoolAnswersThe503OverTlsOnly)
{
    // The held connections must outlast both clients on a loaded machine: a read time-out that
    // cut them would free the pool.
    ServerThread server(withTls({{"maxThreads", 2}, {"readTimeout", 60000}}), echo);
    QTcpSocket held[2];
    for (QTcpSocket &socket : held) {
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(socket.waitForConnected(5000));
    }
    ClientOptions extra;
    extra.port = server.port();
    extra.wait = 10;
    // A TLS client reads the 503, however many come one after another; one that still sends its
    // request body reads it too, not a reset.
    struct Case {
        const char *name;
        QByteArray data;
        int pad;
    };
    const Case cases[] = {
        {"nothing sent", {}, 0},
        {"a request", "GET / HTTP/1.1\r\n\r\n", 0},
        {"a body still coming", "POST / HTTP/1.1\r\nContent-Length: 40000\r\n\r\n", 40000},
        {"again", "GET / HTTP/1.1\r\n\r\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        extra.data = c.data;
        extra.pad = c.pad;
        const ClientResult refused = runClient(extra);
        EXPECT_EQ(refused.received, REPLY_503) << refused.error.toStdString();
        EXPECT_TRUE(refused.closed);
        // TLS ended as TLS ends: a strict client would otherwise take the 503 for cut short.
        EXPECT_TRUE(refused.closeNotify) << refused.error.toStdString();
    }
    // A plain client is answered nothing it could read.
    extra.tls = false;
    extra.data = "GET / HTTP/1.1\r\n\r\n";
    extra.pad = 0;
    expectNothingButTls(runClient(extra).received);

    held[0].disconnectFromHost();
    held[0].waitForDisconnected(1000);
    EXPECT_NE(curlUntilServed(server.port(), "/after").find("path=/after\n"), std::string::npos);
}

// A handler thread is made only while a reserve of descriptors is free: short of it, a connection
// that needs a new handler gets the 503 (over TLS), and once descriptors are free again it is served.
TEST(TlsServerPool, NoNewHandlerWithoutADescriptorReserve)
{
    ServerThread server(withTls({{"maxThreads", 4}, {"readTimeout", 60000}}), echo);
    QTcpSocket held; // keeps the first handler busy
    held.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(held.waitForConnected(5000));
    QThread::msleep(300);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const QStringList open = QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    int highest = 0;
    for (const QString &name : open)
        highest = qMax(highest, name.toInt());
    // 24 descriptors left: room for the client's pipe and the accepted connection, not for the
    // reserve. The gaps below the highest descriptor are filled first.
    rlimit low = saved;
    low.rlim_cur = rlim_t(highest + 1 + 24);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int gap = highest + 1 - int(open.size()); gap > 0; --gap)
        fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ClientOptions client;
    client.port = server.port();
    client.wait = 5;
    const ClientResult refused = runClient(client);
    for (const int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(refused.received, REPLY_503) << refused.error.toStdString();

    EXPECT_NE(curlUntilServed(server.port(), "/after").find("path=/after\n"), std::string::npos);
}

TEST(TlsServerPool, IdleHandlersBeyondTheMinimumAllGoAtTheNextTick)
{
    qtMessages().clear();
    ServerThread server(withTls({{"cleanupInterval", 250}, {"minThreads", 1}}), echo);
    {
        // A finished handshake means a handler of its own holds each connection: a connection the
        // listener had not yet taken when the others closed would reuse a freed handler.
        QSslSocket clients[4];
        for (QSslSocket &socket : clients) {
            socket.setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
            ASSERT_TRUE(socket.waitForEncrypted(PatientMs)) << socket.errorString().toStdString();
        }
        // Busy handlers stay, however many ticks pass.
        QThread::msleep(600);
        EXPECT_TRUE(qtMessages().containing("Removed connection handler").isEmpty());
    }
    ASSERT_TRUE(waitUntil([] { return qtMessages().contains("pool size is now 1"); }, PatientMs))
        << qtMessages().dump().toStdString();
    QThread::msleep(800);
    const QStringList removed = qtMessages().containing("HttpConnectionHandlerPool: Removed connection handler");
    ASSERT_EQ(removed.size(), 3) << removed.join("\n").toStdString();
    EXPECT_TRUE(removed[0].endsWith("pool size is now 3"));
    EXPECT_TRUE(removed[1].endsWith("pool size is now 2"));
    EXPECT_TRUE(removed[2].endsWith("pool size is now 1"));
    // The pool's own record of each removal: a tick removes every idle handler it finds past the
    // minimum (the handlers see their connections end one by one, so the four may go idle on
    // either side of a tick), at most three intervals after the tick before it (else the timer
    // runs late).
    static const QRegularExpression record("at clean-up ([0-9]+), ([0-9]+) ms after the one before, ([0-9]+) idle at it,");
    std::map<unsigned long long, int> removedAt;
    std::map<unsigned long long, int> idleAt;
    for (const QString &message : removed) {
        SCOPED_TRACE(message.toStdString());
        const QRegularExpressionMatch match = record.match(message);
        ASSERT_TRUE(match.hasMatch());
        const unsigned long long tick = match.captured(1).toULongLong();
        ++removedAt[tick];
        idleAt[tick] = match.captured(3).toInt();
        EXPECT_LE(match.captured(2).toLongLong(), 3 * 250);
    }
    for (const auto &[tick, count] : removedAt)
        EXPECT_EQ(count, idleAt[tick] - 1) << "clean-up " << tick << " left idle handlers past the minimum";
}

TEST(TlsServerPool, WriterBlockedOnAClientThatStopsReadingGivesUp)
{
    qtMessages().clear();
    ServerThread server(withTls({{"maxThreads", 1}, {"readTimeout", 800}}), echo);
    ClientOptions stalled;
    stalled.port = server.port();
    stalled.data = "GET /?bulk=200000000 HTTP/1.1\r\n\r\n";
    // Stalled as long as the test waits for the server to give up: a client that read again
    // first would end the write another way.
    stalled.sleep = PatientMs / 1000.0;
    stalled.wait = stalled.sleep + 1;
    stalled.stopAfter = 1;
    auto stalledRun = std::async(std::launch::async, [stalled] { return runClient(stalled); });
    ASSERT_TRUE(
        waitUntil([] { return qtMessages().contains("HttpResponse: the client read nothing for 800 ms"); }, PatientMs))
        << qtMessages().dump().toStdString();
    // It gave up after the write time-out, by its own record at most three times it.
    static const QRegularExpression record("read nothing for 800 ms, closing the connection \\(waited ([0-9]+) ms\\)");
    const QStringList gaveUp = qtMessages().containing("HttpResponse: the client read nothing");
    ASSERT_EQ(gaveUp.size(), 1) << qtMessages().dump().toStdString();
    const QRegularExpressionMatch match = record.match(gaveUp[0]);
    ASSERT_TRUE(match.hasMatch()) << gaveUp[0].toStdString();
    EXPECT_GE(match.captured(1).toLongLong(), 800 * 9 / 10);
    EXPECT_LE(match.captured(1).toLongLong(), 3 * 800);
    // The one handler is free again while the stalled client still sleeps.
    EXPECT_NE(curlUntilServed(server.port(), "/next").find("path=/next\n"), std::string::npos);
    stalledRun.get();
}

TEST_F(TlsServer, MultipartFilesOfAbortedRequestsAreRemoved)
{
    // The memory for bodies is held by others, so that this body goes to a file.
    const DeclaredBodies holders(DeclaredBodies::allMemory());
    // The spool folder is named before this server's threads start, so none reads the environment
    // while it changes.
    TemporaryFolder folder;
    ServerThread spooling{withTls({{"readTimeout", READ_TIMEOUT}}), echo};
    const QByteArray head = "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 5000\r\n\r\n"
                            "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" +
                            QByteArray(1000, 'x');
    // The client leaves a moment after sending (first round), or waits until the server cuts it.
    for (const double hold : {READ_TIMEOUT / 1000.0 * 0.6, 0.0}) {
        SCOPED_TRACE(hold);
        ClientOptions client;
        client.port = spooling.port();
        client.data = head;
        client.wait = READ_TIMEOUT / 1000.0 + 5;
        client.hold = hold;
        auto run = std::async(std::launch::async, [client] { return runClient(client); });
        // One spool file while the body comes in, however late the server reads it.
        EXPECT_TRUE(waitUntil([&] { return folder.filesInUse() == 1; }, PatientMs));
        run.get();
        // The client went (first round) or the server cut it (second round).
        waitUntil([&] { return folder.filesInUse() == 0; }, PatientMs);
        EXPECT_EQ(folder.filesInUse(), 0);
    }
}

} // namespace

namespace {

TEST(HttpListenerSettings, HostPortAndCertificateKeys)
{
    TempDir dir;
    QSettings settings(QString::fromStdString(dir.file("listener.ini")), QSettings::IniFormat);
    EchoHandler handler;
    qtMessages().clear();
    {
        // No host: every interface, IPv6 too; no port: one the system chooses.
        ostrelle::HttpListener anywhere(&settings, &handler);
        ASSERT_TRUE(anywhere.isListening());
        EXPECT_EQ(anywhere.serverAddress(), QHostAddress(QHostAddress::Any));
        EXPECT_NE(anywhere.serverPort(), 0);

        settings.setValue("host", "127.0.0.1");
        settings.setValue("port", anywhere.serverPort());
        ostrelle::HttpListener taken(&settings, &handler);
        EXPECT_FALSE(taken.isListening());
        EXPECT_EQ(qtMessages().containing(QString("HttpListener: Cannot bind on port %1: ").arg(anywhere.serverPort())).size(),
                  1);
    }

    // Certificate files are not supported: a warning, and plain HTTP.
    qtMessages().clear();
    ServerThread plain({{"sslKeyFile", "leaf.key"}, {"sslCertFile", "leaf.pem"}}, echo);
    EXPECT_EQ(qtMessages().containing("HttpConnectionHandlerPool: SSL is not supported").size(), 1);
    std::string output;
    EXPECT_EQ(runCommand("curl -sS http://127.0.0.1:" + std::to_string(plain.port()) + "/plain", &output), 0);
    EXPECT_NE(output.find("path=/plain\n"), std::string::npos) << output;

    // Only one of the two PEM keys: no TLS and no message.
    qtMessages().clear();
    ServerThread half({{"certBA", tlsMaterial().certificatePem}}, echo);
    EXPECT_TRUE(qtMessages().containing("SSL").isEmpty());
    output.clear();
    EXPECT_EQ(runCommand("curl -sS http://127.0.0.1:" + std::to_string(half.port()) + "/half", &output), 0);
    EXPECT_NE(output.find("path=/half\n"), std::string::npos) << output;
}

} // namespace
