// The dispatcher shared by the native-messaging host and the signing service: the fifteen
// names, undefined actions, and every kind of thrown failure turned into an error reply.

#include <gtest/gtest.h>

#include <stdexcept>

#include "commands-test-support.h"
#include "kxsigner-commands.h"
#include "kxsigner-dispatch.h"
#include "log-capture.h"

using namespace tolvane::test;
namespace kx = velk::kxsigner;

namespace {

// The table is compared place by place, so the order of commandActions() is checked as well as its
// content. An action added there needs a row at the same place here, or the count check ends the
// test.
TEST(DispatchTable, FifteenExactNames)
{
    // The last four signing names before the monitor share signWithTCKKCertificateAsJSON, so a
    // handler alone does not tell which action was asked for. Handlers are compared as function
    // pointers; none is called here.
    const struct {
        const char *action;
        kx::CommandHandler handler;
    } expected[] = {
        {"initialize", &kx::initializeAsJSON},
        {"listCardTypeAndSlots", &kx::listCardTypeAndSlotsAsJSON},
        {"listSignerCertificatesAsJSON", &kx::listSignerCertificatesAsJSON},
        {"signPKCS1Padding1.5", &kx::signPKCS1AsJSON},
        {"signCAdES_BES", &kx::signCadesBesAsJSON},
        {"signCAdES_BES_Digest", &kx::signCadesBesWithDigestAsJSON},
        {"signXaDES_BES_Enveloping", &kx::signXadesBesEnvelopingAsJSON},
        {"signXaDES_BES_Enveloped", &kx::signXadesBesEnvelopedAsJSON},
        {"listTCKKReaders", &kx::listTCKKReadersAsJSON},
        {"retrieveTCKKCertificate", &kx::retrieveTCKKCertificateFromReaderAsJSON},
        {"sign_with_TCKK_Certificate", &kx::signWithTCKKCertificateAsJSON},
        {"sign_RSA_with_TCKK_Certificate", &kx::signWithTCKKCertificateAsJSON},
        {"signRSA_PSS", &kx::signWithTCKKCertificateAsJSON},
        {"signRSA_PSS_WithTCKKCertificate", &kx::signWithTCKKCertificateAsJSON},
        {"monitorSmartCardActivity", &kx::monitorCardEventsAsJSON},
    };
    // An ASSERT, because the loop indexes commandActions() by the number of expected rows and
    // would read past the end of a shorter table.
    ASSERT_EQ(kx::commandActions().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_STREQ(kx::commandActions()[i].name, expected[i].action);
        const kx::CommandAction *found = kx::findCommandAction(expected[i].action);
        // Stops the test before the next line dereferences a null result.
        ASSERT_NE(found, nullptr) << expected[i].action;
        EXPECT_EQ(found->handler, expected[i].handler) << expected[i].action;
#ifdef TOLVANE_TEST_SEAMS
        EXPECT_EQ(kx::findCommandHandler(expected[i].action), expected[i].handler) << expected[i].action;
#endif
    }
    // Near misses of real names: another letter case, a blank before or after, the empty name,
    // "XAdES" for "XaDES", and "signPKCS1Padding1", which is only the beginning of a real name. A
    // lookup that trimmed, folded case or matched prefixes would find one of them.
    for (const char *name : {"Initialize", " initialize", "initialize ", "", "signXAdES_BES_Enveloping",
                             "signPKCS1Padding1", "listTCKKreaders"}) {
        EXPECT_EQ(kx::findCommandAction(name), nullptr) << "'" << name << "'";
#ifdef TOLVANE_TEST_SEAMS
        EXPECT_EQ(kx::findCommandHandler(name), nullptr) << "'" << name << "'";
#endif
    }
}

TEST(UndefinedAction, HostAnswersAFullErrorReplyWith43)
{
    for (const char *action : {"Initialize", "", "nosuchaction"}) {
        // A new capture for each action, so that a record written for an earlier one cannot
        // satisfy the checks below.
        PcscLogCapture log;
        const auto items = parseReply(dispatch(commandRequest(action, {{"jobUUID", "job-9"}})));
        ASSERT_EQ(items.size(), 1u);
        // The keys are compared as an ordered list: the same pairs in another order fail. Here the
        // nonce comes before both ids, while a reply to "initialize" has it after them.
        EXPECT_EQ(items[0].keys(), (QStringList{"responseCode", "nonce", "jobUUID", "transactionUUID"}));
        EXPECT_EQ(items[0].value("responseCode"), "43");
        EXPECT_EQ(items[0].value("jobUUID"), "job-9");
        EXPECT_EQ(items[0].value("transactionUUID"), "tx-1");
        EXPECT_TRUE(looksLikeNonce(items[0].value("nonce")));
        EXPECT_TRUE(log.has(std::string("TolvaneBEs : Action : ") + action));
        EXPECT_TRUE(log.has("TolvaneBEs : " + std::string(131, '-')));
        EXPECT_TRUE(log.has(el::Level::Error, std::string("TolvaneBEs : Undefined action: ") + action));
    }
    // Without ids: no jobUUID pair, an empty transactionUUID.
    const auto bare = parseReply(dispatch(QJsonObject{{"action", "x"}}));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].keys(), (QStringList{"responseCode", "nonce", "transactionUUID"}));
    EXPECT_EQ(bare[0].value("transactionUUID"), "");
}

