// The service on the card rig: while a signature on a slow card runs, every other request is
// answered 72 at once and the running one is not disturbed; afterwards requests are admitted.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "akis-rig.h"
#include "card-simulator-client.h"
#include "service-process.h"
#include "verifiers.h"

using namespace tolvane::test;

namespace {

constexpr int AKIS_READER = 0;
constexpr int SIGNATURE_DELAY_MS = 4000;
const QByteArray DATA = "Yavas kart ile imza";

class ServiceOnCards : public RigTest {
protected:
    void TearDown() override { CardSimulator::resetAll(); }
};

} // namespace

TEST_F(ServiceOnCards, ASecondRequestWhileACommandRunsGets72)
{
    TempDir dir;
    const Credential credential = makeCredential(dir, "service-akis", KeyKind::Rsa2048, "7201");
    CardSimulator::insert(AKIS_READER, akisCard({credential}, QJsonObject{{"signatureDelayMs", SIGNATURE_DELAY_MS}}));
    ServiceProcess service;
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();

    const QJsonObject slowSignature{{"action", "signCAdES_BES"},
                                    {"transactionUUID", "tx-slow"},
                                    {"library", "akisp11"},
                                    {"slotId", QString::number(slotOfRigReader(AKIS_READER))},
                                    {"pincode", "1234"},
                                    {"certSerialNumber", QString::fromStdString(credential.serial)},
                                    {"dataBase64", QString::fromLatin1(DATA.toBase64())},
                                    {"isAttached", true}};
    const auto started = std::chrono::steady_clock::now();
    std::future<std::string> running = std::async(std::launch::async, [&] {
        std::string body;
        curlService(service, shellQuote(jsonpUrl("first", slowSignature)), &body);
        return body;
    });
    ASSERT_TRUE(service.waitForLog("KX Service: Action : signCAdES_BES"));

    // Any action, "initialize" included, and any number of them: 72 at once, nothing queued.
    for (const char *action : {"initialize", "listTCKKReaders", "signCAdES_BES", "Initialize"}) {
        SCOPED_TRACE(action);
        std::string body;
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(curlService(service, shellQuote(jsonpUrl("second", QJsonObject{{"action", action}})), &body), 0);
        EXPECT_EQ(body, "second([{\"responseCode\":\"72\"}])");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(SIGNATURE_DELAY_MS / 2));
    }
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    const std::string first = running.get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(SIGNATURE_DELAY_MS));
    ASSERT_EQ(first.substr(0, 6), "first(") << first;
    const QJsonArray reply = QJsonDocument::fromJson(QByteArray::fromStdString(first.substr(6, first.size() - 7))).array();
    ASSERT_EQ(reply.size(), 1) << first;
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0") << first;
    EXPECT_EQ(reply[0].toObject().value("transactionUUID").toString(), "tx-slow");
    std::string output;
    QByteArray content;
    EXPECT_TRUE(cmsVerifies(dir, QByteArray::fromBase64(reply[0].toObject().value("signature").toString().toLatin1()),
                            nullptr, rigCaCertificate(), &output, &content))
        << output;
    EXPECT_EQ(content, DATA);

    // Free again.
    const QJsonArray next = askService(service, QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-next"}});
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].toObject().value("responseCode").toString(), "0");
}
