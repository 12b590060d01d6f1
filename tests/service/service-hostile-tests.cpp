// The built service with its real settings (16000-byte requests, 100 handlers, 60 s read
// time-out) under hostile clients: over-long request line, headers and body, odd Content-Length
// values, a cut TLS hello, plaintext on the TLS port, a full pool, bodies of very many file parts
// under a low descriptor limit and bodies sent a byte at a time; each gets a clear answer or is
// dropped, and a normal request is served after all of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "raw-client.h"
#include "service-process.h"

using namespace tolvane::test;

namespace {

const QByteArray REPLY_413 = "HTTP/1.1 413 entity too large\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n"
                            "413 Entity too large\r\n";
const QByteArray REPLY_503 = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
const int MAX_HANDLERS = 100;

class ServiceHostile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput(); }

    ClientResult send(const QByteArray &data, bool tls = true, double wait = 20)
    {
        ClientOptions options;
        options.port = SERVICE_PORT;
        options.tls = tls;
        options.caFile = serviceRootCertificate(service);
        options.data = data;
        options.wait = wait;
        return runClient(options);
    }

    void expectServing()
    {
        const QJsonArray reply =
            askService(service, QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-after"}});
        ASSERT_EQ(reply.size(), 1);
        EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0");
        EXPECT_TRUE(service.running());
    }

    // hostile-bodies.py against this service; its JSON result.
    QJsonObject hostileBodies(const std::string &arguments)
    {
        std::string output;
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/service/hostile-bodies.py")) + " " + arguments +
                       " --port " + std::to_string(SERVICE_PORT) + " --cafile " +
                       shellQuote(serviceRootCertificate(service)) + " --pid " + std::to_string(service.pid()),
                   &output);
        const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
        EXPECT_FALSE(result.isEmpty()) << output;
        EXPECT_TRUE(result.value("error").toString().isEmpty()) << output;
        return result;
    }

    ServiceProcess service;
};

} // namespace

TEST_F(ServiceHostile, OversizedAndOddRequestsGetAClearAnswer)
{
    const QByteArray longHeaders = [] {
        QByteArray headers;
        for (int i = 0; i < 20; ++i)
            headers += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(1000, 'h') + "\r\n";
        return headers;
    }();
    const struct {
        const char *what;
        QByteArray request;
        QByteArray answerStart;
    } cases[] = {
        {"request line of 17000 bytes", "GET /?callback=" + QByteArray(17000, 'c') + " HTTP/1.1\r\n\r\n", REPLY_413},
        {"20 headers of 1000 bytes", "GET / HTTP/1.1\r\n" + longHeaders + "\r\n", REPLY_413},
        {"form body beyond the limit", "POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + QByteArray(20000, 'b'),
         REPLY_413},
        {"multipart body beyond its limit",
         "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 10000001\r\n\r\n",
         REPLY_413},
        {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", REPLY_413},
        {"Content-Length beyond 64 bits", "POST / HTTP/1.1\r\nConnection: close\r\n"
                                          "Content-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"},
        {"Content-Length that is no number", "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 12abc\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"},
        {"request line that is no request", "\x01\x02\x03 garbage\r\n\r\n", REPLY_413},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ClientResult result = send(c.request);
        EXPECT_TRUE(result.closed) << result.error.toStdString();
        EXPECT_TRUE(result.received.startsWith(c.answerStart)) << result.received.left(300).toStdString();
    }
    expectServing();
}

// A TLS hello cut short (held open, or closed) and plaintext on the TLS port: the service drops
// them without answering in the clear, and serves others meanwhile and afterwards.
TEST_F(ServiceHostile, CutTlsHelloAndPlaintextOnTheTlsPort)
{
    // A handshake record that announces 512 bytes and brings 43.
    const QByteArray cutHello = QByteArray::fromHex("160301020001000200fc0303") + QByteArray(32, '\x5a');
    ClientOptions held;
    held.port = SERVICE_PORT;
    held.tls = false;
    held.data = cutHello;
    held.wait = 5;
    auto holding = std::async(std::launch::async, [held] { return runClient(held); });
    expectServing(); // while the cut hello waits
    const ClientResult heldResult = holding.get();
    EXPECT_TRUE(heldResult.received.isEmpty()) << heldResult.received.toHex().toStdString();

    const ClientResult closedEarly = send(cutHello.left(20), false, 3);
    EXPECT_TRUE(closedEarly.received.isEmpty());

    const ClientResult plaintext = send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false);
    EXPECT_TRUE(plaintext.closed) << plaintext.error.toStdString();
    EXPECT_FALSE(plaintext.received.contains("HTTP/1.1")) << plaintext.received.toStdString();
    expectServing();
}

// All handlers held by silent TLS connections: each one more reads the 503 through TLS, a plain
// client reads nothing of it (nothing but TLS is written on the port); once they go, the service
// serves again.
TEST_F(ServiceHostile, AFullPoolAnswers503AndServesAgainOnceItEmpties)
{
    std::string output;
    runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/service/full-pool.py")) + " --port " +
                   std::to_string(SERVICE_PORT) + " --cafile " + shellQuote(serviceRootCertificate(service)) +
                   " --connections " + std::to_string(MAX_HANDLERS),
               &output);
    const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    ASSERT_FALSE(result.isEmpty()) << output;
    EXPECT_TRUE(result.value("error").toString().isEmpty()) << output;
    EXPECT_EQ(result.value("handshakes").toInt(), MAX_HANDLERS);
    const QJsonArray extras = result.value("extras").toArray();
    EXPECT_EQ(extras.size(), 3) << output;
    for (const QJsonValue &extra : extras)
        EXPECT_EQ(QByteArray::fromBase64(extra.toString().toLatin1()), REPLY_503) << output;
    const QByteArray plain = QByteArray::fromBase64(result.value("plain").toString().toLatin1());
    EXPECT_TRUE(plain.isEmpty() || plain.at(0) == 0x15 || plain.at(0) == 0x16) << plain.toHex().toStdString();
    EXPECT_FALSE(plain.contains("HTTP/")) << output;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string body;
            return curlService(service, "https://127.0.0.1:16357/", &body) == 0 &&
                   body.find("Tolvane Local Service") != std::string::npos;
        },
        20000));
    expectServing();
}

