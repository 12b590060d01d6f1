// The APDU exchange and the reader answers, met with scripted answers (see fake-pcsc.h):
// status words, short and oversized answers, failures half-way, hostile length fields.
#include <gtest/gtest.h>

#include "fake-pcsc.h"
#include "log-capture.h"
#include "velk-apdu.h"
#include "velk-pcsc.h"

#include "devices/pcsc/velk-pcsc-internal.h"

using namespace velk::tolvane::apdu;
using tolvane::test::FakeAnswer;
using tolvane::test::FakePcsc;
using tolvane::test::fromHex;
using tolvane::test::toHex;

namespace {

const SCARD_IO_REQUEST *pci()
{
    return SCARD_PCI_T1;
}

// Bytes count up from first and wrap at 256, so filled(256, 0) holds 00 to FF once each and
// filled(256, 1) ends in 00. A lost, repeated or shifted byte then shows when contents are
// compared.
QByteArray filled(int size, char first)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>(first + i);
    return out;
}

// ---- the PC/SC code funnel ----

TEST(PcscResult, CodesAreSigned32BitValues)
{
    // On 64-bit Linux the pcsc-lite LONG is 64 bits wide, so a raw code can arrive as a positive
    // number: 0x8010000C is 2148532236. Taking its low 32 bits as signed gives 2148532236 -
    // 4294967296 = -2146435060, the form that the results and log lines below use.
    struct Case {
        LONG raw;
        long expected;
    };
    const Case cases[] = {
        {SCARD_S_SUCCESS, 0},
        {SCARD_E_NO_SMARTCARD, -2146435060},
        {SCARD_E_SHARING_VIOLATION, -2146435061},
        {SCARD_W_REMOVED_CARD, -2146434967},
        {SCARD_E_NO_READERS_AVAILABLE, -2146435026},
        {SCARD_F_INTERNAL_ERROR, -2146435071},
        {static_cast<LONG>(-2146435043), -2146435043},  // already normalised stays as it is
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pcscResult(c.raw), c.expected) << std::hex << c.raw;
        // Widened to the card operations' unsigned long with its sign.
        EXPECT_EQ(static_cast<unsigned long>(pcscResult(c.raw)), static_cast<unsigned long>(c.expected));
    }
    EXPECT_EQ(PCSC_E_NO_SMARTCARD, -2146435060);
    EXPECT_EQ(PCSC_W_REMOVED_CARD, -2146434967);
}

TEST(PcscResult, ErrorTextKnowsBothForms)
{
    const std::string text = pcscErrorText(PCSC_E_NO_SMARTCARD);
    EXPECT_EQ(text, pcsc_stringify_error(SCARD_E_NO_SMARTCARD));
    EXPECT_EQ(pcscErrorText(SCARD_E_NO_SMARTCARD), text);
    EXPECT_EQ(text.find("Unknown"), std::string::npos) << text;
    EXPECT_EQ(pcscErrorText(0), pcsc_stringify_error(SCARD_S_SUCCESS));
}

// ---- one exchange ----

struct ExchangeCase {
    const char *name;
    // Bytes, then optionally the PC/SC return code and the length reported to the caller, which a
    // case can set apart from the real byte count.
    FakeAnswer answer;
    long result;
    const char *response;
    const char *data;
    int sw;
};

// The return value speaks for the transmission alone: 0102036282 gives 0 although its status word
// is not 9000. The last two bytes become the status word and what precedes them the data, here
// 010203. With fewer than two bytes sw stays 0, so a caller has to check both the result and sw.
TEST(SendApdu, FillsTheRecordFromWhatCameBack)
{
    const ExchangeCase cases[] = {
        {"status word only", {fromHex("9000")}, 0, "9000", "", 0x9000},
        {"data and status", {fromHex("0102036282")}, 0, "0102036282", "010203", 0x6282},
        {"one byte", {fromHex("90")}, 0, "90", "", 0},
        {"nothing", {QByteArray()}, 0, "", "", 0},
        {"failed transmission", {fromHex("9000"), SCARD_E_NOT_TRANSACTED}, pcscResult(SCARD_E_NOT_TRANSACTED), "", "", 0},
        // A length beyond the receive buffer is not believed.
        {"length beyond the buffer", {fromHex("9000"), SCARD_S_SUCCESS, 5000}, 0, "", "", 0},
    };
    for (const ExchangeCase &c : cases) {
        FakePcsc fake;
        FakePcsc::transmit(c.answer);
        ResponseAPDU apdu;
        apdu.command = fromHex("00A4000C023F00");
        EXPECT_EQ(sendAPDU(FakePcsc::card(), pci(), &apdu), c.result) << c.name;
        EXPECT_EQ(toHex(apdu.response), c.response) << c.name;
        EXPECT_EQ(toHex(apdu.data), c.data) << c.name;
        EXPECT_EQ(apdu.dataLength, apdu.data.size()) << c.name;
        EXPECT_EQ(apdu.sw, c.sw) << c.name;
        EXPECT_EQ(apdu.sw1, c.sw >> 8) << c.name;
        EXPECT_EQ(apdu.sw2, c.sw & 0xFF) << c.name;
        EXPECT_EQ(FakePcsc::sentCommands(), std::vector<std::string>{"00A4000C023F00"}) << c.name;
    }
}

