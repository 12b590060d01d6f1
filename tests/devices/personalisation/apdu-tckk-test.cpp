// The identity-card command set against a scripted card: the bytes sent and how every answer
// is judged.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log-capture.h"
#include "scripted-card.h"
#include "velk-apdu-tckk.h"

using namespace velk::tolvane::apdu::tckk;
using tolvane::test::bytesOf;
using tolvane::test::hexOf;
using tolvane::test::PcscLogCapture;
using tolvane::test::readerNamed;
using tolvane::test::repeatHex;
using tolvane::test::ScriptedCard;
using Commands = std::vector<std::string>;

namespace {

// Neither constant belongs to one test: both come from static members, and the command functions
// receive just these two, not the ScriptedCard object. Construct the card and queue its answers
// before the call under test.
const SCARDHANDLE CARD = ScriptedCard::handle();
const SCARD_IO_REQUEST *const PCI = ScriptedCard::pci();

// n bytes counting up from `start`, as hexadecimal.
std::string counting(int n, int start = 0)
{
    QByteArray bytes;
    // The mask wraps after FF, so a second call can continue a first one: counting(16) ends at 0F
    // and counting(16, 16) runs from 10 to 1F, which joined equal counting(32). The signature
    // cases rely on this to split an answer in two.
    for (int i = 0; i < n; ++i)
        bytes.append(static_cast<char>((start + i) & 0xFF));
    return hexOf(bytes);
}

// A PC/SC code as the command functions return it: negative, widened with its sign.
unsigned long pcscCode(LONG code)
{
    // The widening matters because unsigned long is wider than the 32-bit code: 0x80100069 becomes
    // 0xFFFFFFFF80100069, and a comparison with the plain constant would fail.
    return static_cast<unsigned long>(velk::tolvane::apdu::pcscResult(code));
}

} // namespace

TEST(TckkVerifyPin, CommandAndOutcomeForEachReaderAndAnswer)
{
    // Header 00 20 00 01, Lc 06, six filler bytes FF and a final 00. The length stays 06 even when
    // the caller passes 300 digits.
    const std::string pinPadForm = "00200001" "06FFFFFFFFFFFF00";
    const struct {
        const char *readerName;
        std::string pin;
        const char *answer;
        // A plain reader gets the PIN as ASCII behind a one-byte length: "1234" becomes 04 31 32
        // 33 34, then 00. An empty PIN is still sent, with length 00, and 255 digits fill the
        // length byte with FF.
        std::string command;
        // 63C2 and 63C1 mean tries are left and give 27; 63C0 and 6984 share 38. 6983 gives 16,
        // and so does 63C4, so a larger retry count is not treated like 63C2.
        unsigned long code;
    } cases[] = {
        {"Plain Reader 00 00", "1234", "9000", "00200001043132333400", 0},
        {"Plain Reader 00 00", "1234", "63C2", "00200001043132333400", 27},
        {"Plain Reader 00 00", "1234", "63C1", "00200001043132333400", 27},
        {"Plain Reader 00 00", "1234", "63C0", "00200001043132333400", 38},
        {"Plain Reader 00 00", "1234", "6984", "00200001043132333400", 38},
        {"Plain Reader 00 00", "1234", "6983", "00200001043132333400", 16},
        {"Plain Reader 00 00", "1234", "63C4", "00200001043132333400", 16},
        {"Plain Reader 00 00", "", "9000", "002000010000", 0},
        {"Plain Reader 00 00", std::string(255, '7'), "9000", "00200001FF" + repeatHex("37", 255) + "00", 0},
        // the PIN pad takes the PIN itself, whatever was passed
        {"Tolvane TRV-320 Virtual 00 00", "1234", "9000", pinPadForm, 0},
        {"Reader TRV-310", std::string(300, '1'), "63C2", pinPadForm, 27},
        // the name test is case-sensitive
        {"tolvane trv-320 virtual 00 00", "1234", "9000", "00200001043132333400", 0},
        {"OMNIKEY CardMan 3621 00 00", "1234", "9000", "00200001043132333400", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.readerName) + " / " + c.answer);
        // A fresh card for each row keeps sent() down to that row's one command.
        ScriptedCard card;
        card.answer(c.answer);
        EXPECT_EQ(apdu_VerifyPIN(readerNamed(c.readerName), CARD, PCI, c.pin), c.code);
        EXPECT_EQ(card.sent(), Commands{c.command});
    }
}

