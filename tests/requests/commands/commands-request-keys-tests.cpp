// The request's key table through the dispatcher, on a SoftHSM2 token reached through the fault
// module (library "faulthsm" added to the test configuration), which counts every call: every
// key with a rule, in every bad form and in every command that reads it, is answered its code
// with the module never loaded and no login; one good form of each signs.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "commands-test-support.h"
#include "fault-module-control.h"
#include "kxsigner-commands.h"
#include "kxsigner-dispatch.h"
#include "kxsigner-request-keys.h"
#include "log-capture.h"
#include "softhsm-requests.h"
#include "test-support.h"
#include "velk-smartcard.h"
#include "xades-test-support.h"

using namespace tolvane::test;
namespace request = velk::kxsigner::request;

namespace {

// The test configuration with one more library: the fault module in front of SoftHSM2.
bool configureWithFaultModule()
{
    QString xml = velk::smartcard::configResourceText();
    const QString row = "        <library name=\"faulthsm\">\n            <driver operatingSystem=\"Linux_x64\" path=\"" +
                        faultModulePath() + "\"/>\n        </library>\n    </libraries>";
    if (!xml.contains("    </libraries>"))
        return false;
    xml.replace("    </libraries>", row);
    return velk::smartcard::configure(xml.toUtf8().constData()) == 0;
}

class RequestKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(configureWithFaultModule());
        // East of UTC, so that the walk has a "signingTime" no GeneralizedTime holds.
        setenv("TZ", "Europe/Istanbul", 1);
        tzset();
        hsm.createStandardTokens();
        slot = softHsmSlotOfToken(hsm.firstToken().label);
        ASSERT_GE(slot, 0);
    }

    SoftHsmFixture hsm;
    int slot = -1;
};