TEST(SendApdu, FullBufferIsTaken)
{
    FakePcsc fake;
    // The upper boundary: data and status word together fill the receive buffer exactly, and
    // nothing is cut or refused.
    QByteArray full = filled(RECEIVE_BUFFER_SIZE - 2, 1) + fromHex("9000");
    FakePcsc::transmit(FakeAnswer{full});
    ResponseAPDU apdu;
    apdu.command = fromHex("00B0000000");
    EXPECT_EQ(sendAPDU(FakePcsc::card(), pci(), &apdu), 0);
    EXPECT_EQ(apdu.dataLength, RECEIVE_BUFFER_SIZE - 2);
    EXPECT_EQ(apdu.response, full);
}

// ---- selection and the identity-card test ----

struct SelectCase {
    FakeAnswer answer;
    // Zero for an accepted selection, the status word for a refused one, or the signed PC/SC code
    // when the exchange gave no usable answer.
    int selectMF;
    int checkTCKK;
};

// Only 9000 at the end counts as success. File data in front of it, as in 6F0A8201389000, changes
// nothing, while 6283 is treated as a refusal. An answer of one byte carries no status word, so
// SELECT MF turns it into SCARD_F_COMM_ERROR. The identity-card check folds these failures into
// one error value.
TEST(Selection, MasterFileAndIdentityCardAnswers)
{
    const SelectCase cases[] = {
        {{fromHex("6F0A8201389000")}, 0, 0},
        {{fromHex("9000")}, 0, 0},
        {{fromHex("6A82")}, 0x6A82, tckk::ERROR_NOT_TCKK},   // 27266
        {{fromHex("6283")}, 0x6283, tckk::ERROR_NOT_TCKK},
        {{fromHex("90")}, static_cast<int>(pcscResult(SCARD_F_COMM_ERROR)), tckk::ERROR_NOT_TCKK},  // no status word
        {{fromHex("9000"), SCARD_W_REMOVED_CARD}, static_cast<int>(PCSC_W_REMOVED_CARD), tckk::ERROR_NOT_TCKK},
    };
    for (const SelectCase &c : cases) {
        FakePcsc fake;
        FakePcsc::transmit(c.answer);
        FakePcsc::transmit(c.answer);
        const int mf = apdu_SelectMF(FakePcsc::card(), pci());
        const int tckk = tckk::apdu_CheckIfTCKK(FakePcsc::card(), pci());
        EXPECT_EQ(FakePcsc::sentCommands(), (std::vector<std::string>{"00A40000023F0000", "00A40000023D1000"}));
        EXPECT_EQ(tckk, c.checkTCKK) << toHex(c.answer.bytes);
        EXPECT_EQ(mf, c.selectMF) << toHex(c.answer.bytes);
    }
}

// The identity-card check is sent only after the master file was selected, and the answer is true
// only when both are accepted. The blocks walk the three outcomes: refused at once, refused at the
// second step, accepted twice.
TEST(Selection, IsTCKKNeedsBothAnswers)
{
    {
        FakePcsc fake;
        FakePcsc::transmitHex("6A82");
        EXPECT_FALSE(isTCKK(FakePcsc::card(), pci()));
        EXPECT_EQ(FakePcsc::sentCommands().size(), 1u) << "no identity-card check after a refused SELECT MF";
    }
    {
        FakePcsc fake;
        FakePcsc::transmitHex("9000");
        FakePcsc::transmitHex("6A82");
        EXPECT_FALSE(isTCKK(FakePcsc::card(), pci()));
    }
    {
        FakePcsc fake;
        FakePcsc::transmitHex("9000");
        FakePcsc::transmitHex("9000");
        EXPECT_TRUE(isTCKK(FakePcsc::card(), pci()));
    }
}

