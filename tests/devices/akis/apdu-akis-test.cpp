// The AKIS command set against a scripted card: the bytes sent and how every answer is judged.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted-card.h"
#include "velk-apdu-akis.h"

using namespace velk::tolvane::apdu::akis;
using tolvane::test::bytesOf;
using tolvane::test::hexOf;
using tolvane::test::readerNamed;
using tolvane::test::repeatHex;
using tolvane::test::ScriptedCard;
using Commands = std::vector<std::string>;

namespace {

// Runs the AKIS command functions against a card that replays prepared answers, then compares the
// recorded command bytes and the returned code with fixed values. A test queues status words or
// data with answer(), or a PC/SC error with fail(), calls the function and then reads sent(),
// which holds the commands as upper-case hexadecimal text. Answers are used up in order, so the
// table-driven tests build a new card for every row. Zero means success, while a refusal comes
// back as a small code, the raw status word or a PC/SC code, depending on the function.
const SCARDHANDLE CARD = ScriptedCard::handle();
const SCARD_IO_REQUEST *const PCI = ScriptedCard::pci();
const bool NOT_TCKK = false;
const bool TCKK = true;

} // namespace

TEST(AkisVerifyPin, StatusWordsMapToTheVerifyPinCodes)
{
    // In 63Cx the x is the number of tries left: none left gives 38, the same as 6984, one to
    // three give 27, and 63C4 falls in with the other refusals as 16.
    const struct {
        const char *answer;
        unsigned long code;
    } cases[] = {
        {"9000", 0},  {"63C0", 38}, {"63C1", 27}, {"63C2", 27}, {"63C3", 27},
        {"63C4", 16}, {"6984", 38}, {"6982", 16}, {"6983", 16}, {"6700", 16},
    };
    for (const auto &c : cases) {
        ScriptedCard card;
        card.answer(c.answer);
        EXPECT_EQ(apdu_VerifyPIN(readerNamed("Plain Reader 00 00"), CARD, PCI, "1234", NOT_TCKK), c.code) << c.answer;
        // Header 00 20 00 81, then the length 04 and the PIN as ASCII digits, so 1234 travels as
        // 31 32 33 34.
        EXPECT_EQ(card.sent(), Commands{"002000810431323334"}) << c.answer;
    }
    ScriptedCard card;
    // A transmission failure also ends up as 16, so the caller cannot tell it from a refusal here;
    // the application selection and the signature return the PC/SC code instead.
    card.fail(SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(apdu_VerifyPIN(readerNamed("Plain Reader 00 00"), CARD, PCI, "1234", NOT_TCKK), 16u);
}

TEST(AkisVerifyPin, CommandFollowsThePinPadRule)
{
    // Length 06 and six FF bytes stand where the PIN would be, so the PIN passed in never reaches
    // the command. The row with an empty PIN therefore expects the same bytes as the one with
    // 1234.
    const std::string pinPadForm = "002000810" "6FFFFFFFFFFFF00";
    const struct {
        const char *readerName;
        std::string pin;
        std::string command;
    } cases[] = {
        {"Tolvane TRV-320 Virtual 00 00", "1234", pinPadForm},
        {"Reader TRV-310", "", pinPadForm},
        {"tolvane trv-320 virtual 00 00", "1234", "002000810431323334"},  // the test is case-sensitive
        {"Plain Reader", "", "0020008100"},
        {"Plain Reader", std::string(255, '7'), "00200081FF" + repeatHex("37", 255)},
    };
    for (const auto &c : cases) {
        ScriptedCard card;
        card.answer("9000");
        EXPECT_EQ(apdu_VerifyPIN(readerNamed(c.readerName), CARD, PCI, c.pin, NOT_TCKK), 0u) << c.readerName;
        EXPECT_EQ(card.sent(), Commands{c.command}) << c.readerName;
    }
}

TEST(AkisVerifyPin, PinTooLongForOneLengthByteIsNotSent)
{
    ScriptedCard card;
    // A length of 256 would wrap to 00 in the single length byte; 255 (FF) in the test above is
    // the longest PIN that is sent.
    EXPECT_EQ(apdu_VerifyPIN(readerNamed("Plain Reader"), CARD, PCI, std::string(256, '1'), NOT_TCKK), 27u);
    EXPECT_TRUE(card.sent().empty());
}

TEST(AkisPinCommands, BytesOfLoginsAndPinChanges)
{
    // SELECT by application name: 07 is the length of the ASCII text PKCS-15. Both logins send it
    // before they present the PIN.
    const std::string selectPkcs15 = "00A4040007504B43532D313500";
    {
        ScriptedCard card;
        card.answer("9000").answer("9000");
        EXPECT_EQ(apdu_LoginAsSecurityOfficer(CARD, PCI, "12345678"), 0u);
        // The two logins differ in the PIN reference: 82 for the security officer, 81 for the
        // holder.
        EXPECT_EQ(card.sent(), (Commands{selectPkcs15, "00200082083132333435363738"}));
    }
    {
        ScriptedCard card;
        card.answer("9000").answer("9000");
        EXPECT_EQ(apdu_LoginAsStandardUser(CARD, PCI, "1234"), 0u);
        EXPECT_EQ(card.sent(), (Commands{selectPkcs15, "002000810431323334"}));
    }
    {
        ScriptedCard card;
        card.answer("9000");
        EXPECT_EQ(apdu_SetPin(CARD, PCI, "4321"), 0u);
        // Only the new PIN travels, and no SELECT goes ahead of it, so the command acts on
        // whatever application is current on the card.
        EXPECT_EQ(card.sent(), Commands{"002C0281043433323100"});
    }
    {
        ScriptedCard card;
        card.answer("9000");
        EXPECT_EQ(apdu_ChangePin(CARD, PCI, "1234", "98765"), 0u);
        // Old and new PIN follow each other without a separator under one length: 4 + 5 digits
        // give 09. The card has to know the length of the old PIN to split them.
        EXPECT_EQ(card.sent(), Commands{"002400810931323334393837363" "5"});
    }
}

// A failed SELECT gives 73 in both logins, and the PIN is then not presented, so no try is spent.
// After that the codes part: a refused holder PIN is 27, a refused security officer PIN 73.
// Setting and changing a PIN answer 73 even for 63C1, so the tries left do not reach the caller.
TEST(AkisPinCommands, RefusalsGiveTheirCodesAndStopTheSequence)
{
    {
        ScriptedCard card;  // no PKCS-15 application
        card.answer("6A82");
        EXPECT_EQ(apdu_LoginAsStandardUser(CARD, PCI, "1234"), 73u);
        EXPECT_EQ(card.sent().size(), 1u);
    }
    {
        ScriptedCard card;
        card.answer("6A82");
        EXPECT_EQ(apdu_LoginAsSecurityOfficer(CARD, PCI, "12345678"), 73u);
        EXPECT_EQ(card.sent().size(), 1u);
    }
    {
        ScriptedCard card;  // every refusal of the holder PIN is 27, whatever the status word
        card.answer("9000").answer("6983");
        EXPECT_EQ(apdu_LoginAsStandardUser(CARD, PCI, "1234"), 27u);
    }
    {
        ScriptedCard card;
        card.answer("9000").answer("63C2");
        EXPECT_EQ(apdu_LoginAsSecurityOfficer(CARD, PCI, "12345678"), 73u);
    }
    {
        ScriptedCard card;
        card.answer("6982");
        EXPECT_EQ(apdu_SetPin(CARD, PCI, "4321"), 73u);
    }
    {
        ScriptedCard card;
        card.answer("63C1");
        EXPECT_EQ(apdu_ChangePin(CARD, PCI, "1234", "9876"), 73u);
    }
}

TEST(AkisPinCommands, PinsTooLongForOneLengthByteAreNotSent)
{
    ScriptedCard card;
    // The limit applies to the sum: each PIN alone would fit, but 200 + 56 = 256 does not.
    EXPECT_EQ(apdu_ChangePin(CARD, PCI, std::string(200, '1'), std::string(56, '2')), 27u);
    EXPECT_EQ(apdu_SetPin(CARD, PCI, std::string(256, '2')), 27u);
    EXPECT_EQ(apdu_LoginAsSecurityOfficer(CARD, PCI, std::string(256, '2')), 27u);
    EXPECT_EQ(apdu_LoginAsStandardUser(CARD, PCI, std::string(256, '2')), 27u);
    EXPECT_TRUE(card.sent().empty());
}

// The directory 3D00 is tried first and 3D01 after a refusal, while a TCKK card gets 3D01 at once.
// Since the answer to the second attempt is not judged, a result of 0 after two commands does not
// prove that a directory is selected; a caller learns that only from its next command.
TEST(AkisSelectApplication, TriesTheSecondDirectoryOnlyWhenTheFirstIsRefused)
{
    {
        ScriptedCard card;
        card.answer("9000");
        EXPECT_EQ(apdu_SelectDF_AKIS_ESignatureApp(CARD, PCI, NOT_TCKK), 0u);
        EXPECT_EQ(card.sent(), Commands{"00A40000023D0000"});
    }
    {
        ScriptedCard card;
        card.answer("6A82").answer("6A82");  // the second answer is not judged here
        EXPECT_EQ(apdu_SelectDF_AKIS_ESignatureApp(CARD, PCI, NOT_TCKK), 0u);
        EXPECT_EQ(card.sent(), (Commands{"00A40000023D0000", "00A40000023D0100"}));
    }
    {
        ScriptedCard card;
        card.answer("9000");
        EXPECT_EQ(apdu_SelectDF_AKIS_ESignatureApp(CARD, PCI, TCKK), 0u);
        EXPECT_EQ(card.sent(), Commands{"00A40000023D0100"});
    }
    {
        ScriptedCard card;
        card.fail(SCARD_W_REMOVED_CARD);
        // The PC/SC code 80100069 comes back sign-extended to 64 bits, and a dead connection is
        // not tried with the second directory.
        EXPECT_EQ(apdu_SelectDF_AKIS_ESignatureApp(CARD, PCI, NOT_TCKK), 0xFFFFFFFF80100069ul);
        EXPECT_EQ(card.sent().size(), 1u);
    }
}

TEST(AkisSelectCertificateFile, SizeComesFromTheControlInformationOnly)
{
    const unsigned char fileId[2] = {0x2F, 0x10};
    // Tag 62 with 14 bytes of content; its element 80 02 0456 holds the file size, 0x0456 = 1110
    // bytes. The elements after it (82, 83, 8A) must not disturb the reading.
    const std::string fci = "620E8002045682010183022F108A0105";
    {
        ScriptedCard card;
        card.answer(fci + "9000");
        int size = -7;
        EXPECT_EQ(apdu_SelectEF_AKIS_Certificate(CARD, PCI, fileId, &size), 0u);
        EXPECT_EQ(size, 0x0456);
        EXPECT_EQ(card.sent(), Commands{"00A40200022F1000"});
    }
    {
        ScriptedCard card;
        // 611C announces 1C bytes, and that count becomes the last byte of GET RESPONSE. The size
        // is then taken from the second answer.
        card.answer("611C").answer(fci + "9000");
        int size = -7;
        EXPECT_EQ(apdu_SelectEF_AKIS_Certificate(CARD, PCI, fileId, &size), 0u);
        EXPECT_EQ(size, 0x0456);
        EXPECT_EQ(card.sent(), (Commands{"00A40200022F1000", "00C000001C"}));
    }
    // Only 6A82 is passed on, so a caller can tell a missing file from the other failures, which
    // all give 1. A bare 9000 fails too, because without control information there is no size.
    const struct {
        std::vector<std::string> answers;
        unsigned long code;
    } failures[] = {
        {{"6A82"}, 0x6A82},
        {{"6982"}, 1},
        {{"620380029000"}, 1},         // control information too short to hold the size
        {{"6104", "620380029000"}, 1},
        {{"9000"}, 1},
    };
    for (const auto &f : failures) {
        ScriptedCard card;
        for (const std::string &a : f.answers)
            card.answer(a);
        int size = -7;
        EXPECT_EQ(apdu_SelectEF_AKIS_Certificate(CARD, PCI, fileId, &size), f.code) << f.answers.front();
        // The output keeps its old value on failure, so it may be used only after a result of 0.
        EXPECT_EQ(size, -7) << f.answers.front();
    }
}

TEST(AkisSecurityEnvironment, FormsAndMechanisms)
{
    // The first form carries the key index in P2 (C3 02). If it is refused, the second form names
    // the algorithm (92 for RSA, 9B for ECDSA, matched without regard to case) and the key as 80
    // plus the index, so index 2 becomes 82. An unknown algorithm ends after the first refusal,
    // and index -1 sends nothing. With isTCKK set, the second form goes out alone, with 92 and 81
    // whatever index and algorithm are passed.
    const struct {
        const char *name;
        int keyIndex;
        bool isTCKK;
        QString algorithm;
        std::vector<std::string> answers;
        unsigned long code;
        Commands commands;
    } cases[] = {
        {"first form accepted", 2, false, "rsa-with-sha256", {"9000"}, 0, {"0022C30200"}},
        {"rel2 RSA", 2, false, "rsa-with-sha256", {"6A88", "9000"}, 0,
         {"0022C30200", "002241B60680019284018200"}},
        {"rel2 ECDSA", 1, false, "ECDSA-with-SHA384", {"6A88", "9000"}, 0,
         {"0022C30100", "002241B60680019B84018100"}},
        {"rel2 refused", 1, false, "ecdsa-with-sha256", {"6A88", "6A80"}, 2,
         {"0022C30100", "002241B60680019B84018100"}},
        {"unknown algorithm", 3, false, "sha256", {"6A88"}, 2, {"0022C30300"}},
        {"no key index", -1, false, "rsa-with-sha256", {}, 2, {}},
        {"identity card", 7, true, "ecdsa-with-sha256", {"9000"}, 0, {"002241B60680019284018100"}},
        {"identity card refused", 7, true, "rsa-with-sha256", {"6A88"}, 2, {"002241B60680019284018100"}},
    };
    for (const auto &c : cases) {
        ScriptedCard card;
        for (const std::string &a : c.answers)
            card.answer(a);
        EXPECT_EQ(apdu_MSE_RSA_PKCS_1_5(CARD, PCI, c.keyIndex, c.isTCKK, c.algorithm), c.code) << c.name;
        EXPECT_EQ(card.sent(), c.commands) << c.name;
    }
}

TEST(AkisSignature, CollectsTheSignatureAndRefusesFailures)
{
    const QByteArray data = bytesOf("AABBCC");
    // 03 is the length of the data AABBCC, and the closing 00 asks for as many bytes as the card
    // has.
    const std::string command = "002A9E9A03AABBCC00";
    const std::string sixteen = "000102030405060708090A0B0C0D0E0F";
    // Data that arrives along with 61xx is kept and joined with what GET RESPONSE brings: AABB,
    // then CCDD. A 9000 without any data counts as a failure and returns 0x9000, so callers must
    // compare the result with 0 and not with the status word for success.
    const struct {
        const char *name;
        std::vector<std::string> answers;
        unsigned long code;
        std::string signature;  // hexadecimal; the output starts with the bytes 5859
        Commands commands;
    } cases[] = {
        {"direct answer", {"112233449000"}, 0, "11223344", {command}},
        {"61xx then GET RESPONSE", {"6110", sixteen + "9000"}, 0, sixteen, {command, "00C0000010"}},
        {"data with 61xx", {"AABB6102", "CCDD9000"}, 0, "AABBCCDD", {command, "00C0000002"}},
        {"refused", {"6982"}, 0x6982, "", {command}},
        {"6100 is no 61xx", {"6100"}, 0x6100, "", {command}},
        {"GET RESPONSE refused", {"6110", "6C10"}, 0x6C10, "", {command, "00C0000010"}},
        {"9000 without signature", {"9000"}, 0x9000, "", {command}},
    };
    for (const auto &c : cases) {
        ScriptedCard card;
        for (const std::string &a : c.answers)
            card.answer(a);
        // The signature is appended to what the array holds, and after a failure the two old bytes
        // are all that is left.
        QByteArray signature("XY");
        EXPECT_EQ(apdu_PSO_ESignature(CARD, PCI, "rsa-with-sha256", data, &signature), c.code) << c.name;
        EXPECT_EQ(hexOf(signature), "5859" + c.signature) << c.name;
        EXPECT_EQ(card.sent(), c.commands) << c.name;
    }
}

TEST(AkisSignature, TransmissionFailureIsReturnedAsPcscCode)
{
    ScriptedCard card;
    card.fail(SCARD_E_NO_SMARTCARD);
    QByteArray signature;
    EXPECT_EQ(apdu_PSO_ESignature(CARD, PCI, "rsa-with-sha256", bytesOf("01"), &signature), 0xFFFFFFFF8010000Cul);
    EXPECT_TRUE(signature.isEmpty());
}

TEST(AkisSignature, DataTooLongForOneLengthByteIsNotSent)
{
    ScriptedCard card;
    QByteArray signature;
    EXPECT_EQ(apdu_PSO_ESignature(CARD, PCI, "rsa-with-sha256", QByteArray(256, 'a'), &signature), 41u);
    EXPECT_TRUE(card.sent().empty());

    // The same card goes on, since the refused call above used no answer: 255 bytes is the longest
    // input that is sent.
    card.answer("01029000");
    EXPECT_EQ(apdu_PSO_ESignature(CARD, PCI, "rsa-with-sha256", QByteArray(255, 'a'), &signature), 0u);
    ASSERT_EQ(card.sent().size(), 1u);
    EXPECT_EQ(card.sent()[0].substr(0, 10), "002A9E9AFF");
    // Five header bytes, 255 of data and the closing 00 make 261 bytes, two characters each.
    EXPECT_EQ(card.sent()[0].size(), 2u * (5 + 255 + 1));
}

TEST(AkisSignature, EndlessMoreDataIsNotFollowedForEver)
{
    ScriptedCard card;
    // Each of the 40 further answers brings 254 bytes and announces more. The function has to give
    // up by itself, return the last status word and drop what it collected, so that no partial
    // signature is handed out.
    card.answer("61FE");
    for (int i = 0; i < 40; ++i)
        card.answer(repeatHex("AA", 254) + "61FE");
    QByteArray signature;
    EXPECT_EQ(apdu_PSO_ESignature(CARD, PCI, "rsa-with-sha256", bytesOf("01"), &signature), 0x61FEu);
    EXPECT_TRUE(signature.isEmpty());
    EXPECT_LT(card.sent().size(), 20u);
}

TEST(AkisSignature, EcdsaHalvesBecomeDerIntegers)
{
    // r has its top bit set (gets a leading 00), s starts with two zero bytes (loses them).
    const std::string r = "80" + repeatHex("01", 31);
    const std::string s = "0000" + repeatHex("7F", 30);
    // The card's 64 bytes are cut in the middle into r and s. r takes 2 + 33 bytes (length 21), s
    // takes 2 + 30 (length 1E), together 67 = 0x43, the length of the SEQUENCE.
    const std::string expected = "3043" "022100" + r + "021E" + s.substr(4);

    ScriptedCard card;
    card.answer(r + s + "9000");
    QByteArray signature;
    EXPECT_EQ(apdu_PSO_ESignature(CARD, PCI, "ecdsa-with-sha256", QByteArray(32, 'h'), &signature), 0u);
    EXPECT_EQ(hexOf(signature), expected);
}

TEST(AkisSignature, EcdsaValueOfOddLengthIsRefused)
{
    ScriptedCard card;
    // 65 bytes cannot be cut into two equal halves. The status word 9000 is returned as the error,
    // and nothing is written to the output.
    card.answer(repeatHex("11", 65) + "9000");
    QByteArray signature;
    EXPECT_EQ(apdu_PSO_ESignature(CARD, PCI, "ecdsa-with-sha256", QByteArray(32, 'h'), &signature), 0x9000u);
    EXPECT_TRUE(signature.isEmpty());
}
