// The APDU exchange on the simulator's cards: selection, the identity-card test, whole-file reads.

#include "rig-fixture.h"
#include "test-support.h"
#include "velk-apdu.h"
#include "velk-pcsc.h"

using namespace tolvane::test;
using namespace velk::tolvane::apdu;
using velk::kxsigner::pcsc::CardConnection;
using velk::kxsigner::pcsc::runCardSession;

namespace {

class ApduExchange : public ReaderRigTest {};

// SELECT of a file below the current directory.
bool selectDirectory(const CardConnection &card, const char *fid)
{
    ResponseAPDU apdu;
    // Header 00 A4 00 00, length 02, the file identifier, then 00 for the expected length: "3D00"
    // gives 00A40000023D0000.
    apdu.command = QByteArray::fromHex(QByteArray("00A4000002") + fid + "00");
    return sendAPDU(card.card, card.sendPci, &apdu) == 0 && apdu.sw == SW_SUCCESS;
}

// The same for a transparent file; its size from the control information (tag 80), -1 on failure.
int selectFile(const CardConnection &card, const char *fid)
{
    ResponseAPDU apdu;
    apdu.command = QByteArray::fromHex(QByteArray("00A4000002") + fid + "00");
    // Two separate failures: a non-zero return means the exchange itself failed, while sw is the
    // card's own verdict on a command that did arrive.
    if (sendAPDU(card.card, card.sendPci, &apdu) != 0 || apdu.sw != SW_SUCCESS)
        return -1;
    // Looks for tag 80 with length 02, whose value is the two size bytes right after it. The bound
    // at + 4 rejects an answer cut off inside that value.
    const int at = apdu.data.indexOf(QByteArray::fromHex("8002"));
    if (at < 0 || at + 4 > apdu.data.size())
        return -1;
    // High byte first: 80 02 05 DC gives 0x05DC, that is 1500. Without the casts a byte such as DC
    // could be sign-extended to a negative number and spoil the sum.
    return (static_cast<unsigned char>(apdu.data[at + 2]) << 8) | static_cast<unsigned char>(apdu.data[at + 3]);
}

// Runs the same three calls against each kind of card in reader 0, which is slot 1 for
// runCardSession.
TEST_F(ApduExchange, MasterFileAndIdentityCardTestOnEachPersonality)
{
    struct Case {
        const char *personality;
        int checkTCKK;
        bool isTCKK;
    };
    const Case cases[] = {{"tckk", 0, true}, {"akis", tckk::ERROR_NOT_TCKK, false}, {"blank", tckk::ERROR_NOT_TCKK, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.personality);
        const std::string personality = c.personality;
        if (personality == "tckk")
            insertTckk(0);
        else if (personality == "akis")
            insertAkis(0);
        else
            insertBlank(0, UNKNOWN_ATR);
        // Cleared after the card is in, so the log compared below starts with this session.
        CardSimulator::clearLog(0);
        // The starting values differ from success, so a session whose body never ran cannot pass
        // for a good selection.
        int selected = -1;
        int check = -1;
        bool identity = false;
        EXPECT_EQ(runCardSession(1, [&](const CardConnection &card) -> long {
                      selected = apdu_SelectMF(card.card, card.sendPci);
                      check = tckk::apdu_CheckIfTCKK(card.card, card.sendPci);
                      identity = isTCKK(card.card, card.sendPci);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(selected, 0);
        EXPECT_EQ(check, c.checkTCKK);
        EXPECT_EQ(identity, c.isTCKK);
        // The pair 3F00 then 3D10 is sent twice, and it is the same on each personality: a card
        // that turns out not to be an identity card gets no shorter or longer exchange.
        const std::vector<std::string> expected = {"00A40000023F0000", "00A40000023D1000", "00A40000023F0000",
                                                   "00A40000023D1000"};
        EXPECT_EQ(loggedCommands(0), expected);
        // Frees reader 0 for the next personality.
        CardSimulator::remove(0);
    }
}

TEST_F(ApduExchange, StatusWordOnlyAnswer)
{
    insertAkis(0);
    ResponseAPDU apdu;
    EXPECT_EQ(runCardSession(1, [&apdu](const CardConnection &card) -> long {
                  apdu.command = QByteArray::fromHex("00A4000C023F00");  // no answer data asked for
                  return sendAPDU(card.card, card.sendPci, &apdu);
              }),
              0);
    // response keeps the status word while data holds what precedes it, so a two-byte answer
    // leaves data empty and dataLength 0.
    EXPECT_EQ(apdu.response, QByteArray::fromHex("9000"));
    EXPECT_TRUE(apdu.data.isEmpty());
    EXPECT_EQ(apdu.dataLength, 0);
    EXPECT_EQ(apdu.sw, 0x9000);
    EXPECT_EQ(apdu.sw1, 0x90);
    EXPECT_EQ(apdu.sw2, 0x00);
}

// Reads one file three ways within a single session: at its full size, with size zero, and with a
// size that is no multiple of 256.
TEST_F(ApduExchange, WholeCertificateFileIsRead)
{
    insertTckk(0);
    const QByteArray certificate = readFile(certificatePath());
    // The partial read below brings 512 bytes, so a shorter certificate could not show that it
    // stops before the end of the file.
    ASSERT_GT(certificate.size(), 512);

    int size = -1;
    QByteArray whole;
    QByteArray partial;
    // A marker value: a read of size zero must leave the caller's buffer as it was.
    QByteArray none = "kept";
    long readResult = -1;
    EXPECT_EQ(runCardSession(1, [&](const CardConnection &card) -> long {
                  // The order matters, since each SELECT looks below the current directory: master
                  // file, then 3D00, then 2F10 inside it.
                  if (apdu_SelectMF(card.card, card.sendPci) != 0 || !selectDirectory(card, "3D00"))
                      return 1;
                  size = selectFile(card, "2F10");
                  if (size < 0)
                      return 1;
                  // Drops the SELECT commands, so that the log holds nothing but the reads that
                  // follow.
                  CardSimulator::clearLog(0);
                  readResult = apdu_ReadBinary_Certificate(card.card, card.sendPci, size, &whole);
                  const int zero = 0;
                  apdu_ReadBinary_Certificate(card.card, card.sendPci, zero, &none);
                  const int short300 = 300;
                  apdu_ReadBinary_Certificate(card.card, card.sendPci, short300, &partial);
                  return 0;
              }),
              0);
    EXPECT_EQ(readResult, 0);
    EXPECT_EQ(size, certificate.size());
    EXPECT_EQ(whole, certificate);
    EXPECT_EQ(whole, CardSimulator::readFile(0, "3F00/3D00/2F10"));
    EXPECT_EQ(none, QByteArray("kept"));
    EXPECT_EQ(partial, certificate.left(512));  // the last answer may carry more than was missing

    std::vector<std::string> expected;
    // One READ BINARY for each started block of 256 bytes, the offset split into high and low
    // byte. A size of 1000 would give offsets 0, 256, 512 and 768, the second written as
    // 00B0010000.
    for (int offset = 0; offset < size; offset += 256) {
        char command[16];
        std::snprintf(command, sizeof(command), "00B0%02X%02X00", offset >> 8, offset & 0xFF);
        expected.push_back(command);
    }
    // The 300-byte read starts again at offset 0 and needs two blocks: after 256 bytes 44 are
    // missing, and the second answer brings 256 more. The zero-size read adds no command between
    // the two runs.
    expected.push_back("00B0000000");
    expected.push_back("00B0010000");
    EXPECT_EQ(loggedCommands(0), expected);

    std::string output;
    TempDir dir;
    writeFile(dir.file("read.der"), whole);
    // openssl parses the bytes independently of the library, which shows that the blocks were
    // joined into a valid certificate and not merely into matching bytes.
    EXPECT_EQ(runCommand("openssl x509 -inform DER -noout -subject -in " + shellQuote(dir.file("read.der")), &output), 0)
        << output;
    EXPECT_NE(output.find("Rig Holder"), std::string::npos) << output;
}

} // namespace
