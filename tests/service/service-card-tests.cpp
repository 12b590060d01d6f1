// The service on the card rig: while a signature the card holds runs, every other request is
// answered 72 at once and the running one is not disturbed; afterwards requests are admitted.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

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
// PERFORM SECURITY OPERATION: COMPUTE DIGITAL SIGNATURE.
const std::string SIGNATURE_COMMAND = "002A9E9A";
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
    const std::string hold = dir.file("signature-hold");
    CardSimulator::insert(AKIS_READER, akisCard({credential}, QJsonObject{{"signatureHold", QString::fromStdString(hold)}}));
    // A short turn: the others are answered 72 well before the held signature ends.
    ServiceProcess service(homeWithTurnWait(dir, 100));
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();

    const QJsonObject heldSignature{{"action", "signCAdES_BES"},
                                    {"transactionUUID", "tx-held"},
                                    {"library", "akisp11"},
                                    {"slotId", QString::number(slotOfRigReader(AKIS_READER))},
                                    {"pincode", "1234"},
                                    {"certSerialNumber", QString::fromStdString(credential.serial)},
                                    {"dataBase64", QString::fromLatin1(DATA.toBase64())},
                                    {"isAttached", true}};
    std::future<std::string> running;
    // Released before the request's end is awaited, whichever way the test leaves.
    const FileHold held(hold);
    running = std::async(std::launch::async, [&] {
        std::string body;
        curlService(service, shellQuote(jsonpUrl("first", heldSignature)), &body);
        return body;
    });
    ASSERT_TRUE(service.waitForLog("KX Service: Action : signCAdES_BES"));

    // Any other command, and any number of them: 72 once its turn's bound has passed, none of
    // them reaching the held card. "initialize" reaches no card: it is answered meanwhile, as is
    // an action that is no command ("Initialize"), 12.
    const std::vector<const char *> others = {"listTCKKReaders", "signCAdES_BES", "listSignerCertificatesAsJSON"};
    for (const char *action : others) {
        SCOPED_TRACE(action);
        std::string body;
        ASSERT_EQ(curlService(service, shellQuote(jsonpUrl("second", QJsonObject{{"action", action}})), &body), 0);
        EXPECT_EQ(body, "second([{\"responseCode\":\"72\"}])");
    }
    std::string unknown;
    ASSERT_EQ(curlService(service, shellQuote(jsonpUrl("second", QJsonObject{{"action", "Initialize"}})), &unknown), 0);
    EXPECT_EQ(unknown, "second([{\"responseCode\":\"12\"}])");
    const QJsonArray meanwhile =
        askService(service, QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-meanwhile"}});
    ASSERT_EQ(meanwhile.size(), 1);
    EXPECT_EQ(meanwhile[0].toObject().value("responseCode").toString(), "0");
    EXPECT_EQ(meanwhile[0].toObject().value("transactionUUID").toString(), "tx-meanwhile");
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    held.release();
    const std::string first = running.get();
    ASSERT_EQ(first.substr(0, 6), "first(") << first;
    const QJsonArray reply = QJsonDocument::fromJson(QByteArray::fromStdString(first.substr(6, first.size() - 7))).array();
    ASSERT_EQ(reply.size(), 1) << first;
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0") << first;
    EXPECT_EQ(reply[0].toObject().value("transactionUUID").toString(), "tx-held");
    std::string output;
    QByteArray content;
    EXPECT_TRUE(cmsVerifies(dir, QByteArray::fromBase64(reply[0].toObject().value("signature").toString().toLatin1()),
                            nullptr, rigCaCertificate(), &output, &content))
        << output;
    EXPECT_EQ(content, DATA);
    // All of them turned away within the held command's busy period, and only its signature
    // reached the card.
    EXPECT_EQ(countOf(service.log(), BUSY_PERIOD_RECORD), 1u) << service.log();
    EXPECT_NE(service.log().find(BUSY_PERIOD_RECORD + std::to_string(others.size()) + "\n"), std::string::npos)
        << service.log();
    EXPECT_EQ(countCommands(loggedCommands(AKIS_READER), SIGNATURE_COMMAND), 1);

    // Free again.
    const QJsonArray next = askService(service, QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-next"}});
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].toObject().value("responseCode").toString(), "0");
}