TEST(TckkVerifyPin, RefusesAPinLongerThanOneByteOfLengthWithoutACommand)
{
    ScriptedCard card;
    // 256 does not fit the length byte, so the call stops before the exchange. It returns the same
    // 27 as a wrong PIN with tries left, so the code alone does not tell a caller whether a try
    // was used.
    EXPECT_EQ(apdu_VerifyPIN(readerNamed("Plain Reader"), CARD, PCI, std::string(256, '1')), 27u);
    EXPECT_TRUE(card.sent().empty());

    ScriptedCard failing;
    failing.fail(SCARD_E_NO_SMARTCARD);
    // The PC/SC code is not passed on here, unlike in the selection and signature commands: a lost
    // card and a blocked PIN both come back as 16.
    EXPECT_EQ(apdu_VerifyPIN(readerNamed("Plain Reader"), CARD, PCI, "1234"), 16u)
        << "a failed exchange has no status word";
}

TEST(TckkVerifyPin, ThePinReachesNoLogRecord)
{
    PcscLogCapture log;
    for (const char *answer : {"9000", "63C2", "6983"}) {
        ScriptedCard card;
        card.answer(answer);
        apdu_VerifyPIN(readerNamed("Plain Reader"), CARD, PCI, "864213");
    }
    EXPECT_EQ(log.countContaining("864213"), 0) << log.dump();
    // The command carries the PIN as ASCII codes, so a logged APDU would show it in hexadecimal.
    // These are the codes of the first five digits, 8 6 4 2 1.
    EXPECT_EQ(log.countContaining("3836343231"), 0) << log.dump();
    // The record shows 0 for 63C2 and 6983 too: it reports that the exchange worked, not that the
    // PIN was accepted.
    EXPECT_EQ(log.count("PCSC: Verify PIN return value: 0"), 3) << log.dump();
    EXPECT_EQ(log.countContaining("Verify PIN APDU SW"), 0) << "the identity card logs no status-word line";
}