std::string shown(const QJsonObject &request)
{
    return QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

// The walk covers every key the library's table refuses values of, with the code the table
// gives; the rest of the table's keys keep their reading (no code), "dataBase64" its own walk.
TEST(RequestKeyTable, TheWalkCoversEveryRefusingRow)
{
    std::set<std::pair<std::string, std::string>> table;
    for (const request::RequestKey &row : request::requestKeys()) {
        if (row.code == 0 || row.rule == request::KeyRule::Base64)
            continue;
        table.insert({row.key, std::to_string(row.code)});
        EXPECT_EQ(row.within != nullptr, std::string(row.within ? row.within : "") == "signaturePolicy") << row.key;
    }
    std::set<std::pair<std::string, std::string>> walked;
    for (const KeyWalkRule &rule : keyWalkRules())
        walked.insert({rule.key, rule.code});
    EXPECT_EQ(table, walked);
}

// The request key table of the page author's reference names the same keys with the same codes as the reader's.
TEST(RequestKeyTable, TheReadmeTableNamesTheSameKeysAndCodes)
{
    const QString readme = QString::fromUtf8(readFile(sourcePath("docs/page-author-reference.md")));
    const QString header = "| key | commands | JSON type | rule | code when refused |";
    const int at = readme.indexOf(header);
    ASSERT_GE(at, 0) << "docs/page-author-reference.md has no request key table";
    std::set<std::pair<std::string, std::string>> documented;
    const QStringList lines = readme.mid(at).split('\n');
    for (int i = 2; i < lines.size() && lines[i].startsWith('|'); ++i) {
        const QStringList cells = lines[i].split(" | ");
        ASSERT_GE(cells.size(), 5) << lines[i].toStdString();
        const QString code = cells.last().section(' ', 0, 0).remove('|').remove(',').trimmed();
        // The first cell's quoted names, the parenthesis naming the object they sit in left out.
        QString keys = cells.first().mid(1);
        keys.remove(QRegularExpression(R"re(\(in "[^"]*"\))re"));
        QRegularExpressionMatchIterator names = QRegularExpression(R"re("([^"]+)")re").globalMatch(keys);
        while (names.hasNext())
            documented.insert({names.next().captured(1).toStdString(), code == "—" ? "0" : code.toStdString()});
    }
    std::set<std::pair<std::string, std::string>> table;
    for (const request::RequestKey &row : request::requestKeys())
        table.insert({row.key, std::to_string(row.code)});
    EXPECT_EQ(documented, table);
}

TEST_F(RequestKeys, EveryBadFormIsAnsweredItsCodeBeforeTheTokenAndEveryGoodFormSigns)
{
    const HsmCertificate negative = addNegativeSerialCertificate(hsm, hsm.firstToken().label, QByteArray("\x09", 1));

    // The listing writes the negative serial as openssl names it (-0x3A5F9C).
    FaultModuleConfig *module = resetFaultModule();
    const auto listing = parseReply(dispatch(
        commandRequest("listSignerCertificatesAsJSON", {{"library", "faulthsm"}, {"slotId", QString::number(slot)}})));
    std::string listedNegative;
    for (const ReplyItem &item : listing) {
        if (item.value("certificateHex").toLatin1() == negative.der.toHex())
            listedNegative = item.decoded("serialNumber").toStdString();
    }
    EXPECT_EQ(listedNegative, negative.serialDecimal);

    std::map<std::string, int> refused, signedForms;
    for (const KeyCase &c : requestKeyCases(hsm, slot, "job-K", listedNegative)) {
        SCOPED_TRACE(c.what + ": " + shown(c.request));
        QJsonObject sent = c.request;
        if (sent.contains("library"))
            sent.insert("library", "faulthsm");
        module = resetFaultModule();
        PcscLogCapture log;
        const auto items = parseReply(dispatch(sent));
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0].value("responseCode").toStdString(), c.code);
        EXPECT_EQ(items[0].value("jobUUID"), "job-K");
        if (c.code != "0") {
            ++refused[c.key];
            EXPECT_EQ(module->functionListCalls.load(), 0);
            EXPECT_EQ(module->initializeCalls.load(), 0);
            EXPECT_EQ(module->loginCalls.load(), 0);
            EXPECT_FALSE(items[0].has("signature"));
            // One record names the key and why, never the value.
            EXPECT_EQ(log.countContaining("The request's \"" + c.key + "\" is refused: it "), 1) << log.dump();
            EXPECT_EQ(log.countContaining("0000-wrong"), 0);
            EXPECT_EQ(log.countContaining(hsm.firstToken().userPin + std::string(1, '\0')), 0);
            if (c.code == "30") {
                EXPECT_TRUE(items[0].has("errorMessage"));
            }
        } else {
            ++signedForms[c.key];
            const bool lists = sent.value("action") == "listSignerCertificatesAsJSON";
            const bool monitors = sent.value("action") == "monitorSmartCardActivity";
            if (!lists && !monitors) {
                EXPECT_EQ(module->loginCalls.load(), 1);
                EXPECT_FALSE(items[0].value("signature").isEmpty());
            }
        }
    }
    for (const KeyWalkRule &rule : keyWalkRules()) {
        EXPECT_GT(refused[rule.key], 0) << rule.key;
        EXPECT_GT(signedForms[rule.key], 0) << rule.key;
    }
}

// A readable "signingTime" is read in the process's time zone as the system's time zone database
// has it, old offsets included; one whose UTC year is outside 1 to 9999, which a GeneralizedTime
// cannot hold, or one the clocks skipped is refused with 12 before the token, at both ends, east
// and west of UTC. A time the clocks showed twice is the earlier moment. Times a step inside
// sign, and their signing time prints as a time; an unreadable text signs at the moment of
// signing. Expected moments: python's zoneinfo, or glibc's mktime for year 1, which zoneinfo
// cannot reach (local mean time there: Istanbul +01:55:52, New York -04:56:02, Kiritimati
// -10:29:20).
TEST_F(RequestKeys, ASigningTimeNoGeneralizedTimeHoldsIsRefusedBeforeTheToken)
{
    struct Row {
        const char *zone;
        const char *time;
        const char *code;
        const char *printed; // openssl's text of the signing time of a signed one
    };
    const Row rows[] = {
        {"Europe/Istanbul", "01/01/0001 00:00:00", "12", ""},
        {"Europe/Istanbul", "01/01/0001 01:55:51", "12", ""},
        {"Europe/Istanbul", "01/01/0001 01:55:52", "0", "Jan  1 00:00:00 1 GMT"},
        {"Europe/Istanbul", "31/12/9999 23:59:59", "0", "Dec 31 20:59:59 9999 GMT"},
        {"America/New_York", "31/12/9999 23:59:59", "12", ""},
        {"America/New_York", "31/12/9999 19:00:00", "12", ""},
        {"America/New_York", "31/12/9999 18:59:59", "0", "Dec 31 23:59:59 9999 GMT"},
        {"America/New_York", "01/01/0001 00:00:00", "0", "Jan  1 04:56:02 1 GMT"},
        {"Europe/Berlin", "26/03/2023 02:30:00", "12", ""},
        {"Europe/Istanbul", "27/03/2016 03:30:00", "12", ""},
        {"Europe/Berlin", "26/03/2023 03:00:00", "0", "Mar 26 01:00:00 2023 GMT"},
        {"Europe/Berlin", "29/10/2023 02:30:00", "0", "Oct 29 00:30:00 2023 GMT"},
        {"Europe/Istanbul", "01/01/1960 13:00:00", "0", "Jan  1 11:00:00 1960 GMT"},
        {"Pacific/Kiritimati", "01/01/1901 13:00:00", "0", "Jan  1 23:40:00 1901 GMT"},
        {"Pacific/Kiritimati", "01/01/0001 13:00:00", "0", "Jan  1 23:29:20 1 GMT"},
        {"Europe/Istanbul", "31/02/2024 00:00:00", "0", nullptr},
        {"America/New_York", "0001-01-01T00:00:00", "0", nullptr},
    };
    const std::string rightPin = hsm.firstToken().userPin;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.zone) + " " + row.time);
        setenv("TZ", row.zone, 1);
        tzset();
        const bool refused = std::string(row.code) != "0";
        const QJsonObject sent = softHsmSigningRequest(
            hsm, slot, "signCAdES_BES", "data", "job-T",
            {{"library", "faulthsm"},
             {"addSigningTime", true},
             {"signingTime", row.time},
             {"pincode", QString::fromStdString(refused ? std::string("0000-wrong") : rightPin)}});
        FaultModuleConfig *module = resetFaultModule();
        PcscLogCapture log;
        const auto items = parseReply(dispatch(sent));
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0].value("responseCode").toStdString(), row.code);
        if (refused) {
            EXPECT_EQ(module->loginCalls.load(), 0);
            EXPECT_EQ(log.countContaining("The request's \"signingTime\" is refused: it "), 1) << log.dump();
            continue;
        }
        EXPECT_EQ(module->loginCalls.load(), 1);
        TempDir dir;
        writeFile(dir.file("signed.der"), items[0].decoded("signature"));
        std::string printed;
        ASSERT_EQ(runCommand("openssl cms -cmsout -print -inform DER -in " + shellQuote(dir.file("signed.der")),
                             &printed),
                  0);
        EXPECT_EQ(printed.find("Bad time value"), std::string::npos) << printed;
        if (row.printed) {
            EXPECT_NE(printed.find(row.printed), std::string::npos) << printed;
        }
    }
}

