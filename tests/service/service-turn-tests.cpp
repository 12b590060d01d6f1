// The slot taken in turn: requests that find it held wait in arrival order, a bounded number of
// them for a bounded time, so that pages polling the token do not keep a signing page out.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "service-process.h"
#include "softhsm-requests.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

const QByteArray DATA = "Sayfadan imzalanacak belge\n";

// The numbers of the requests that the records say waited, took the slot in turn, or were
// answered 72, in the log's order.
struct TurnRecords {
    std::vector<int> waited;
    std::vector<int> admitted;
    std::vector<int> timedOut; // with the wait recorded
    std::vector<long> timedOutWaits;
    std::vector<int> crowded;
};

TurnRecords turnRecords(const std::string &log)
{
    TurnRecords records;
    static const std::regex record(
        "KX Service: (?:Request (\\d+) waits its turn|Request (\\d+) takes the slot in turn|"
        "Busy: .*; request (\\d+) (?:waited (\\d+) ms, its bound|found 8 waiting already))");
    for (std::sregex_iterator it(log.begin(), log.end(), record), end; it != end; ++it) {
        const std::smatch &m = *it;
        if (m[1].matched)
            records.waited.push_back(std::stoi(m[1]));
        else if (m[2].matched)
            records.admitted.push_back(std::stoi(m[2]));
        else if (m[4].matched) {
            records.timedOut.push_back(std::stoi(m[3]));
            records.timedOutWaits.push_back(std::stol(m[4]));
        } else
            records.crowded.push_back(std::stoi(m[3]));
    }
    return records;
}

bool increasing(const std::vector<int> &numbers)
{
    for (std::size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] <= numbers[i - 1])
            return false;
    return true;
}

std::future<std::string> askInBackground(const ServiceProcess &service, const std::string &callback,
                                         const QJsonObject &request)
{
    return std::async(std::launch::async, [&service, callback, request] {
        std::string body;
        curlService(service, shellQuote(jsonpUrl(callback, request)), &body);
        return body;
    });
}

// A command whose keys the key table refuses: once admitted it answers without any card or token.
QJsonObject refusedCommand(const char *transaction)
{
    return QJsonObject{{"action", "signXaDES_BES_Enveloping"}, {"transactionUUID", transaction}};
}

} // namespace

// Four pages poll the token's listing on kept-alive connections while four others each ask for
// a signature as the page helper does: every signature is made within the helper's tries, and
// the requests that had to wait took the slot in the order they came.
TEST(ServiceTurn, SignersFollowingThePageHelperAreServedBesidePollingPages)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    const int slot = softHsmSlotOfToken(hsm.firstToken().label);
    ASSERT_GE(slot, 0);
    ServiceProcess service;
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();

    const QJsonObject listing{{"action", "listSignerCertificatesAsJSON"},
                              {"transactionUUID", "tx-list"},
                              {"library", "softhsm2"},
                              {"slotId", QString::number(slot)}};
    const QJsonObject signing = softHsmSigningRequest(hsm, slot, "signCAdES_BES", DATA, "job-S");
    std::string output;
    ASSERT_EQ(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/service/slot-turn.py")) + " --port " +
                             std::to_string(SERVICE_PORT) + " --cafile " +
                             shellQuote(serviceRootCertificate(service)) + " --listing " +
                             shellQuote(parametersOf(listing)) + " --signing " + shellQuote(parametersOf(signing)),
                         &output),
              0)
        << output;
    const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    const QJsonArray signers = result.value("signers").toArray();
    ASSERT_EQ(signers.size(), 4) << output;
    for (const QJsonValue &signer : signers) {
        // 72 on the last of the helper's tries would be a signature given up.
        EXPECT_EQ(signer.toObject().value("code").toString(), "0") << output;
    }
    EXPECT_GT(result.value("listings").toObject().value("0").toInt(), 0) << output;

    const TurnRecords records = turnRecords(service.log());
    EXPECT_FALSE(records.waited.empty()) << "no request waited: the test did not meet a held slot";
    EXPECT_TRUE(increasing(records.admitted)) << service.log();
    EXPECT_TRUE(records.crowded.empty());
}

