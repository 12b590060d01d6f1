// AKIS personalisation through pcscd, vpcd and the card simulator: the personalisation query,
// storing a newly issued certificate, and signing with it afterwards.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QJsonObject>

#include "digest-info.h"
#include "akis-rig.h"
#include "card-simulator-client.h"
#include "log-capture.h"
#include "test-certificates.h"
#include "velk-akis-personalisation.h"
#include "velk-akis.h"
#include "velk-certificate.h"
#include "velk-pcsc.h"

using namespace tolvane::test;
using velk::kxsigner::pcsc::checkIfSmartCardIsPersonalized;
using velk::kxsigner::pcsc::listAKISCertificates;
using velk::kxsigner::pcsc::signWithAKISCertificate;
using velk::kxsigner::pcsc::storeCertificate;

namespace {

// Index of the reader in the rig. The functions under test take a slot instead, which
// slotOfRigReader looks up; slot 0 is refused.
constexpr int READER = 0;
const char *const PIN = "1234";
const char *const CERTIFICATE_FILE = "3F00/3D00/2F11";
const char *const DIRECTORY_FILE = "3F00/3D00/2F04";

// The key pair on the card and the certificates that the portal could issue for it.
struct Fixtures {
    // Keep this member first: members are initialised in declaration order, and those below write
    // their files into the directory. It is also destroyed last.
    TempDir dir;
    Credential holder = makeCredential(dir, "holder", KeyKind::Rsa2048, "4096");
    std::string edKey = makeEd25519Key(dir, "ed");
    // An Ed25519 key and signature are short, which leaves room to hit a total as small as 200
    // bytes. 460 is exactly two chunks of 230.
    QByteArray small = makeCertificateOfSize(dir, "small", edKey, 200, "200");
    QByteArray medium = makeCertificateOfSize(dir, "medium", edKey, 460, "460");
    // issued for the card's own key, so that the card signs for it afterwards
    std::string issuedSerial = "170141183460469231731687303715884105729";
    // The serial number is 2^127 + 1, far beyond 64 bits and with the top bit of its sixteen bytes
    // set, so DER puts a 00 in front. Code that squeezes it into an integer or mistakes its sign
    // would fail to find the certificate.
    QByteArray issued = makeCertificateOfSize(dir, "issued", holder.privateKey, 2400, issuedSerial);
};

// Made on first use, inside a test: test discovery runs the program too.
Fixtures &fixtures()
{
    static Fixtures made;
    return made;
}

class Personalisation : public RigTest {
protected:
    // An AKIS card holding the key pair but no certificate yet; returns its slot.
    static int insertUnpersonalisedCard()
    {
        CardSimulator::insert(READER,
                              akisCard({fixtures().holder}, QJsonObject{{"personalisation", "key-pair-no-certificate"}}));
        // Drops whatever was logged while the card was inserted, so later checks see just the
        // commands of the calls under test.
        CardSimulator::clearLog(READER);
        return slotOfRigReader(READER);
    }

    // The card's CKA_ID, from a query that must report a key pair without certificate.
    static QByteArray keyIdentifierOfUnpersonalisedCard(int slot)
    {
        QByteArray serial;
        QByteArray ckaId;
        // 7 is the answer for a key pair without certificate, and the identifier is filled in all
        // the same, because storing the certificate needs it. EXPECT is used since the ASSERT
        // macros cannot stand in a function that returns a value.
        EXPECT_EQ(checkIfSmartCardIsPersonalized(slot, &serial, &ckaId), 7u);
        EXPECT_FALSE(serial.isEmpty());
        EXPECT_EQ(ckaId.size(), 20);
        // Without this the query's own commands would stay in the log ahead of those of
        // storeCertificate.
        CardSimulator::clearLog(READER);
        return ckaId;
    }
};

struct Chunk {
    int offset;
    int length;
};

// UPDATE BINARY commands of the log: offset, Lc and the data between Lc and the final 00.
struct Update {
    int offset;
    int length;
    QByteArray data;
    bool endsWithLe;
};

std::vector<Update> loggedUpdates()
{
    std::vector<Update> updates;
    for (const std::string &command : loggedCommands(READER)) {
        if (command.compare(0, 4, "00D6") != 0)
            continue;
        const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(command));
        // Four header bytes, Lc and one more byte are the least that can be taken apart; anything
        // shorter is skipped before at(4) is read.
        if (bytes.size() < 6)
            continue;
        // char may be signed: without the cast a length of E6 would become -26 instead of 230.
        const int lc = static_cast<unsigned char>(bytes.at(4));
        // P1 and P2 form the offset, high byte first: 01 CC is 0x01CC, or 460. A full chunk is 5 +
        // 230 + 1 = 236 bytes long, and endsWithLe demands exactly that length as well as the
        // final 00, so a data byte 00 at the end is not taken for Le.
        updates.push_back({(static_cast<unsigned char>(bytes.at(2)) << 8) | static_cast<unsigned char>(bytes.at(3)), lc,
                           bytes.mid(5, lc), bytes.size() == 5 + lc + 1 && bytes.endsWith('\0')});
    }
    return updates;
}