// ---- reading a whole file ----

TEST(ReadBinary, SizeZeroOrNegativeSendsNothing)
{
    for (int size : {0, -1, -300}) {
        FakePcsc fake;
        QByteArray out = "kept";
        EXPECT_EQ(apdu_ReadBinary_Certificate(FakePcsc::card(), pci(), size, &out), 0);
        EXPECT_EQ(out, QByteArray("kept"));
        EXPECT_TRUE(FakePcsc::sentCommands().empty());
    }
}

// Each command asks for 256 bytes (the closing 00) and carries the offset in P1 P2: first 0000,
// then 0100 for 256. With 256 + 44 = 300 bytes in hand the requested size is reached and the loop
// ends without a third command. The bytes are appended, so what the buffer held before stays in
// front.
TEST(ReadBinary, ReadsInAnswersOf256AtGrowingOffsets)
{
    FakePcsc fake;
    const QByteArray first = filled(256, 0);
    const QByteArray second = filled(44, 7);
    FakePcsc::transmit(FakeAnswer{first + fromHex("9000")});
    FakePcsc::transmit(FakeAnswer{second + fromHex("6282")});  // end of file: its bytes still count
    QByteArray out = "pre";
    EXPECT_EQ(apdu_ReadBinary_Certificate(FakePcsc::card(), pci(), 300, &out), 0);
    EXPECT_EQ(out, QByteArray("pre") + first + second);
    EXPECT_EQ(FakePcsc::sentCommands(), (std::vector<std::string>{"00B0000000", "00B0010000"}));
}

// The size decides when to stop asking, not how much is kept. After the first 256 bytes the total
// is below 300, so another full answer is requested and appended whole, giving 512. Code that uses
// the buffer cannot take the size passed in as its length.
TEST(ReadBinary, LastAnswerMayExceedTheSize)
{
    FakePcsc fake;
    FakePcsc::transmit(FakeAnswer{filled(256, 0) + fromHex("9000")});
    FakePcsc::transmit(FakeAnswer{filled(256, 1) + fromHex("9000")});
    QByteArray out;
    EXPECT_EQ(apdu_ReadBinary_Certificate(FakePcsc::card(), pci(), 300, &out), 0);
    EXPECT_EQ(out.size(), 512);
}

// Two ways to end early with fewer bytes than asked for; what was read before stays in the output.
// A failed transmission returns its PC/SC code, whereas an answer with no data returns 0, so a
// result of 0 does not prove that the whole size was read.
TEST(ReadBinary, StopsAtAFailureOrAnAnswerWithoutData)
{
    {
        FakePcsc fake;
        FakePcsc::transmit(FakeAnswer{filled(256, 0) + fromHex("9000")});
        FakePcsc::transmit(FakeAnswer{QByteArray(), SCARD_W_REMOVED_CARD});
        QByteArray out;
        EXPECT_EQ(apdu_ReadBinary_Certificate(FakePcsc::card(), pci(), 1000, &out), PCSC_W_REMOVED_CARD);
        EXPECT_EQ(out.size(), 256);
        EXPECT_EQ(FakePcsc::sentCommands().size(), 2u);
    }
    {
        FakePcsc fake;
        // Ten bytes instead of 256 do not end the reading, since 1000 is not reached; the empty
        // answer after them does.
        FakePcsc::transmit(FakeAnswer{filled(10, 0) + fromHex("9000")});
        FakePcsc::transmitHex("6B00");
        QByteArray out;
        EXPECT_EQ(apdu_ReadBinary_Certificate(FakePcsc::card(), pci(), 1000, &out), 0);
        EXPECT_EQ(out.size(), 10);
        EXPECT_EQ(FakePcsc::sentCommands().size(), 2u);
    }
}