TEST(UndefinedAction, ServiceAnswersTheShortReplyWith12)
{
    PcscLogCapture log;
    // The short reply is compared as whole text: no blank after the colon, no nonce, and no
    // jobUUID although the request sends one.
    EXPECT_EQ(kx::dispatchCommand(commandRequest("Initialize", {{"jobUUID", "j"}}), kx::serviceDispatchStyle()),
              "[{\"responseCode\":\"12\"}]");
    // A request with no "action" at all gets the same reply as one with an unknown name.
    EXPECT_EQ(kx::dispatchCommand(QJsonObject{}, kx::serviceDispatchStyle()), "[{\"responseCode\":\"12\"}]");
    EXPECT_TRUE(log.has(el::Level::Error, "KX Service: Undefined action: Initialize"));
    EXPECT_TRUE(log.has("KX Service: Action : Initialize"));
}

#ifdef TOLVANE_TEST_SEAMS
// Each thrower raises another C++ type, because a catch clause does no numeric conversion: a
// handler for int takes neither an unsigned long nor a double, so each type needs its own way to a
// reply.
std::string throwsInt27(kx::CommandRequest) { throw 27; }
std::string throwsMinusOne(kx::CommandRequest) { throw -1; }
std::string throwsUnsigned160(kx::CommandRequest) { throw 160UL; }
// 0x80100069 is 2148532329 in decimal, above the largest int. Printed as a signed 32-bit number it
// would turn negative, so the case shows that the unsigned value reaches the reply whole.
std::string throwsPcscValue(kx::CommandRequest) { throw 0x80100069UL; }
std::string throwsText(kx::CommandRequest) { throw "card gone"; }
std::string throwsStd(kx::CommandRequest) { throw std::out_of_range("vector::at"); }
std::string throwsDouble(kx::CommandRequest) { throw 2.5; }