// Three bodies of 140,000 empty file parts at once, under the common limit of 1,024 descriptors:
// each is refused, no descriptor is taken per part, and the service answers the normal requests
// sent meanwhile (one of them while all three bodies wait for their last bytes) and every later one.
TEST_F(ServiceHostile, BodiesOfVeryManyFilePartsUnderALowDescriptorLimit)
{
    ASSERT_EQ(runCommand("prlimit --nofile=1024: --pid " + std::to_string(service.pid())), 0);
    const QJsonObject result = hostileBodies("parts --clients 3 --parts 140000");
    const std::string shown = QJsonDocument(result).toJson().toStdString();
    const QJsonArray statuses = result.value("statuses").toArray();
    ASSERT_EQ(statuses.size(), 3) << shown;
    EXPECT_GE(result.value("normalTried").toInt(), 1) << shown;
    EXPECT_EQ(result.value("normalAnswered").toInt(), result.value("normalTried").toInt()) << shown;
    // One of them while every body was held short of its end: served beside the bodies, not after.
    EXPECT_EQ(result.value("normalTriedWhileHeld").toInt(), 1) << shown;
    EXPECT_EQ(result.value("normalAnsweredWhileHeld").toInt(), 1) << shown;
    for (const QJsonValue &status : statuses)
        EXPECT_EQ(status.toString().toStdString(), "HTTP/1.1 413 entity too large");
    // The program's own descriptors and a few per connection, nowhere near one per part.
    const int most = result.value("mostDescriptors").toInt();
    EXPECT_LT(most, 200) << most;
    std::cout << "descriptors held at most while the bodies were read: " << most << std::endl;
    for (int i = 0; i < 3; ++i)
        expectServing();
}

// A multipart body of 999 parts that are not form-data, their headers and contents full of
// terminal controls: the service says once, escaped and short, what it passed over, and still
// answers the form-data field after them.
TEST_F(ServiceHostile, PartsThatAreNotFormDataReachStandardErrorOnceAndEscaped)
{
    QByteArray controls;
    while (controls.size() < 8000)
        controls += "\x1b]0;owned\x07\x1b[2J\r\x08\x7f\x9b";
    QByteArray body;
    for (int i = 0; i < 999; ++i)
        body += "--B\r\nContent-Disposition: attachment; filename=\"" + controls + "\"\r\n\r\n" + controls.left(500) +
                "\r\n";
    const QJsonObject initialize{{"action", "initialize"}, {"transactionUUID", "tx-parts"}};
    body += "--B\r\nContent-Disposition: form-data; name=\"parameters\"\r\n\r\n" +
            QJsonDocument(initialize).toJson(QJsonDocument::Compact).toBase64() + "\r\n--B--\r\n";
    ASSERT_LT(body.size(), 10000000);
    TempDir dir;
    writeFile(dir.file("body"), body);

    const std::size_t before = service.standardOutput().size();
    std::string reply;
    ASSERT_EQ(curlService(service,
                          "-H 'Content-Type: multipart/form-data; boundary=B' --data-binary @" +
                              shellQuote(dir.file("body")) + " 'https://127.0.0.1:16357/?callback=cb'",
                          &reply),
              0);
    EXPECT_EQ(reply.substr(0, 24), "cb([{\"responseCode\": \"0\"") << reply;
    // The reply leaves after whatever the request made the service write.
    const std::string added = service.standardOutput().substr(before);
    // Shown percent-encoded: raw, it would drive the terminal that shows it.
    const std::string shown =
        QByteArray::fromStdString(added.substr(0, 4096)).toPercentEncoding(" \n\"=;:/").toStdString();
    EXPECT_LE(added.size(), 4096u) << shown;
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; };
    EXPECT_EQ(std::count_if(added.begin(), added.end(), control), 0) << shown;
}

// 100 clients that declare a 15,000-byte body and send one byte of it every 5 s hold every
// handler, but only for the 60 s a request has to arrive in: a normal request, asked every
// second, is answered within 75 s of the first client's connection, and their spool files are gone.
TEST_F(ServiceHostile, SlowBodiesHoldTheHandlersNoLongerThanTheReadTime)
{
    const QJsonObject result = hostileBodies("trickle --clients " + std::to_string(MAX_HANDLERS) +
                                             " --length 15000 --every 5 --deadline 75 --read-time 60");
    const std::string shown = QJsonDocument(result).toJson().toStdString();
    EXPECT_EQ(result.value("held").toInt(), MAX_HANDLERS) << shown;
    ASSERT_TRUE(result.value("answeredAfter").isDouble()) << shown;
    EXPECT_GT(result.value("answeredAfter").toDouble(), 30.0) << "the pool was never full\n" << shown;
    EXPECT_LT(result.value("answeredAfter").toDouble(), 75.0) << shown;
    EXPECT_EQ(result.value("cut").toInt(), MAX_HANDLERS) << shown;
    EXPECT_EQ(result.value("spoolFilesAtEnd").toInt(), 0) << shown;
    std::cout << "spool files at most " << result.value("mostSpoolFiles").toInt() << ", "
              << result.value("mostSpoolBytes").toInt() << " bytes; at the end "
              << result.value("spoolFilesAtEnd").toInt() << std::endl;
    expectServing();
}
