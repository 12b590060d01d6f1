// The service while its one request slot is held (by the test-build hook that keeps an admitted
// request waiting while a file exists): every other request is answered 72, and when the slot is
// freed one record tells how many were.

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

// Rounds of one held request and a number of others turned away meanwhile: each round with any
// 72 ends with one record of its own count, carrying none of the requests' values; a round without
// adds none.
TEST(ServiceBusy, EachBusyPeriodEndsWithOneRecordOfTheRequestsAnswered72)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    TempDir dir;
    const std::string hold = dir.file("slot-hold");
    ServiceProcess service(std::string(), {{"TOLVANE_TEST_SLOT_HOLD", hold}});
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();

    // Requests of every kind meet the held slot: a command, an unknown action, no Base64, no JSON.
    // "initialize" is answered meanwhile, and not counted.
    const std::vector<std::string> turnedAway = {
        jsonpUrl("cbA", QJsonObject{{"action", "signCAdES_BES"}, {"transactionUUID", "tx-secret-a"}}),
        jsonpUrl("cbB", QJsonObject{{"action", "noSuchAction"}, {"transactionUUID", "tx-secret-b"}}),
        "https://127.0.0.1:16357/?callback=cbC&parameters=%25%25not-base64",
        jsonpUrl("cbD", QByteArray("{\"action\":")),
        jsonpUrl("cbE", QJsonObject{{"action", "listTCKKReaders"}, {"pincode", "secret-pin"}}),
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
            curlService(service, shellQuote(jsonpUrl("held", QJsonObject{{"action", "heldAction"}})), &body);
            return body;
        });
        ASSERT_TRUE(service.waitForLog(SLOT_HOLD_RECORD, 30000, holdsBefore + 1)) << service.log();
        for (std::size_t i = 0; i < rounds[round].others; ++i) {
            std::string body;
            ASSERT_EQ(curlService(service, shellQuote(turnedAway[i]), &body), 0);
            EXPECT_EQ(body, std::string("cb") + char('A' + i) + "([{\"responseCode\":\"72\"}])");
        }
        std::string initialized;
        ASSERT_EQ(curlService(service,
                              shellQuote(jsonpUrl("cbI", QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-i"}})),
                              &initialized),
                  0);
        EXPECT_EQ(initialized.rfind("cbI([{\"responseCode\": \"0\",", 0), 0u) << initialized;
        ASSERT_TRUE(QFile::remove(QString::fromStdString(hold)));
        EXPECT_EQ(held.get().substr(0, 5), "held(");
        if (rounds[round].expected)
            expected.push_back(BUSY_PERIOD_RECORD + rounds[round].expected);
        // The record is written as the slot is freed, before the held request is answered.
        EXPECT_EQ(busyRecords(service.log()), expected) << service.log();
    }
    const std::string log = service.log();
    for (const char *value : {"tx-secret", "secret-pin", "noSuchAction"})
        EXPECT_EQ(log.find(value), std::string::npos) << value << " reached the log";
#endif
}