// With the slot held and eight waiting, a ninth is answered 72 at once; once the slot is free the
// eight take it one after the other in the order they came.
TEST(ServiceTurn, WithEightWaitingTheNinthIsAnswered72AtOnce)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    TempDir dir;
    const std::string hold = dir.file("slot-hold");
    // Longer than the hold: a request answered while the slot is held was not made to wait.
    ServiceProcess service(homeWithTurnWait(dir, 60000), {{"TOLVANE_TEST_SLOT_HOLD", hold}});
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();

    writeFile(hold, "");
    std::future<std::string> held = askInBackground(service, "held", refusedCommand("tx-held"));
    ASSERT_TRUE(service.waitForLog(SLOT_HOLD_RECORD)) << service.log();
    std::vector<std::future<std::string>> waiting;
    for (int i = 1; i <= 8; ++i) {
        waiting.push_back(askInBackground(service, "w" + std::to_string(i), refusedCommand("tx-w")));
        // One at a time, so that their arrival order is known.
        ASSERT_TRUE(service.waitForLog("waits its turn for the slot", 30000, std::size_t(i))) << service.log();
    }
    std::string ninth;
    ASSERT_EQ(curlService(service, shellQuote(jsonpUrl("ninth", refusedCommand("tx-9"))), &ninth), 0);
    EXPECT_EQ(ninth, "ninth([{\"responseCode\":\"72\"}])");
    EXPECT_TRUE(QFile::exists(QString::fromStdString(hold))) << "the slot was freed before the ninth was answered";

    ASSERT_TRUE(QFile::remove(QString::fromStdString(hold)));
    EXPECT_EQ(held.get().rfind("held([{\"responseCode\":", 0), 0u);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const std::string body = waiting[i].get();
        EXPECT_EQ(body.rfind("w" + std::to_string(i + 1) + "([{\"responseCode\":", 0), 0u) << body;
        EXPECT_EQ(body.find("\"72\""), std::string::npos) << body;
    }
    const TurnRecords records = turnRecords(service.log());
    ASSERT_EQ(records.waited.size(), 8u) << service.log();
    EXPECT_EQ(records.admitted, records.waited) << service.log();
    EXPECT_TRUE(increasing(records.admitted));
    ASSERT_EQ(records.crowded.size(), 1u) << service.log();
    EXPECT_GT(records.crowded[0], records.waited.back());
#endif
}

// A request waiting its turn behind a held command is answered 72 once the turn's bound (the
// setting) has passed, and its command never ran: its token's module was never started.
TEST(ServiceTurn, AWaitingRequestIsAnswered72AtTheBoundAndNeverReachesItsToken)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    TempDir dir;
    const std::string hold = dir.file("slot-hold");
    const int bound = 300;
    ServiceProcess service(homeWithTurnWait(dir, bound), {{"TOLVANE_TEST_SLOT_HOLD", hold}});
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();

    writeFile(hold, "");
    std::future<std::string> held = askInBackground(service, "held", refusedCommand("tx-held"));
    ASSERT_TRUE(service.waitForLog(SLOT_HOLD_RECORD)) << service.log();
    const QJsonObject signing{{"action", "signCAdES_BES"},    {"transactionUUID", "tx-sign"},
                              {"library", "softhsm2"},        {"slotId", "0"},
                              {"pincode", "1234"},            {"serialNumber", "1"},
                              {"dataBase64", "U2F5ZmE="},     {"isAttached", true}};
    std::string body;
    ASSERT_EQ(curlService(service, shellQuote(jsonpUrl("cb", signing)), &body), 0);
    EXPECT_EQ(body, "cb([{\"responseCode\":\"72\"}])");
    EXPECT_TRUE(QFile::exists(QString::fromStdString(hold)));
    ASSERT_TRUE(QFile::remove(QString::fromStdString(hold)));
    held.get();

    const TurnRecords records = turnRecords(service.log());
    ASSERT_EQ(records.timedOut.size(), 1u) << service.log();
    EXPECT_EQ(records.waited, records.timedOut);
    EXPECT_GE(records.timedOutWaits[0], bound);
    EXPECT_TRUE(records.admitted.empty());
    const std::string log = service.log();
    EXPECT_EQ(log.find("Action : signCAdES_BES"), std::string::npos) << log;
    EXPECT_EQ(log.find("1234"), std::string::npos);
    // The module's host is started by the first command that names its module.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(service.home() + "/Library/Logs/Tolvane/tolvane-pkcs11-host.log")));
#endif
}