// XAdES writes the moment of signing and never reads "signingTime": a local time the clocks
// skipped signs there as any other, while CAdES, which writes it, refuses it.
TEST_F(RequestKeys, ASkippedLocalTimeIsRefusedOnlyWhereItIsWritten)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const struct {
        const char *action;
        const char *code;
    } rows[] = {{"signXaDES_BES_Enveloping", "0"}, {"signXaDES_BES_Enveloped", "0"}, {"signCAdES_BES", "12"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.action);
        const QJsonObject sent = softHsmSigningRequest(
            hsm, slot, row.action, "<r>veri</r>", "job-T",
            {{"library", "faulthsm"}, {"addSigningTime", true}, {"signingTime", "26/03/2023 02:30:00"},
             {"signatureNodeXPath", "/*"}});
        resetFaultModule();
        const auto items = parseReply(dispatch(sent));
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0].value("responseCode").toStdString(), row.code);
    }
}

#ifdef TOLVANE_TEST_SEAMS
// The PIN's bytes reach C_Login with their length: a PIN holding a NUL that a handler is given
// without the dispatcher's check is a wrong PIN, never the part before the NUL.
TEST_F(RequestKeys, APinHoldingANulIsNeverCutAtIt)
{
    QJsonObject sent = softHsmSigningRequest(hsm, slot, "signCAdES_BES", "data", "job-K",
                                             {{"library", "faulthsm"},
                                              {"pincode", QString::fromStdString(hsm.firstToken().userPin) +
                                                              QChar(0) + "zzz"}});
    FaultModuleConfig *module = resetFaultModule();
    const auto items = parseReply(velk::kxsigner::runCommandHandler(
        &velk::kxsigner::signCadesBesAsJSON, sent, velk::kxsigner::hostDispatchStyle()));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].value("responseCode"), "27");
    EXPECT_EQ(module->loginCalls.load(), 1);
}
#endif