// A size the card cannot hold in P1 P2 offsets ends at the last addressable offset instead of
// sending short-file-identifier commands.
TEST(ReadBinary, HugeSizeEndsAtTheLastAddressableOffset)
{
    FakePcsc fake;
    // More answers than the 128 the function may use, so that running out of scripted answers is
    // not what ends the loop.
    for (int i = 0; i < 200; ++i)
        FakePcsc::transmit(FakeAnswer{filled(256, 0) + fromHex("9000")});
    QByteArray out;
    EXPECT_EQ(apdu_ReadBinary_Certificate(FakePcsc::card(), pci(), 1 << 30, &out), 0);
    const std::vector<std::string> sent = FakePcsc::sentCommands();
    // The top bit of P1 would turn the command into one with a short file identifier, so P1 ends
    // at 7F. Offsets 0000 to 7F00 in steps of 0100 make 128 commands and 128 * 256 = 32768 bytes;
    // the result is still 0.
    ASSERT_EQ(sent.size(), 128u);
    EXPECT_EQ(sent.back(), "00B07F0000");
    EXPECT_EQ(out.size(), 128 * 256);
}

// ---- reader answers: features and status ----

TEST(ReaderFeatures, VerifyPinDirectCodeFromTheFeatureList)
{
    struct Case {
        // A run of entries, each a tag byte, a length byte of 04 and a four-byte control code with
        // the high byte first: 06 04 420033B6 gives 0x420033B6. Without a complete entry for tag
        // 06 the result is 0.
        const char *features;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"", 0},
        {"0604420033B6", 0x420033B6},
        {"0104420033B1" "0604420033B6" "0A0442330012", 0x420033B6},
        {"0604420033B6" "0604AABBCCDD", 0xAABBCCDD},  // the last one wins
        {"0704420033B7" "1204420033C2", 0},           // no tag 06
        {"0604420033", 0},                            // a cut entry is no entry
        {"0104420033B1" "0604AABB", 0},
        {"06", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(velk::kxsigner::pcsc::verifyPinDirectControlCode(fromHex(c.features)), c.expected) << c.features;
}

TEST(ReaderFeatures, ReturnedLengthIsBoundedByTheBuffer)
{
    {
        FakePcsc fake;
        FakePcsc::control(FakeAnswer{fromHex("0604420033B6")});
        QByteArray features;
        EXPECT_EQ(velk::kxsigner::pcsc::readerFeatures(FakePcsc::card(), &features), 0);
        EXPECT_EQ(toHex(features), "0604420033B6");
    }
    {
        // Six bytes with a claimed length of 100000: the call still returns 0, but the list comes
        // back empty instead of being cut to the buffer.
        FakePcsc fake;
        FakePcsc::control(FakeAnswer{fromHex("0604420033B6"), SCARD_S_SUCCESS, 100000});
        QByteArray features;
        EXPECT_EQ(velk::kxsigner::pcsc::readerFeatures(FakePcsc::card(), &features), 0);
        EXPECT_TRUE(features.isEmpty());
    }
    {
        FakePcsc fake;
        FakePcsc::control(FakeAnswer{fromHex("0604420033B6"), SCARD_E_NOT_TRANSACTED});
        QByteArray features;
        EXPECT_EQ(velk::kxsigner::pcsc::readerFeatures(FakePcsc::card(), &features),
                  pcscResult(SCARD_E_NOT_TRANSACTED));
        EXPECT_TRUE(features.isEmpty());
        EXPECT_EQ(velk::kxsigner::pcsc::verifyPinDirectControlCode(features), 0u);
    }
}

TEST(CardStatus, LengthsAreBoundedByTheBuffers)
{
    using velk::kxsigner::pcsc::CardHandle;
    namespace detail = velk::kxsigner::pcsc::detail;
    CardHandle card;  // never connected: the scripted SCardStatus answers for it
    {
        FakePcsc fake;
        FakePcsc::status(FakeAnswer{QByteArray("Reader A", 9)}, FakeAnswer{fromHex("3B8180018080")});
        std::string name = "listed";
        std::string atr;
        EXPECT_EQ(detail::cardStatus(card, 52, &name, &atr), 0);
        EXPECT_EQ(name, "Reader A");
        EXPECT_EQ(atr, "3B8180018080");
    }
    {
        FakePcsc fake;
        // Both lengths exceed their buffers: 200 bytes with no terminator against a name size of
        // 52, and 40 ATR bytes against MAX_ATR_SIZE. The ATR is cut to the maximum and written as
        // two hex digits per byte, hence the factor 2 below.
        FakePcsc::status(FakeAnswer{QByteArray(200, 'R'), SCARD_S_SUCCESS, 200},
                         FakeAnswer{QByteArray(40, '\x3B'), SCARD_S_SUCCESS, 40});
        std::string name = "listed";
        std::string atr;
        EXPECT_EQ(detail::cardStatus(card, 52, &name, &atr), 0);
        EXPECT_LE(name.size(), 52u);
        EXPECT_EQ(atr.size(), 2u * MAX_ATR_SIZE);
    }
    {
        FakePcsc fake;
        // On failure neither output is written, so a caller that filled in the name beforehand
        // keeps it.
        FakePcsc::status(FakeAnswer{QByteArray("x", 2), SCARD_E_INSUFFICIENT_BUFFER}, FakeAnswer{});
        std::string name = "listed";
        std::string atr = "unset";
        EXPECT_NE(detail::cardStatus(card, 52, &name, &atr), 0);
        EXPECT_EQ(name, "listed");
        EXPECT_EQ(atr, "unset");
    }
}

// A name that is valid UTF-8 passes unchanged, including the two-byte letters C3 87 and C4 9F. A
// lone E9 at the end cannot be UTF-8, so the name is read as Latin-1 and that byte becomes C3 A9.
TEST(ReaderNames, Utf8StaysLatin1IsConverted)
{
    namespace detail = velk::kxsigner::pcsc::detail;
    EXPECT_EQ(detail::readerNameAsUtf8("Tolvane Virtual Reader 00 00"), "Tolvane Virtual Reader 00 00");
    EXPECT_EQ(detail::readerNameAsUtf8("Okuyucu \xC3\x87\xC4\x9F 00"), "Okuyucu \xC3\x87\xC4\x9F 00");
    EXPECT_EQ(detail::readerNameAsUtf8("Lecteur \xE9"), "Lecteur \xC3\xA9");
}

TEST(Hex, UpperCaseTwoDigitsPerByte)
{
    const unsigned char atr[] = {0x3B, 0x0A, 0xFF, 0x00};
    EXPECT_EQ(velk::kxsigner::pcsc::toUpperHex(atr, sizeof(atr)), "3B0AFF00");
    EXPECT_EQ(velk::kxsigner::pcsc::toUpperHex(atr, 0), "");
}

// ---- a slot operation's exception ending ----

TEST(SessionException, CodeTextOrUndefinedAndTwelveWhenNothingIsPending)
{
    using velk::kxsigner::pcsc::resultAfterException;
    // resultAfterException is called inside a handler and finds out there what was thrown: an int
    // is logged as a code with its text, a C string as the reason, and the runtime_error as
    // undefined. Its second argument is the result so far; 0 becomes 12, while 73 is kept.
    tolvane::test::PcscLogCapture log;
    long result = 0;
    try {
        throw static_cast<int>(PCSC_E_NO_SMARTCARD);
    } catch (...) {
        result = resultAfterException("Cannot perform Reset PIN", 0);
    }
    EXPECT_EQ(result, 12);
    EXPECT_TRUE(log.has(el::Level::Error, "PCSC: Cannot perform Reset PIN - PCSC failed with code -2146435060 - " +
                                              pcscErrorText(PCSC_E_NO_SMARTCARD)))
        << log.dump();
    try {
        throw "card gone";
    } catch (...) {
        result = resultAfterException("Cannot perform Reset PIN", 73);
    }
    EXPECT_EQ(result, 73);
    EXPECT_TRUE(log.has("PCSC: Cannot perform Reset PIN - PCSC failed due to card gone"));
    try {
        throw std::runtime_error("x");
    } catch (...) {
        result = resultAfterException("Cannot list smartcards", 0);
    }
    EXPECT_EQ(result, 12);
    EXPECT_TRUE(log.has("PCSC: Cannot list smartcards due to an undefined error"));
    // With no exception in flight a bare rethrow would end the program, so this case has to be
    // recognised before the type is looked at; the result is still 12.
    EXPECT_EQ(resultAfterException("outside a catch", 0), 12);
}

} // namespace