bool opensslReads(const std::string &command, const QByteArray &der, std::string *output)
{
    const std::string file = fixtures().dir.file("read-back.der");
    // The same file is overwritten on each call, which is enough because the command finishes
    // before the function returns.
    writeFile(file, der);
    return runCommand(command + " -inform DER -in " + shellQuote(file) + " 2>&1", output) == 0;
}

} // namespace

TEST_F(Personalisation, StoresCertificatesInChunksThatReadBack)
{
    const struct {
        const char *name;
        const QByteArray *certificate;
        // Chunks hold up to 230 bytes (E6). 460 bytes make two full ones with no empty third; 2400
        // bytes make ten and a rest of 100 (64) at offset 2300 (08FC).
        std::vector<Chunk> chunks;
    } cases[] = {
        {"200 bytes", &fixtures().small, {{0x0000, 0xC8}}},
        {"460 bytes", &fixtures().medium, {{0x0000, 0xE6}, {0x00E6, 0xE6}}},
        {"2400 bytes",
         &fixtures().issued,
         {{0x0000, 0xE6}, {0x00E6, 0xE6}, {0x01CC, 0xE6}, {0x02B2, 0xE6}, {0x0398, 0xE6}, {0x047E, 0xE6},
          {0x0564, 0xE6}, {0x064A, 0xE6}, {0x0730, 0xE6}, {0x0816, 0xE6}, {0x08FC, 0x64}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray &certificate = *c.certificate;
        // The name doubles as the expected size: stoi reads the leading digits, so "2400 bytes"
        // gives 2400. A new case needs a name that starts with its byte count.
        ASSERT_EQ(certificate.size(), std::stoi(c.name));
        const int slot = insertUnpersonalisedCard();
        const QByteArray ckaId = keyIdentifierOfUnpersonalisedCard(slot);

        ASSERT_EQ(storeCertificate(slot, PIN, ckaId, certificate), 0u);

        // the certificate's chunks first, then the entry from offset 0
        const std::vector<Update> updates = loggedUpdates();
        // At least one update must follow the chunks, for the directory entry. The assertion also
        // guards the indexing below, including updates[c.chunks.size()].
        ASSERT_GT(updates.size(), c.chunks.size());
        QByteArray written;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(updates[i].offset, c.chunks[i].offset) << i;
            EXPECT_EQ(updates[i].length, c.chunks[i].length) << i;
            EXPECT_TRUE(updates[i].endsWithLe) << i;
            written += updates[i].data;
        }
        EXPECT_EQ(written, certificate);
        // The offset starts again at 0 because the entry goes to another file, not behind the
        // certificate.
        EXPECT_EQ(updates[c.chunks.size()].offset, 0);

        std::string output;
        const QByteArray stored = CardSimulator::readFile(READER, CERTIFICATE_FILE);
        EXPECT_EQ(stored, certificate);
        EXPECT_TRUE(opensslReads("openssl x509 -noout -subject", stored, &output)) << output;
        const QByteArray directory = CardSimulator::readFile(READER, DIRECTORY_FILE);
        EXPECT_TRUE(opensslReads("openssl asn1parse", directory, &output)) << output;
        // Comparing the whole list proves that the directory holds one entry and nothing after it.
        EXPECT_EQ(derElements(directory), std::vector<QByteArray>{expectedCertificateEntry(ckaId, certificate)});

        QByteArray serial;
        QByteArray identifier;
        // The query that gave 7 before the store now gives 0, with the same key identifier.
        EXPECT_EQ(checkIfSmartCardIsPersonalized(slot, &serial, &identifier), 0u);
        EXPECT_EQ(identifier, ckaId);
    }
}

TEST_F(Personalisation, TheStoredCertificateIsFoundAndSignsForTheCardsKey)
{
    const int slot = insertUnpersonalisedCard();
    // The identifier is an argument, so the query and its log clearing are complete before
    // storeCertificate starts.
    ASSERT_EQ(storeCertificate(slot, PIN, keyIdentifierOfUnpersonalisedCard(slot), fixtures().issued), 0u);

    std::vector<velk::x509::Certificate> certificates;
    ASSERT_EQ(listAKISCertificates(slot, &certificates), 0);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0].serialNumber, fixtures().issuedSerial);

    const QByteArray message("signed after personalisation");
    QByteArray signature;
    // Signing looks the certificate up by its decimal serial number and takes a ready DigestInfo;
    // the check below hands openssl the message itself, which it hashes again.
    ASSERT_EQ(signWithAKISCertificate(slot, PIN, fixtures().issuedSerial, "rsa-with-sha256", sha256DigestInfo(message),
                                      &signature),
              0u);
    std::string output;
    // The holder's public key must verify the result, which shows that the stored certificate
    // leads to the key pair already on the card.
    EXPECT_TRUE(opensslVerifies(fixtures().dir, fixtures().holder, "sha256", message, signature, &output)) << output;
}

