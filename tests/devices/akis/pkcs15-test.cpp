// The PKCS#15 directory reading against a scripted card: personalisation query, certificate
// and key walks, key table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted-card.h"
#include "velk-pkcs15.h"

using namespace velk::tolvane::apdu::akis;
using tolvane::test::bytesOf;
using tolvane::test::hexOf;
using tolvane::test::ScriptedCard;
using Commands = std::vector<std::string>;

namespace {

// Builds small PKCS#15 directories as hexadecimal text, lets a scripted card serve them, and
// checks what the directory walks extract and which commands they send. The walks share one path:
// SELECT the directory, take its size from the control information, read that many bytes and step
// through the entries. The certificate walk turns a serial number into an identifier, and the key
// walk turns such an identifier into a key reference. The personalisation query and the key table
// are tested apart from these two. The card replays its answers in order, so they must be queued
// in the order of the expected commands.
const SCARDHANDLE CARD = ScriptedCard::handle();
const SCARD_IO_REQUEST *const PCI = ScriptedCard::pci();

// Only the low eight bits count, which lets callers write a two-byte number as hexByte(n >> 8) +
// hexByte(n): 300 gives 01 and 2C. Upper case matters, because the result is also compared with
// recorded commands.
std::string hexByte(std::size_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// One DER element as hexadecimal text (definite length, short or long form).
std::string tlv(const std::string &tag, const std::string &content)
{
    // Two characters make one byte, so the content must have an even number of digits. 300 bytes
    // of content get the length 82 01 2C; two length bytes reach up to 65535.
    const std::size_t length = content.size() / 2;
    std::string lengthHex;
    if (length < 0x80)
        lengthHex = hexByte(length);
    else if (length < 0x100)
        lengthHex = "81" + hexByte(length);
    else
        lengthHex = "82" + hexByte(length >> 8) + hexByte(length);
    return tag + lengthHex + content;
}

std::string seq(const std::string &content) { return tlv("30", content); }

// A certificate entry as the cards hold it: common object attributes, common certificate
// attributes (iD), [0] subclass, [1] { X509CertificateAttributes { path, subject, [0] issuer, serial } }.
std::string certificateEntry(const std::string &id, const std::string &serialContent)
{
    const std::string common = seq(tlv("0C", "41") + tlv("03", "0600"));
    const std::string attributes = seq(tlv("04", id) + tlv("01", "00") + tlv("83", "00"));
    const std::string name = seq(tlv("31", seq(tlv("06", "550403") + tlv("0C", "41"))));
    // The serial number comes last, behind the path, the subject and the tagged issuer, so a walk
    // has to step over three elements to reach it.
    const std::string x509 = seq(seq(tlv("04", "2F10")) + name + tlv("A0", name) + tlv("02", serialContent));
    return seq(common + attributes + tlv("A0", "0500") + tlv("A1", x509));
}

// A private-key entry: common object attributes, common key attributes { iD, usage, keyReference }, [1].
std::string privateKeyEntry(const std::string &id, const std::string &referenceContent)
{
    const std::string common = seq(tlv("0C", "41") + tlv("03", "0780"));
    // The identifier comes first and the key reference third, after the usage bits. The reference
    // is passed as raw content so that tests can choose its exact byte.
    const std::string attributes = seq(tlv("04", id) + tlv("03", "062040") + tlv("02", referenceContent));
    return seq(common + attributes + tlv("A1", seq(seq(tlv("04", "3F003D00")))));
}

std::string publicKeyEntry(const std::string &id)
{
    const std::string common = seq(tlv("0C", "41") + tlv("03", "0600"));
    const std::string attributes = seq(tlv("04", id) + tlv("03", "0102") + tlv("02", "01"));
    return seq(common + attributes + tlv("A1", seq(tlv("A0", "0102"))));
}

// Answer to SELECT of an EF of `size` bytes.
std::string fci(std::size_t size)
{
    // The size stands in element 80, high byte first. The file identifier is 2F04 whichever
    // directory is being answered, so these tests do not show whether a walk compares it.
    return "620E8002" + hexByte(size >> 8) + hexByte(size) + "82010183022F048A0105" + "9000";
}

std::size_t octets(const std::string &hex) { return hex.size() / 2; }

const std::string SELECT_CERTIFICATES = "00A40200022F0400";
const std::string SELECT_PRIVATE_KEYS = "00A40200022F0100";
const std::string SELECT_PUBLIC_KEYS = "00A40200022F0200";
// READ BINARY at offset 0; the length byte 00 asks for up to 256 bytes.
const std::string READ_FIRST = "00B0000000";

} // namespace

TEST(CertificateWalk, FindsTheEntryOfTheSerialNumber)
{
    // 8393268 = 0x801234: its INTEGER carries a leading 00, like the entry's.
    const std::string directory =
        certificateEntry("0102", "05") + certificateEntry("abcdef", "00801234") + certificateEntry("99", "07");
    ScriptedCard card;
    card.answer(fci(octets(directory))).answer(directory + "9000");
    QString identifier = "untouched";
    EXPECT_EQ(apdu_RetrievePKCS15FromCerts(CARD, PCI, "8393268", &identifier), 0u);
    // The identifier is the whole element with tag and length, 04 03 ABCDEF, which is the form the
    // key walk expects as its input. Its letter case is left open here.
    EXPECT_EQ(identifier.toUpper(), "0403ABCDEF");
    EXPECT_EQ(card.sent(), (Commands{SELECT_CERTIFICATES, READ_FIRST}));
}

TEST(CertificateWalk, WithoutAMatchTheSerialIsNotOnTheCard)
{
    const std::string entries = certificateEntry("0102", "05") + certificateEntry("0304", "06");
    // A directory may end exactly with its last entry or go on with 32 filler bytes. Neither
    // filler may be taken for a damaged entry, which would give 45 instead of 516.
    const struct {
        const char *name;
        std::string directory;
    } cases[] = {
        {"directory filled exactly", entries},
        {"zero bytes after the entries", entries + std::string(64, '0')},
        {"erased bytes after the entries", entries + std::string(64, 'F')},
    };
    for (const auto &c : cases) {
        ScriptedCard card;
        card.answer(fci(octets(c.directory))).answer(c.directory + "9000");
        QString identifier = "untouched";
        EXPECT_EQ(apdu_RetrievePKCS15FromCerts(CARD, PCI, "7", &identifier), 516u) << c.name;
        EXPECT_EQ(identifier, "untouched") << c.name;
    }
}

TEST(CertificateWalk, EntryWithLongFormLengthIsSteppedOverWhole)
{
    // The first entry's length is written 81 xx although it is below 128.
    const std::string first = certificateEntry("0102", "05");
    // 30 43 becomes 30 81 43, so the entry grows from 69 to 70 bytes. A walk that assumed a single
    // length byte would land one byte short and miss the second entry.
    const std::string longForm = first.substr(0, 2) + "81" + first.substr(2);
    const std::string directory = longForm + certificateEntry("0304", "06");
    ScriptedCard card;
    card.answer(fci(octets(directory))).answer(directory + "9000");
    QString identifier;
    EXPECT_EQ(apdu_RetrievePKCS15FromCerts(CARD, PCI, "6", &identifier), 0u);
    EXPECT_EQ(identifier.toUpper(), "04020304");
}

TEST(CertificateWalk, TextThatIsNoDecimalSerialIsNotLookedFor)
{
    // Even a leading blank or a hexadecimal prefix rules the text out. The result is the same 516
    // as for a serial that is absent, but the card is never asked.
    for (const char *serial : {"", "-", "12a4", " 12", "0x1F"}) {
        ScriptedCard card;
        QString identifier = "untouched";
        EXPECT_EQ(apdu_RetrievePKCS15FromCerts(CARD, PCI, serial, &identifier), 516u) << serial;
        EXPECT_TRUE(card.sent().empty()) << serial;
    }
}

TEST(CertificateWalk, SizeBeyondTheBytesHeldStopsAtTheBytesHeld)
{
    const std::string directory = certificateEntry("0102", "05");
    ScriptedCard card;
    // The file claims 0x0400 bytes; the card gives fewer and then nothing more.
    card.answer(fci(0x400)).answer(directory + "6282").answer("6B00");
    QString identifier;
    EXPECT_EQ(apdu_RetrievePKCS15FromCerts(CARD, PCI, "7", &identifier), 516u);
    // The one entry is 69 bytes long, so the second read starts at offset 0x45. The refusal 6B00
    // ends the reading without an error of its own: the walk uses the bytes it has and reports no
    // match.
    EXPECT_EQ(card.sent(), (Commands{SELECT_CERTIFICATES, READ_FIRST, "00B000" + hexByte(octets(directory)) + "00"}));
}

TEST(CertificateWalk, EntriesThatCannotBeReadAndUnselectableDirectories)
{
    // 45 stands both for a directory that cannot be selected and for an entry that cannot be read,
    // while 516 means that the walk reached the end without a match.
    const struct {
        const char *name;
        std::vector<std::string> answers;
        unsigned long code;
    } cases[] = {
        {"entry without inner elements", {fci(5), "02030102039000"}, 45},
        {"entry without the serial path", {fci(8), seq(seq("") + seq("")) + "9000"}, 45},
        {"directory missing", {"6A82"}, 45},
        {"control information too short", {"620380029000"}, 45},
        {"61xx without control information", {"6112", "6A86"}, 45},
    };
    for (const auto &c : cases) {
        ScriptedCard card;
        for (const std::string &a : c.answers)
            card.answer(a);
        QString identifier = "untouched";
        EXPECT_EQ(apdu_RetrievePKCS15FromCerts(CARD, PCI, "5", &identifier), c.code) << c.name;
        EXPECT_EQ(identifier, "untouched") << c.name;
    }
}

TEST(CertificateWalk, ControlInformationAfter61xxIsFetched)
{
    const std::string directory = certificateEntry("0102", "05");
    ScriptedCard card;
    card.answer("6112").answer(fci(octets(directory))).answer(directory + "9000");
    QString identifier;
    EXPECT_EQ(apdu_RetrievePKCS15FromCerts(CARD, PCI, "5", &identifier), 0u);
    // The 12 of the status word 6112 returns as the length byte of GET RESPONSE, and the size
    // comes from that second answer.
    EXPECT_EQ(card.sent(), (Commands{SELECT_CERTIFICATES, "00C0000012", READ_FIRST}));
}

TEST(KeyWalk, KeyReferenceIsReadAsDecimalDigits)
{
    const std::string directory =
        privateKeyEntry("0A0A", "05") + privateKeyEntry("0B0B", "0A") + privateKeyEntry("0C0C", "10");
    // The two hexadecimal digits of the reference byte are read as a decimal number: the byte 10
    // gives 10 and not 16, and 0A, which is no decimal number, gives 0 while the call still
    // succeeds. The lower-case 0b0b shows that identifiers are compared without regard to case.
    const struct {
        const char *identifier;
        int reference;
    } cases[] = {{"04020A0A", 5}, {"04020b0b", 0}, {"04020C0C", 10}};
    for (const auto &c : cases) {
        ScriptedCard card;
        card.answer(fci(octets(directory))).answer(directory + "9000");
        int reference = -5;
        EXPECT_EQ(apdu_RetrievePKCS15PrivateKeyIndex(CARD, PCI, c.identifier, &reference), 0u) << c.identifier;
        EXPECT_EQ(reference, c.reference) << c.identifier;
        EXPECT_EQ(card.sent(), (Commands{SELECT_PRIVATE_KEYS, READ_FIRST}));
    }
}

// The codes keep two cases apart: 44 when the directory was read but holds no such identifier, 46
// when it could not be selected. The reference stays untouched in both.
TEST(KeyWalk, NoMatchAndUnselectableDirectory)
{
    const std::string directory = privateKeyEntry("0A0A", "01") + std::string(20, '0');
    {
        ScriptedCard card;
        card.answer(fci(octets(directory))).answer(directory + "9000");
        int reference = -5;
        EXPECT_EQ(apdu_RetrievePKCS15PrivateKeyIndex(CARD, PCI, "04020D0D", &reference), 44u);
        EXPECT_EQ(reference, -5);
    }
    {
        ScriptedCard card;
        card.answer("6A82");
        int reference = -5;
        EXPECT_EQ(apdu_RetrievePKCS15PrivateKeyIndex(CARD, PCI, "04020A0A", &reference), 46u);
        EXPECT_EQ(reference, -5);
    }
}

TEST(KeyWalk, LongDirectoryIsReadInPieces)
{
    std::string directory;
    // Twelve entries of 37 bytes make 444. The first piece ends at byte 256, inside the seventh
    // entry, so the pieces must be joined before the walk. The entry looked for, 000B, lies wholly
    // in the second piece and has the reference 11 % 10 = 1.
    for (int i = 0; i < 12; ++i)
        directory += privateKeyEntry("00" + hexByte(i), "0" + std::to_string(i % 10));
    ASSERT_GT(octets(directory), 256u);
    ScriptedCard card;
    card.answer(fci(octets(directory)))
        .answer(directory.substr(0, 512) + "9000")
        .answer(directory.substr(512) + "6282");
    int reference = -5;
    EXPECT_EQ(apdu_RetrievePKCS15PrivateKeyIndex(CARD, PCI, "0402000B", &reference), 0u);
    EXPECT_EQ(reference, 1);
    // The second read starts at offset 0x0100 = 256, where the first piece ended.
    EXPECT_EQ(card.sent(), (Commands{SELECT_PRIVATE_KEYS, READ_FIRST, "00B0010000"}));
}

// Of the certificate directory only the size is used, and it is never read: any size above zero
// means personalised (0), an empty one means a key pair without certificate (7). Both outputs are
// filled in either case, so 7 is a finding and not a failed call.
TEST(PersonalisationQuery, TellsPersonalisedCardsFromKeyPairsWithoutCertificate)
{
    const std::string serialAnswer = "4B53A00102039000";
    const std::string publicKeys = publicKeyEntry("c0ffee");
    const struct {
        const char *name;
        std::size_t certificateDirectorySize;
        unsigned long code;
    } cases[] = {{"certificate present", 0x0123, 0}, {"key pair without certificate", 0, 7}};
    for (const auto &c : cases) {
        ScriptedCard card;
        card.answer("9000")
            .answer(serialAnswer)
            .answer(fci(c.certificateDirectorySize))
            .answer(fci(octets(publicKeys)))
            .answer(publicKeys + "9000");
        QByteArray cardSerial("old");
        QByteArray ckaId("old");
        EXPECT_EQ(apdu_CheckIfSmartcardIsPersonalized(CARD, PCI, &cardSerial, &ckaId), c.code) << c.name;
        EXPECT_EQ(cardSerial, QByteArray("old") + bytesOf("4B53A0010203")) << c.name;
        // Both outputs are appended to what the arrays hold. The key identifier is the bare
        // content C0FFEE, without the tag and length that the certificate walk returns.
        EXPECT_EQ(ckaId, QByteArray("old") + bytesOf("C0FFEE")) << c.name;
        const std::string readPublicKeys = "00B00000" + hexByte(octets(publicKeys));
        EXPECT_EQ(card.sent(), (Commands{"00A4040007504B43532D313500", "801B001100", SELECT_CERTIFICATES,
                                         SELECT_PUBLIC_KEYS, readPublicKeys}))
            << c.name;
    }
}

TEST(PersonalisationQuery, FailuresAndEmptyPublicKeyDirectory)
{
    // Each step that fails ends the query, which the number of commands shows. Unlike the
    // certificate walk, the query does not follow 61xx for the certificate directory: 6112 gives
    // 73 with no fourth command. An empty public key directory gives 74 without a read, and an
    // unreadable entry gives 45.
    const struct {
        const char *name;
        std::vector<std::string> answers;
        unsigned long code;
        std::size_t commands;
    } cases[] = {
        {"application missing", {"6A82"}, 73, 1},
        {"serial refused", {"9000", "6D00"}, 73, 2},
        {"certificate directory answers 61xx", {"9000", "01029000", "6112"}, 73, 3},
        {"certificate directory without size", {"9000", "01029000", "620380029000"}, 73, 3},
        {"no public key", {"9000", "01029000", fci(0x10), fci(0)}, 74, 4},
        {"public keys unreadable", {"9000", "01029000", fci(0x10), fci(0x10), "6982"}, 73, 5},
        {"public key entry garbage", {"9000", "01029000", fci(0x10), fci(4), "050000009000"}, 45, 5},
    };
    for (const auto &c : cases) {
        ScriptedCard card;
        for (const std::string &a : c.answers)
            card.answer(a);
        QByteArray cardSerial;
        QByteArray ckaId;
        EXPECT_EQ(apdu_CheckIfSmartcardIsPersonalized(CARD, PCI, &cardSerial, &ckaId), c.code) << c.name;
        EXPECT_EQ(card.sent().size(), c.commands) << c.name;
        EXPECT_TRUE(ckaId.isEmpty()) << c.name;
        // From the third command on the card serial has been obtained, and it stays in the output
        // although a later step fails.
        if (c.commands > 2) {
            EXPECT_EQ(cardSerial, bytesOf("0102")) << c.name;
        }
    }
}

TEST(PersonalisationQuery, PublicKeyDirectoryIsReadWholeFromTheStart)
{
    std::string publicKeys;
    while (octets(publicKeys) < 300)
        publicKeys += publicKeyEntry("c0ffee");
    // Ten entries of 33 bytes are cut to 300 bytes, which leaves three bytes of the last one. The
    // query still succeeds with the identifier of the complete entries.
    publicKeys = publicKeys.substr(0, 2 * 300);
    ScriptedCard card;
    card.answer("9000")
        .answer("01029000")
        .answer(fci(0x10))
        .answer(fci(300))
        .answer(publicKeys.substr(0, 512) + "9000")
        .answer(publicKeys.substr(512) + "9000");
    QByteArray cardSerial;
    QByteArray ckaId;
    EXPECT_EQ(apdu_CheckIfSmartcardIsPersonalized(CARD, PCI, &cardSerial, &ckaId), 0u);
    EXPECT_EQ(hexOf(ckaId), "C0FFEE");
    const Commands sent = card.sent();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[4], "00B0000000");
    // The rest is asked for exactly: offset 0x0100 and 0x2C = 44 bytes, since 300 - 256 = 44.
    EXPECT_EQ(sent[5], "00B001002C");
}