// ---- context, reader list, connection: the paths the rig cannot produce ----

namespace session {

using velk::kxsigner::pcsc::CardConnection;
using velk::kxsigner::pcsc::runCardSession;
using velk::kxsigner::pcsc::SmartCard;

long countCall(int *calls)
{
    ++*calls;
    return 0;
}

// Compares totals, so it belongs after the last session of a test has returned. Zero against zero
// passes too.
void expectBalanced()
{
    const FakePcsc::Counts counts = FakePcsc::counts();
    EXPECT_EQ(counts.released, counts.established);
    EXPECT_EQ(counts.disconnected, counts.connected);
}

TEST(ReaderList, NamesAreReadWithinWhatWasDelivered)
{
    struct Case {
        const char *name;
        FakeAnswer length;
        FakeAnswer names;
        long result;
        std::vector<std::string> expected;
    };
    // Names come as zero-terminated strings with an extra zero at the end: 10 + 1 + 10 + 1 + 1 =
    // 23, passed explicitly because QByteArray would otherwise stop at the first zero. Parsing is
    // held to both the delivered length and the buffer, so a missing terminator or a claimed
    // 100000 still yields one name. Having no readers is an empty list with result 0, not an
    // error.
    const Case cases[] = {
        {"two readers", {QByteArray(), SCARD_S_SUCCESS, 23}, {QByteArray("Reader One\0Reader Two\0\0", 23)}, 0,
         {"Reader One", "Reader Two"}},
        {"no reader service-side", {QByteArray(), SCARD_E_NO_READERS_AVAILABLE}, {}, 0, {}},
        {"readers gone between the calls", {QByteArray(), SCARD_S_SUCCESS, 23},
         {QByteArray(), SCARD_E_NO_READERS_AVAILABLE}, 0, {}},
        {"length of one", {QByteArray(), SCARD_S_SUCCESS, 1}, {QByteArray("\0", 1)}, 0, {}},
        {"no final terminator", {QByteArray(), SCARD_S_SUCCESS, 10}, {QByteArray("Reader One")}, 0, {"Reader One"}},
        {"delivered length beyond the buffer", {QByteArray(), SCARD_S_SUCCESS, 11},
         {QByteArray("Reader One\0", 11), SCARD_S_SUCCESS, 100000}, 0, {"Reader One"}},
        {"absurd length", {QByteArray(), SCARD_S_SUCCESS, 0x7FFFFFFF}, {}, pcscResult(SCARD_E_INSUFFICIENT_BUFFER), {}},
        {"service gone", {QByteArray(), SCARD_E_NO_SERVICE}, {}, pcscResult(SCARD_E_NO_SERVICE), {}},
    };
    for (const Case &c : cases) {
        FakePcsc fake;
        FakePcsc::readerList(c.length, c.names);
        std::vector<std::string> names;
        EXPECT_EQ(velk::kxsigner::pcsc::listReaderNames(0xC0, &names), c.result) << c.name;
        EXPECT_EQ(names, c.expected) << c.name;
    }
}

TEST(ScriptedSession, NoServiceOrNoReaderList)
{
    {
        FakePcsc fake;
        // Without a context nothing else can start: the session, both listings and the event check
        // return 2 and no step runs.
        FakePcsc::establishResult(SCARD_E_NO_SERVICE);
        tolvane::test::PcscLogCapture log;
        int calls = 0;
        EXPECT_EQ(runCardSession(1, [&calls](const CardConnection &) { return countCall(&calls); }), 2);
        EXPECT_TRUE(log.has(el::Level::Error, "PCSC: " + pcscErrorText(SCARD_E_NO_SERVICE))) << log.dump();
        std::vector<SmartCard> cards;
        EXPECT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 2);
        EXPECT_EQ(velk::kxsigner::pcsc::listTCKKReaders(&cards), 2);
        EXPECT_EQ(velk::kxsigner::pcsc::checkCardEvent(10), 2);
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(cards.empty());
    }
    {
        FakePcsc fake;
        // Here the context exists and the size query succeeds, but fetching the names fails. The
        // result is 2 again, yet now each of the three calls has a context to release.
        FakePcsc::readerList(FakeAnswer{QByteArray(), SCARD_S_SUCCESS, 23}, FakeAnswer{QByteArray(), SCARD_E_NO_MEMORY});
        std::vector<SmartCard> cards;
        EXPECT_EQ(runCardSession(1, [](const CardConnection &) -> long { return 0; }), 2);
        EXPECT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 2);
        EXPECT_EQ(velk::kxsigner::pcsc::listTCKKReaders(&cards), 2);
        EXPECT_EQ(FakePcsc::counts().established, 3);
        expectBalanced();
    }
}