TEST(TckkSelection, DirectoryAndCertificateFile)
{
    {
        ScriptedCard card;
        card.answer("6A82");
        EXPECT_EQ(apdu_SelectDF_KDU(CARD, PCI), 0u) << "the status word is not judged";
        EXPECT_EQ(card.sent(), Commands{"00A40000023D0000"});
    }
    {
        ScriptedCard card;
        card.fail(SCARD_W_REMOVED_CARD);
        EXPECT_EQ(apdu_SelectDF_KDU(CARD, PCI), pcscCode(SCARD_W_REMOVED_CARD));
    }
    const struct {
        const char *answer;
        // The size is the two bytes behind tag 80 and length 02, high byte first: 80 02 03 45
        // gives 0x0345, that is 837. It is written only with status word 9000; the 6282 row
        // carries the same bytes and leaves it alone.
        int size;  // -1: left unwritten
        std::int32_t statusWord;
    } cases[] = {
        {"621580020345820101830220108A01059000", 0x0345, 0x9000},
        {"62048002FFFF9000", 0xFFFF, 0x9000},
        {"6A82", -1, 0x6A82},
        {"6204800203456282", -1, 0x6282},
        {"620380029000", -1, 0x9000},  // control information without the size bytes
        {"9000", -1, 0x9000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        ScriptedCard card;
        card.answer(c.answer);
        // -1 cannot be mistaken for a two-byte size, so it shows whether the function wrote to the
        // output.
        int size = -1;
        std::int32_t statusWord = 0;
        // The return value covers the exchange alone and is 0 even for 6A82. A caller has to look
        // at statusWord, and at whether size was set, before reading the file.
        EXPECT_EQ(apdu_SelectEF_TCKK_Certificate(CARD, PCI, &size, &statusWord), 0u);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(statusWord, c.statusWord);
        EXPECT_EQ(card.sent(), Commands{"00A40200022F1000"});
    }
}

TEST(TckkEnvironment, FixedCommandsWhoseStatusWordIsNotJudged)
{
    ScriptedCard card;
    // The answers are used up in order, one per command: success, a refusal that still returns 0,
    // then a failed exchange whose code is returned.
    card.answer("9000").answer("6A80").fail(SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(apdu_MSE_RSA_PSS(CARD, PCI), 0u);
    EXPECT_EQ(apdu_MSE_RSA_PKCS_1_5(CARD, PCI), 0u);
    EXPECT_EQ(apdu_MSE_RSA_PSS(CARD, PCI), pcscCode(SCARD_E_NO_SMARTCARD));
    // The two environments differ in one byte, 91 for PSS and 92 for PKCS#1 v1.5; both name key
    // 81. The third command is recorded although its exchange failed.
    EXPECT_EQ(card.sent(), (Commands{"002241B606800191840181" "00", "002241B606800192840181" "00",
                                     "002241B606800191840181" "00"}));
}

TEST(TckkSignature, AnswersAndFollowUps)
{
    const std::string digest = counting(32);
    const std::string pso = "002A9E9A20" + digest + "00";
    const struct {
        const char *name;
        std::vector<std::string> answers;
        Commands expected;
        std::string signature;
    } cases[] = {
        {"whole answer", {counting(256) + "9000"}, {pso}, counting(256)},
        // Le is what 256 bytes leave after the first part, not SW2
        {"two parts", {counting(16) + "6120", counting(16, 16) + "9000"}, {pso, "00C00000F0"}, counting(32)},
        {"half and half", {counting(128) + "6180", counting(128, 128) + "9000"}, {pso, "00C0000080"}, counting(256)},
        {"nothing first", {"6180", counting(128) + "9000"}, {pso, "00C0000000"}, counting(128)},
        // 6100 and 61FF are not taken for "more data"
        {"6100", {counting(16) + "6100"}, {pso}, ""},
        {"61FF", {"61FF"}, {pso}, ""},
        {"refused", {"6982"}, {pso}, ""},
        // a chain that does not end in 9000 gives no signature, not half of one
        {"wrong length asked", {counting(16) + "6120", "6C10"}, {pso, "00C00000F0"}, ""},
        {"more than one GET RESPONSE needed", {counting(16) + "6120", counting(16, 16) + "6110"}, {pso, "00C00000F0"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCard card;
        for (const std::string &answer : c.answers)
            card.answer(answer);
        QByteArray signature = bytesOf("AABB");
        // Refused and broken-off chains return 0 as well, so success has to be read from whether
        // the signature grew.
        EXPECT_EQ(apdu_PSO_TCKK(CARD, PCI, bytesOf(digest), &signature), 0u);
        EXPECT_EQ(hexOf(signature), "AABB" + c.signature) << "appended to what was there";
        EXPECT_EQ(card.sent(), c.expected);
    }
}

TEST(TckkSignature, DataLengthAndFailedExchanges)
{
    {
        ScriptedCard card;
        card.answer("0102039000");
        QByteArray signature;
        EXPECT_EQ(apdu_PSO_TCKK(CARD, PCI, bytesOf(repeatHex("AB", 255)), &signature), 0u);
        EXPECT_EQ(card.sent(), Commands{"002A9E9AFF" + repeatHex("AB", 255) + "00"});
    }
    {
        ScriptedCard card;
        QByteArray signature;
        // 255 bytes is the most that the length byte can hold; one more gives 41 before the card
        // is contacted.
        EXPECT_EQ(apdu_PSO_TCKK(CARD, PCI, bytesOf(repeatHex("AB", 256)), &signature), 41u);
        EXPECT_TRUE(card.sent().empty());
        EXPECT_TRUE(signature.isEmpty());
    }
    const unsigned long removed = 0xFFFFFFFF80100069UL;  // SCARD_W_REMOVED_CARD widened with its sign
    // Ties the literal to the helper used by the other tests; the assertion stops the test if they
    // disagree, since the checks below compare against this value.
    ASSERT_EQ(removed, pcscCode(SCARD_W_REMOVED_CARD));
    {
        ScriptedCard card;
        card.fail(SCARD_W_REMOVED_CARD);
        QByteArray signature;
        EXPECT_EQ(apdu_PSO_TCKK(CARD, PCI, bytesOf("0102"), &signature), removed);
        EXPECT_TRUE(signature.isEmpty());
    }
    {
        ScriptedCard card;
        // Sixteen signature bytes have already arrived when the second exchange fails. They must
        // be dropped, so that the caller's buffer holds no partial signature.
        card.answer(counting(16) + "6120").fail(SCARD_W_REMOVED_CARD);
        QByteArray signature;
        EXPECT_EQ(apdu_PSO_TCKK(CARD, PCI, bytesOf("0102"), &signature), removed);
        EXPECT_TRUE(signature.isEmpty());
    }
}
