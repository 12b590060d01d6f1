// The service while its one request slot is held (by the test-build hook that keeps an admitted
// request waiting while a file exists): every other command is answered 72 once its turn's bound
// has passed, and when the slot is freed one record tells how many were.

#include <gtest/gtest.h>

#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <QFile>
#include <QJsonObject>

#include "service-process.h"

using namespace tolvane::test;

namespace {

// The log's busy-period records, each the text after its level and logger.
std::vector<std::string> busyRecords(const std::string &log)
{
    std::vector<std::string> records;
    for (std::size_t at = log.find(BUSY_PERIOD_RECORD); at != std::string::npos;
         at = log.find(BUSY_PERIOD_RECORD, at + 1))
        records.push_back(log.substr(at, log.find('\n', at) - at));
    return records;
}

} // namespace

// Rounds of one held signature and a number of commands turned away meanwhile, each once it has
// waited its turn's bound: each round with any 72 ends with one record of its own count, carrying
// none of the requests' values; a round without adds none. What cannot be read, or names no
// command, never waits for the slot: it is answered 12 while the signature holds it.
TEST(ServiceBusy, EachBusyPeriodEndsWithOneRecordOfTheRequestsAnswered72)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    TempDir dir;
    const std::string hold = dir.file("slot-hold");
    ServiceProcess service(homeWithTurnWait(dir, 100), {{"TOLVANE_TEST_SLOT_HOLD", hold}});
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();

    // Commands of several kinds meet the held slot.
    const std::vector<std::string> turnedAway = {
        jsonpUrl("cbA", QJsonObject{{"action", "signCAdES_BES"}, {"transactionUUID", "tx-secret-a"}}),
        jsonpUrl("cbB", QJsonObject{{"action", "listSignerCertificatesAsJSON"}, {"transactionUUID", "tx-secret-b"}}),
        jsonpUrl("cbC", QJsonObject{{"action", "signPKCS1Padding1.5"}, {"transactionUUID", "tx-secret-c"}}),
        jsonpUrl("cbD", QJsonObject{{"action", "listCardTypeAndSlots"}, {"transactionUUID", "tx-secret-d"}}),
        jsonpUrl("cbE", QJsonObject{{"action", "listTCKKReaders"}, {"pincode", "secret-pin"}}),
    };
    // Texts that cannot be read: an unknown action, no Base64, not UTF-8, no JSON, a key given twice.
    const std::vector<std::string> unreadable = {
        jsonpUrl("u", QJsonObject{{"action", "noSuchAction"}, {"transactionUUID", "tx-secret-u"}}),
        "https://127.0.0.1:16357/?callback=u&parameters=%25%25not-base64",
        jsonpUrl("u", QByteArray("{\"action\":\"signCAdES_BES\",\"pincode\":\"\xff\"}")),
        jsonpUrl("u", QByteArray("{\"action\":")),
        jsonpUrl("u", QByteArray("{\"action\":\"signCAdES_BES\",\"action\":\"initialize\"}")),
    };
    const struct {
        std::size_t others;
        const char *expected; // the round's record, or none
    } rounds[] = {{5, "5"}, {0, nullptr}, {2, "2"}, {1, "1"}};

    std::vector<std::string> expected;
    for (std::size_t round = 0; round < std::size(rounds); ++round) {
        SCOPED_TRACE(round);
        writeFile(hold, "");
        const std::size_t holdsBefore = countOf(service.log(), SLOT_HOLD_RECORD);
        std::future<std::string> held = std::async(std::launch::async, [&] {
            std::string body;
            curlService(service,
                        shellQuote(jsonpUrl("held", QJsonObject{{"action", "signCAdES_BES"}, {"library", "softhsm2"}})),
                        &body);
            return body;
        });
        ASSERT_TRUE(service.waitForLog(SLOT_HOLD_RECORD, 30000, holdsBefore + 1)) << service.log();
        for (std::size_t i = 0; i < rounds[round].others; ++i) {
            std::string body;
            ASSERT_EQ(curlService(service, shellQuote(turnedAway[i]), &body), 0);
            EXPECT_EQ(body, std::string("cb") + char('A' + i) + "([{\"responseCode\":\"72\"}])");
        }
        for (const std::string &url : unreadable) {
            std::string body;
            ASSERT_EQ(curlService(service, shellQuote(url), &body), 0);
            EXPECT_EQ(body, "u([{\"responseCode\":\"12\"}])") << url;
        }
        std::string initialized;
        ASSERT_EQ(curlService(service,
                              shellQuote(jsonpUrl("cbI", QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-i"}})),
                              &initialized),
                  0);
        EXPECT_EQ(initialized.rfind("cbI([{\"responseCode\": \"0\",", 0), 0u) << initialized;
        EXPECT_TRUE(QFile::exists(QString::fromStdString(hold))) << "the hold ended before the requests were answered";
        ASSERT_TRUE(QFile::remove(QString::fromStdString(hold)));
        EXPECT_EQ(held.get().substr(0, 5), "held(");
        if (rounds[round].expected)
            expected.push_back(BUSY_PERIOD_RECORD + rounds[round].expected);
        // The record is written as the slot is freed, before the held request is answered.
        EXPECT_EQ(busyRecords(service.log()), expected) << service.log();
    }
    const std::string log = service.log();
    for (const char *value : {"tx-secret", "secret-pin"})
        EXPECT_EQ(log.find(value), std::string::npos) << value << " reached the log";
#endif
}
