// ISO 7816-4 file selection and transparent-file access of the simulated cards, over pcscd.

#include "rig-card.h"

namespace tolvane::test {
namespace {

class FileSystemTest : public RigTest {};

int fcpSize(const QByteArray &response)
{
    // 62 L 80 02 hi lo ...
    if (response.size() < 6 || response.at(0) != 0x62 || response.at(2) != char(0x80) || response.at(3) != 2)
        return -1;
    return (static_cast<unsigned char>(response.at(4)) << 8) | static_cast<unsigned char>(response.at(5));
}

TEST_F(FileSystemTest, SelectAnswersAsAskedAndRefusesWhatIsNotThere)
{
    CardSimulator::insert(0, akisCard({&Credentials::rsa()}));
    RigCard card(0);
    struct Case {
        const char *command;
        int sw;
        char answerTag;   // 0: no data
    } cases[] = {
        {"00 A4 00 00 02 3F00 00", 0x9000, 0x62},               // MF, control parameters
        {"00 A4 00 0C 02 3D00", 0x9000, 0},                     // application DF, no answer data
        {"00 A4 02 00 02 2F10 00", 0x9000, 0x62},               // EF below the current DF
        {"00 A4 02 00 02 2F2F 00", 0x6A82, 0},                  // absent EF
        {"00 A4 01 00 02 2F10 00", 0x6A82, 0},                  // an EF is no child DF
        {"00 A4 02 00 02 3D00 00", 0x6A82, 0},                  // a DF is no EF
        {"00 A4 00 00 02 3D10 00", 0x6A82, 0},                  // the identity card's DF is absent here
        {"00 A4 04 00 07 504B43532D3135 00", 0x9000, 0x62},     // application by name
        {"00 A4 04 00 03 504B43 00", 0x9000, 0x62},             // right-truncated name
        {"00 A4 04 00 07 504B43532D3136 00", 0x6A82, 0},        // other name
        {"00 A4 08 00 04 3D00 2F10 00", 0x9000, 0x62},          // path from the MF
        {"00 A4 00 10 02 3F00 00", 0x6A86, 0},                  // P2 with reserved bits
        {"00 A4 07 00 02 3F00 00", 0x6A86, 0},                  // unknown P1
        {"00 A4 02 00 03 2F1000 00", 0x6A87, 0},                // a FID has two bytes
        {"00 A4 02 00 05 2F10 00", 0x6700, 0},                  // Lc longer than the data
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        card.sw("00 A4 00 0C 02 3F00");
        card.sw("00 A4 00 0C 02 3D00");
        const QByteArray response = card.transmit(c.command);
        EXPECT_EQ(statusWord(response), c.sw);
        if (c.answerTag)
            EXPECT_EQ(response.at(0), c.answerTag);
        else
            EXPECT_EQ(response.size(), 2);
    }
}

TEST_F(FileSystemTest, ControlParametersGiveTheFileSizeAndWaitBehind61xxWithoutLe)
{
    const Credential &rsa = Credentials::rsa();
    CardSimulator::insert(0, akisCard({&rsa}));
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 00 02 3D00 00"), 0x9000);
    const QByteArray withLe = card.transmit("00 A4 02 00 02 2F10 00");
    EXPECT_EQ(fcpSize(withLe), rsa.der.size());

    // no Le: the card keeps the answer for GET RESPONSE
    const QByteArray withoutLe = card.transmit("00 A4 02 00 02 2F10");
    ASSERT_EQ(withoutLe.size(), 2);
    ASSERT_EQ(static_cast<unsigned char>(withoutLe.at(0)), 0x61);
    const int available = static_cast<unsigned char>(withoutLe.at(1));
    const QByteArray fetched = card.transmit(hex("00 C0 00 00") + QByteArray(1, static_cast<char>(available)));
    EXPECT_EQ(fetched, withLe);
    // nothing left to fetch
    EXPECT_EQ(card.sw("00 C0 00 00 00"), 0x6985);
}

TEST_F(FileSystemTest, ReadBinaryAtOffsetsAndPastTheEnd)
{
    const Credential &rsa = Credentials::rsa();
    CardSimulator::insert(0, akisCard({&rsa}));
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
    EXPECT_EQ(card.sw("00 B0 00 00 00"), 0x6986) << "no EF selected yet";
    ASSERT_EQ(card.sw("00 A4 02 0C 02 2F10"), 0x9000);

    const int size = rsa.der.size();
    QByteArray read;
    int lastSw = 0;
    while (read.size() < size) {
        const int offset = read.size();
        const QByteArray command = hex("00 B0") + QByteArray(1, static_cast<char>(offset >> 8))
            + QByteArray(1, static_cast<char>(offset & 0xFF)) + QByteArray(1, 0);
        const QByteArray response = card.transmit(command);
        lastSw = statusWord(response);
        ASSERT_TRUE(lastSw == 0x9000 || lastSw == 0x6282) << std::hex << lastSw;
        ASSERT_LE(response.size() - 2, 256);
        read += responseData(response);
    }
    EXPECT_EQ(read, rsa.der);
    EXPECT_EQ(lastSw, 0x6282) << "the last short read warns of the end of the file";

    // Le within the file: exactly Le bytes
    QByteArray ten = card.transmit("00 B0 00 04 0A");
    EXPECT_EQ(statusWord(ten), 0x9000);
    EXPECT_EQ(responseData(ten), rsa.der.mid(4, 10));
    // offset of the last byte: one byte and the end-of-file warning
    const QByteArray last = card.transmit(hex("00 B0") + QByteArray(1, static_cast<char>((size - 1) >> 8))
                                          + QByteArray(1, static_cast<char>((size - 1) & 0xFF)) + hex("10"));
    EXPECT_EQ(statusWord(last), 0x6282);
    EXPECT_EQ(responseData(last), rsa.der.right(1));
    // offset at or past the end
    const QByteArray atEnd = hex("00 B0") + QByteArray(1, static_cast<char>(size >> 8))
        + QByteArray(1, static_cast<char>(size & 0xFF)) + hex("00");
    EXPECT_EQ(statusWord(card.transmit(atEnd)), 0x6B00);
    EXPECT_EQ(card.sw("00 B0 7F 00 00"), 0x6B00);
    // extended Le: more than 256 bytes in one answer
    const QByteArray extended = card.transmit("00 B0 00 00 00 01 2C");
    EXPECT_EQ(statusWord(extended), 0x9000);
    EXPECT_EQ(responseData(extended), rsa.der.left(300));
    // wrong forms
    EXPECT_EQ(card.sw("00 B0 00 00"), 0x6700) << "no Le";
    EXPECT_EQ(card.sw("00 B0 00 00 02 0000 00"), 0x6700) << "command data";
    EXPECT_EQ(card.sw("00 B0 81 00 00"), 0x6A82) << "short EF identifier 1 is not assigned";
}

TEST_F(FileSystemTest, UpdateBinaryNeedsThePinAndGrowsTheFileOnlyFromItsEnd)
{
    QJsonObject blank = akisCard({&Credentials::rsa()});
    blank["personalisation"] = "key-pair-no-certificate";
    CardSimulator::insert(0, blank);
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 04 0C 07 504B43532D3135"), 0x9000);
    ASSERT_EQ(fcpSize(card.transmit("00 A4 02 00 02 2F11 00")), 0);

    EXPECT_EQ(card.sw("00 D6 00 00 03 010203 00"), 0x6982) << "PIN not verified";
    ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
    EXPECT_EQ(card.sw("00 D6 00 00 03 010203 00"), 0x9000);
    EXPECT_EQ(card.sw("00 D6 00 03 02 0405"), 0x9000);
    EXPECT_EQ(card.sw("00 D6 00 09 01 FF"), 0x6B00) << "a gap after the written bytes";
    EXPECT_EQ(card.sw("00 D6 00 01 01 AA"), 0x9000) << "overwrite inside";
    EXPECT_EQ(card.sw("00 D6 00 00"), 0x6700) << "no data";
    EXPECT_EQ(fcpSize(card.transmit("00 A4 02 00 02 2F11 00")), 5);
    EXPECT_EQ(CardSimulator::readFile(0, "3F00/3D00/2F11"), hex("01AA030405"));

    // a file that is not writable
    ASSERT_EQ(card.sw("00 A4 02 0C 02 2F01"), 0x9000);
    EXPECT_EQ(card.sw("00 D6 00 00 01 00"), 0x6982);
}

TEST_F(FileSystemTest, IdentityCardProbeAndLayout)
{
    const Credential &rsa = Credentials::rsa();
    CardSimulator::insert(1, tckkCard(rsa));
    CardSimulator::insert(2, akisCard({&rsa}));
    RigCard identity(1);
    RigCard akis(2);
    for (RigCard *card : {&identity, &akis})
        ASSERT_EQ(card->sw("00 A4 00 00 02 3F00 00"), 0x9000);
    EXPECT_EQ(identity.sw("00 A4 00 00 02 3D10 00"), 0x9000);
    EXPECT_EQ(akis.sw("00 A4 00 00 02 3D10 00"), 0x6A82);

    // 3D10 stays selected; 3D00 is its sibling and can be selected from there
    ASSERT_EQ(identity.sw("00 A4 00 00 02 3D00 00"), 0x9000);
    const QByteArray fcp = identity.transmit("00 A4 02 00 02 2F10 00");
    ASSERT_EQ(statusWord(fcp), 0x9000);
    EXPECT_EQ(fcpSize(fcp), rsa.der.size());
    EXPECT_EQ(CardSimulator::readFile(1, "3F00/3D00/2F10"), rsa.der);
    EXPECT_EQ(CardSimulator::readFile(1, "3F00/3D01/2F10"), rsa.der);
    EXPECT_THROW(CardSimulator::readFile(1, "3F00/3D00/2F11"), std::runtime_error);
}

TEST_F(FileSystemTest, BlankCardHoldsOnlyTheMasterFile)
{
    CardSimulator::insert(3, QJsonObject{{"personality", "blank"}});
    RigCard card(3);
    EXPECT_EQ(card.sw("00 A4 00 00 02 3F00 00"), 0x9000);
    EXPECT_EQ(card.sw("00 A4 00 00 02 3D00 00"), 0x6A82);
    EXPECT_EQ(card.sw("00 A4 04 00 07 504B43532D3135 00"), 0x6A82);
    EXPECT_EQ(card.sw("00 B0 00 00 00"), 0x6986);
    EXPECT_EQ(card.sw("00 20 00 81 04 31323334"), 0x6A88);
    EXPECT_EQ(card.sw("80 1B 00 11 00"), 0x6D00);
}

TEST_F(FileSystemTest, MalformedCommandsGetStatusWordsAndTheCardLivesOn)
{
    CardSimulator::insert(0, akisCard({&Credentials::rsa()}));
    RigCard card(0);
    struct Case {
        const char *command;
        int sw;
    } cases[] = {
        {"00 A4 00", 0x6700},                       // shorter than a header
        {"00 A4 00 00 05 3F00", 0x6700},            // Lc beyond the data
        {"00 A4 00 00 02 3F00 00 00", 0x6700},      // bytes after Le
        {"00 00 00 00", 0x6D00},                    // unknown instruction
        {"FF A4 00 00 02 3F00", 0x6E00},            // class not supported
        {"01 A4 00 00 02 3F00", 0x6881},            // logical channel
        {"0C A4 00 00 02 3F00", 0x6882},            // secure messaging
        {"10 A4 00 00 02 3F00", 0x6884},            // command chaining
        {"00 A4 00 00 00 0000 3F00", 0x6700},       // extended Lc of zero
        {"00 2A 9E 9A 02 0102 00", 0x6985},         // signature without an environment
        {"00 C0 00 00 10", 0x6985},                 // nothing to fetch
        {"00 22 41 B6 04 800192 84", 0x6A80},       // truncated TLV
        {"00 22 41 B6 03 990101", 0x6A80},          // unknown tag
        {"00 84 00 00 08", 0x9000},                 // challenge
    };
    for (const Case &c : cases)
        EXPECT_EQ(card.sw(c.command), c.sw) << c.command;
    EXPECT_EQ(card.sw("00 A4 00 0C 02 3F00"), 0x9000);
}

} // namespace
} // namespace tolvane::test
