// The identity-card operations over a real card session (pcscd and a rig reader holding a
// card) whose answers come from a script: answers that no simulated card gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QJsonObject>

#include "akis-rig.h"
#include "card-simulator-client.h"
#include "scripted-card.h"
#include "velk-apdu.h"
#include "velk-tckk.h"

using namespace tolvane::test;
using velk::kxsigner::pcsc::retrieveTCKKCertificate;
using velk::kxsigner::pcsc::signWithTCKKCertificate;

namespace {

constexpr int READER = 0;

// Repeats a two-digit hex byte, so the count is in bytes and the text is twice as long:
// bytesHex(2) gives 5A5A. A status word can be appended to it to make a whole card answer.
std::string bytesHex(int count, const char *byte = "5A")
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += byte;
    return out;
}

// Resets the rig and inserts a blank card before each test, because the operations open a real
// session even though the answers are scripted. A failed ASSERT in SetUp is fatal, so the test
// body does not run without a usable slot.
class ScriptedSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CardSimulator::isRunning()) << "the card rig is not running: bash tests/rig/services.sh start";
        CardSimulator::resetAll();
        CardSimulator::insert(READER, QJsonObject{{"personality", "blank"}});
        slot = slotOfRigReader(READER);
        ASSERT_GT(slot, 0);
    }
    int slot = 0;
};

} // namespace

TEST_F(ScriptedSession, ACertificateFileThatGivesLessThanItsSizeIsNotACertificate)
{
    const long removed = velk::tolvane::apdu::pcscResult(SCARD_W_REMOVED_CARD);
    // 62 04 80 02 012C announces 0x012C = 300 bytes, read as 256 and then 44; the closing 6282
    // still counts as success. A size of 0, or tag 82 where 80 is looked for, gives 23 without a
    // read. A later read that fails leaves the first 256 bytes with the caller.
    const struct {
        const char *name;
        const char *fileControl;  // answer to SELECT 2F10
        std::vector<std::string> reads;
        bool lastReadFails;
        int expected;
        int bytes;
    } cases[] = {
        {"whole file", "62048002012C9000", {bytesHex(256) + "9000", bytesHex(44) + "6282"}, false, 0, 300},
        {"empty file", "6204800200009000", {}, false, 23, 0},
        {"card stops answering data", "62048002012C9000", {bytesHex(256) + "9000", "6B00"}, false, 23, 256},
        {"no size in the control information", "62038201019000", {}, false, 23, 0},
        {"transmission fails half-way", "62048002012C9000", {bytesHex(256) + "9000"}, true, static_cast<int>(removed),
         256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCard card;
        card.answer("9000").answer("9000");
        card.answer(c.fileControl);
        for (const std::string &read : c.reads)
            card.answer(read);
        // Queued behind the successful read, so the failure meets the second one.
        if (c.lastReadFails)
            card.fail(SCARD_W_REMOVED_CARD);
        QByteArray certificate;
        EXPECT_EQ(retrieveTCKKCertificate(slot, &certificate), c.expected);
        EXPECT_EQ(certificate.size(), c.bytes) << "what came is handed over";
        // An answer left over would mean that the code stopped before the point the case is about.
        EXPECT_EQ(card.pending(), 0u);
    }
}

TEST_F(ScriptedSession, ASignatureCommandWithoutAWholeSignatureGives75)
{
    const std::string digest = bytesHex(32, "11");
    // 6180 announces 0x80 = 128 more bytes, so the first case joins 128 + 128 = 256. In the
    // failing cases the signature stays empty even after 128 good bytes, unlike the certificate
    // above, which keeps its partial content.
    const struct {
        const char *name;
        std::vector<std::string> answers;  // after SELECT MF, SELECT 3D00, VERIFY and MSE
        unsigned long expected;
        int size;
    } cases[] = {
        {"two parts", {bytesHex(128) + "6180", bytesHex(128) + "9000"}, 0, 256},
        {"6100 is no request for GET RESPONSE", {bytesHex(128) + "6100"}, 75, 0},
        {"GET RESPONSE refused", {bytesHex(128) + "6180", "6C80"}, 75, 0},
        {"signature refused", {"6985"}, 75, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCard card;
        card.answer("9000").answer("9000").answer("9000").answer("9000");
        for (const std::string &answer : c.answers)
            card.answer(answer);
        QByteArray signature;
        EXPECT_EQ(signWithTCKKCertificate(slot, 2, "1234", QByteArray::fromHex(QByteArray::fromStdString(digest)),
                                          &signature),
                  c.expected);
        EXPECT_EQ(signature.size(), c.size);
        EXPECT_EQ(card.pending(), 0u);
    }
}