TEST(ThrownFailures, BecomeErrorRepliesWithTheirCode)
{
    // The two records differ only for the thrown text and the std::exception, where the service
    // adds "(2)" or "(3)". Numeric failures keep their number as the reply code; text,
    // std::exception and the double, which has no record text of its own, end with 12.
    const struct {
        kx::CommandHandler handler;
        const char *code;
        const char *hostRecord;
        const char *serviceRecord;
    } cases[] = {
        {&throwsInt27, "27", "Exception caught - Error code: 27", "Exception caught - Error code: 27"},
        {&throwsMinusOne, "-1", "Exception caught - Error code: -1", "Exception caught - Error code: -1"},
        {&throwsUnsigned160, "160", "Exception caught - Error code: 160", "Exception caught - Error code: 160"},
        {&throwsPcscValue, "2148532329", "Exception caught - Error code: 2148532329",
         "Exception caught - Error code: 2148532329"},
        {&throwsText, "12", "Exception caught - Error code: card gone", "Exception caught - Error code (2): card gone"},
        {&throwsStd, "12", "Exception caught - Error code: vector::at", "Exception caught - Error code (3): vector::at"},
        {&throwsDouble, "12", "Exception caught - Undefined", "Exception caught - Undefined"},
    };
    for (const auto &c : cases) {
        for (const bool host : {true, false}) {
            const kx::DispatchStyle &style = host ? kx::hostDispatchStyle() : kx::serviceDispatchStyle();
            const std::string record = std::string(style.logPrefix) + (host ? c.hostRecord : c.serviceRecord);
            PcscLogCapture log;
            // The handler is run directly, since these throwers have no action name to be found
            // by. An empty jobUUID is left out of the reply just as an absent one is, which the
            // three expected keys below show.
            const auto items = parseReply(kx::runCommandHandler(
                c.handler, QJsonObject{{"transactionUUID", "abc"}, {"jobUUID", ""}}, style));
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].keys(), (QStringList{"responseCode", "nonce", "transactionUUID"}));
            EXPECT_EQ(items[0].value("responseCode"), c.code) << record;
            EXPECT_EQ(items[0].value("transactionUUID"), "abc");
            EXPECT_TRUE(log.has(el::Level::Error, record)) << log.dump();
        }
    }
}
#endif

// A "slotId" without an integer ends every signing command with 12 before any card or token
// is reached.
TEST(ThrownFailures, SigningCommandsRefuseASlotIdWithoutInteger)
{
    const char *actions[] = {"signPKCS1Padding1.5",        "signCAdES_BES",
                             "signCAdES_BES_Digest",       "signXaDES_BES_Enveloping",
                             "signXaDES_BES_Enveloped",    "sign_with_TCKK_Certificate",
                             "sign_RSA_with_TCKK_Certificate", "signRSA_PSS",
                             "signRSA_PSS_WithTCKKCertificate"};
    // Text without digits, empty text, a JSON number instead of a string, an absent key, and
    // 2147483648, which is one more than the largest int.
    const QJsonValue slotValues[] = {QJsonValue("abc"), QJsonValue(""), QJsonValue(3), QJsonValue(QJsonValue::Undefined),
                                QJsonValue("2147483648")};
    for (const char *action : actions) {
        for (const QJsonValue &slot : slotValues) {
            QJsonObject extra{{"library", "akisp11"}, {"pincode", "Secret-PIN-4711"}, {"dataBase64", "AAAA"},
                              {"jobUUID", "job-3"}};
            // Undefined stands for a request without the key, so nothing is inserted for it.
            if (!slot.isUndefined())
                extra.insert("slotId", slot);
            PcscLogCapture log;
            const std::string reply = dispatch(commandRequest(action, extra));
            const auto items = parseReply(reply);
            ASSERT_EQ(items.size(), 1u) << reply;
            EXPECT_EQ(items[0].keys(), (QStringList{"responseCode", "nonce", "jobUUID", "transactionUUID"}));
            EXPECT_EQ(items[0].value("responseCode"), "12") << action;
            // No slot, PC/SC or PKCS#11 record may appear: the refusal has to come before the
            // handler logs the slot or starts on a card.
            EXPECT_EQ(log.countContaining("Slot ID: "), 0) << action;
            EXPECT_EQ(log.countContaining("PCSC"), 0) << action;
            EXPECT_EQ(log.countContaining("PKCS11"), 0) << action;
            // The PIN is sent in each of these requests, and a refused one must repeat it neither
            // in the log nor in the reply.
            EXPECT_EQ(log.countContaining("Secret-PIN-4711"), 0) << action;
            EXPECT_EQ(reply.find("Secret-PIN-4711"), std::string::npos);
        }
    }
}

} // namespace