TEST_F(Personalisation, NothingIsWrittenWhenThePinOrTheCertificateIsRefused)
{
    PcscLogCapture log;
    const int slot = insertUnpersonalisedCard();
    const QByteArray ckaId = keyIdentifierOfUnpersonalisedCard(slot);
    const struct {
        const char *name;
        QString pin;
        QByteArray certificate;
        unsigned long expected;
        // Only the wrong PIN has to reach the card to be noticed. The other three rows are refused
        // beforehand, so they cost no PIN try on the card that all rows share.
        bool commandsSent;
    } cases[] = {
        {"wrong PIN", "4321", fixtures().small, 73, true},
        {"empty certificate", PIN, QByteArray(), 45, false},
        {"undecodable certificate", PIN, fixtures().small.left(150), 45, false},
        {"PIN longer than 255 bytes", QString(256, QChar('1')), fixtures().small, 27, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CardSimulator::clearLog(READER);
        EXPECT_EQ(storeCertificate(slot, c.pin, ckaId, c.certificate), c.expected);
        const std::vector<std::string> commands = loggedCommands(READER);
        EXPECT_EQ(!commands.empty(), c.commandsSent);
        EXPECT_EQ(countCommands(commands, "00D6"), 0);
        // The prefix is a SELECT with P1 02 and a two-byte file identifier. Directory selections
        // have another P1 and are allowed, as the wrong-PIN row needs them.
        EXPECT_EQ(countCommands(commands, "00A4020002"), 0) << "no elementary file selected";
        EXPECT_TRUE(CardSimulator::readFile(READER, CERTIFICATE_FILE).isEmpty());
        EXPECT_TRUE(CardSimulator::readFile(READER, DIRECTORY_FILE).isEmpty());
    }
    // Two rows end in 45, the empty and the truncated certificate; the other refusals must not add
    // to this record.
    EXPECT_EQ(log.count("PCSC: Store certificate on smartcard - failed due to 45"), 2) << log.dump();
    EXPECT_EQ(log.countContaining("4321"), 0) << "no PIN in the log";
}

TEST_F(Personalisation, QueryAndStoreWithoutAUsableCard)
{
    velk::kxsigner::pcsc::PcscContext context;
    std::vector<std::string> names;
    ASSERT_EQ(context.establish(), 0);
    ASSERT_EQ(velk::kxsigner::pcsc::listReaderNames(context.get(), &names), 0);
    // Slots count from 1, so names.size() is still a valid slot and the first invalid one is one
    // higher. The count is taken from pcscd because it may list more readers than the rig uses.
    const int beyond = static_cast<int>(names.size()) + 1;

    CardSimulator::insert(READER, QJsonObject{{"personality", "tckk"}});
    // Reader 1 is left empty between the two cards, which gives the row without a card.
    CardSimulator::insert(2, akisCard({fixtures().holder}));
    const int identity = slotOfRigReader(READER);
    const int personalised = slotOfRigReader(2);
    const int empty = slotOfRigReader(1);
    // pcscd answers a reader without a card with "no smart card", its 32 bits widened.
    constexpr unsigned long NO_CARD = static_cast<unsigned long>(static_cast<std::int32_t>(SCARD_E_NO_SMARTCARD));
    const struct {
        const char *name;
        int slot;
        unsigned long query;
        unsigned long store;
    } cases[] = {
        {"slot beyond the readers", beyond, 8, 8},
        {"slot 0", 0, 8, 8},
        {"reader without a card", empty, NO_CARD, NO_CARD},
        {"identity card", identity, 73, 73},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One-byte contents show whether a failing query touches the identifier: it must still be
        // "k" afterwards.
        QByteArray serial("s");
        QByteArray ckaId("k");
        const unsigned long query = checkIfSmartCardIsPersonalized(c.slot, &serial, &ckaId);
        // The identifier has the usual 20 bytes and the certificate is a good one, so the refusal
        // comes from the slot or the card and not from the arguments.
        const unsigned long store = storeCertificate(c.slot, PIN, QByteArray(20, '\x01'), fixtures().small);
        EXPECT_EQ(query, c.query);
        EXPECT_EQ(store, c.store);
        EXPECT_EQ(ckaId, QByteArray("k"));
    }

    // a personalised card: the outputs are appended to
    QByteArray serial("s");
    QByteArray ckaId("k");
    EXPECT_EQ(checkIfSmartCardIsPersonalized(personalised, &serial, &ckaId), 0u);
    EXPECT_GT(serial.size(), 1);
    // One byte that was there plus the 20 of the identifier. A caller that reuses a buffer has to
    // clear it first.
    EXPECT_EQ(ckaId.size(), 21);
    EXPECT_TRUE(ckaId.startsWith("k"));
}