// No reader at all: the session reports no terminal; the listings list nothing.
TEST(ScriptedSession, EmptyReaderList)
{
    FakePcsc fake;
    FakePcsc::readerList(FakeAnswer{QByteArray(), SCARD_E_NO_READERS_AVAILABLE}, FakeAnswer{});
    tolvane::test::PcscLogCapture log;
    EXPECT_EQ(runCardSession(1, [](const CardConnection &) -> long { return 0; }), 8);
    // Two entries are there beforehand to show that a listing appends and that its logged number
    // counts the whole vector, not just what it found.
    std::vector<SmartCard> cards(2);
    EXPECT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 0);
    EXPECT_EQ(velk::kxsigner::pcsc::listTCKKReaders(&cards), 0);
    EXPECT_EQ(cards.size(), 2u);
    EXPECT_EQ(log.count("PCSC: Number of Smart Cards: 2"), 2);
    EXPECT_EQ(log.count("PCSC: Released the smart card context"), 3);
    expectBalanced();
}

// A protocol other than T=0 or T=1: no APDU, disconnected at once, no terminal to work with.
TEST(ScriptedSession, UnknownProtocolGivesNoTerminalFound)
{
    FakePcsc fake;
    FakePcsc::connectAnswer(SCARD_S_SUCCESS, SCARD_PROTOCOL_RAW);
    tolvane::test::PcscLogCapture log;
    int calls = 0;
    EXPECT_EQ(runCardSession(2, [&calls](const CardConnection &) { return countCall(&calls); }), 8);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(log.has(el::Level::Error, "PCSC: Active protocol unnegotiated or unknown Reader Two"));
    EXPECT_TRUE(log.has("PCSC: Disconnected from smart card Reader Two"));
    std::vector<SmartCard> readers;
    EXPECT_EQ(velk::kxsigner::pcsc::listTCKKReaders(&readers), 0);
    EXPECT_TRUE(readers.empty());
    EXPECT_TRUE(FakePcsc::sentCommands().empty());
    expectBalanced();
}