TEST(KeyTable, AttemptsAndRecords)
{
    {
        ScriptedCard card;
        int keyId = 99;
        EXPECT_EQ(getPrivateKeyInfo(CARD, PCI, 0, &keyId), 44u);
        EXPECT_EQ(keyId, -1);
        // Without a usable answer the query is repeated with a last byte that grows by 9, from 00
        // to 3F, and ends after eight attempts. Unlike the directory walks, it overwrites the
        // output with -1 on failure.
        EXPECT_EQ(card.sent(), (Commands{"801F000000", "801F000009", "801F000012", "801F00001B", "801F000024",
                                         "801F00002D", "801F000036", "801F00003F"}));
    }
    // Records: key 1 private, key 2 not, key 3 private.
    const std::string table = "00000300" "0001001F" "0002000E" "0003003F" "9000";
    // The third byte of the table is the number of records. Each record has four bytes, with the
    // key number in the second and 1F or 3F in the last for the private ones here. The index
    // counts private keys only, so index 1 skips key 2 and gives key 3, and index 2 finds nothing.
    const struct {
        int index;
        unsigned long code;
        int keyId;
    } cases[] = {{0, 0, 1}, {1, 0, 3}, {2, 44, -1}};
    for (const auto &c : cases) {
        ScriptedCard card;
        // The first attempt is refused with 6C10 and the second brings the 16 bytes of the table,
        // so two commands are expected.
        card.answer("6C10").answer(table);
        int keyId = 99;
        EXPECT_EQ(getPrivateKeyInfo(CARD, PCI, c.index, &keyId), c.code) << c.index;
        EXPECT_EQ(keyId, c.keyId) << c.index;
        EXPECT_EQ(card.sent().size(), 2u);
    }
    {
        ScriptedCard card;  // announces 200 records and holds one
        card.answer("0000C8000001001F9000");
        int keyId = 99;
        // Index 5 lies within the announced 200 records but beyond the single one received, so it
        // must end as not found.
        EXPECT_EQ(getPrivateKeyInfo(CARD, PCI, 5, &keyId), 44u);
        EXPECT_EQ(keyId, -1);
    }
}