TEST(ScriptedSession, ReleaseFailure)
{
    FakePcsc fake;
    FakePcsc::releaseResult(SCARD_E_INVALID_HANDLE);
    FakePcsc::connectAnswer(SCARD_E_NO_SMARTCARD, 0);
    std::vector<SmartCard> cards;
    // The session reports it when nothing else is to report; listSmartCards ignores it.
    {
        velk::kxsigner::pcsc::CardSessionOptions quiet;
        // Takes the failed connection out of the result; otherwise its code would be reported and
        // the release failure would not show.
        quiet.connectionFailureIsResult = false;
        EXPECT_EQ(runCardSession(1, [](const CardConnection &) -> long { return 0; }, quiet),
                  pcscResult(SCARD_E_INVALID_HANDLE));
    }
    EXPECT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 0);
    EXPECT_EQ(velk::kxsigner::pcsc::listTCKKReaders(&cards), pcscResult(SCARD_E_INVALID_HANDLE));
    EXPECT_EQ(cards.size(), 2u);  // two readers without a card
}

// An exception inside a listing is caught; the handles are still given back.
TEST(ScriptedSession, ExceptionInsideAListing)
{
    FakePcsc fake;
    // The third argument is an int that the fake throws while a listing is at work; both listings
    // turn it into 12 with the same log line.
    FakePcsc::connectAnswer(SCARD_S_SUCCESS, SCARD_PROTOCOL_T1, static_cast<int>(pcscResult(SCARD_E_NO_SMARTCARD)));
    tolvane::test::PcscLogCapture log;
    std::vector<SmartCard> cards;
    EXPECT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 12);
    EXPECT_EQ(velk::kxsigner::pcsc::listTCKKReaders(&cards), 12);
    EXPECT_EQ(log.count("PCSC: Cannot list smartcards - PCSC failed with code -2146435060 - " +
                        pcscErrorText(SCARD_E_NO_SMARTCARD)),
              2)
        << log.dump();
    // The balance below would also hold at zero, so the number of contexts is checked on its own.
    EXPECT_EQ(FakePcsc::counts().released, 2);
    expectBalanced();
}

} // namespace session
