// Writing a certificate and its PKCS#15 entry onto an AKIS card, against a scripted card: the
// entry's bytes, the command sequence, and where a failure stops it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log-capture.h"
#include "scripted-card.h"
#include "test-certificates.h"
#include "velk-akis-writer.h"

using namespace velk::tolvane::apdu::akis;
using namespace tolvane::test;
using Commands = std::vector<std::string>;

namespace {

// These are set before main() runs, so ScriptedCard must be able to supply its handle and protocol
// header without a card object existing yet.
const SCARDHANDLE CARD = ScriptedCard::handle();
const SCARD_IO_REQUEST *const PCI = ScriptedCard::pci();

// Members are initialised in the order they are declared, and each needs the ones above it: the
// key is made in the folder, and the certificates are made with the key. Reordering them would use
// a member before it is ready.
struct Fixtures {
    TempDir dir;
    std::string edKey = makeEd25519Key(dir, "ed");
    // 2^127 needs a leading zero byte in its INTEGER.
    QByteArray version3 = makeCertificateOfSize(dir, "v3", edKey, 460, "170141183460469231731687303715884105728");
    // The small certificate serves the command tests, where storeSequence() writes its length as a
    // single byte and sends it in one update.
    QByteArray version1 = makeCertificateOfSize(dir, "v1", edKey, 200, "4660");
};

// Held by pointer so that the key and certificates are made when the suite starts, not during
// static initialisation.
std::unique_ptr<Fixtures> fixtures;

class AkisWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Keeps the existing set if the suite is set up again in the same process, for example
        // when the tests are repeated.
        if (!fixtures)
            fixtures = std::make_unique<Fixtures>();
    }
    const QByteArray ckaId = bytesOf("0123456789ABCDEF0123456789ABCDEF01234567");  // 20 bytes
};

// The full sequence for a certificate and an entry of at most one chunk each.
Commands storeSequence(const std::string &pinHex, const QByteArray &certificate, const QByteArray &entry)
{
    // UPDATE BINARY at offset 0: a one-byte length, the data, then a closing 00. The length byte
    // limits the data to 255 bytes; 200 bytes, for example, give C8.
    auto update = [](const QByteArray &data) {
        return "00D60000" + hexOf(QByteArray(1, static_cast<char>(data.size()))) + hexOf(data) + "00";
    };
    // The length byte 04 is fixed, so pinHex must be four bytes, as "31323334" is. The certificate
    // goes to file 2F11 before its entry goes to 2F04, so a failure on the way leaves no new entry
    // behind.
    return {"00A4040007504B43532D313500",
            "0020008104" + pinHex,
            "00A40200022F0400",
            "00A40200022F1100",
            "00CA010400",
            "00A40200022F1100",
            update(certificate),
            "00A40200022F0400",
            "00CA010400",
            update(entry)};
}

} // namespace

TEST_F(AkisWriter, EntryHoldsTheLabelTheKeyIdentifierThePathAndTheCopiedNames)
{
    for (const QByteArray *certificate : {&fixtures->version3, &fixtures->version1}) {
        SCOPED_TRACE(certificate->size());
        QByteArray entry;
        ASSERT_EQ(buildCertificateEntry(ckaId, *certificate, &entry), 0u);
        EXPECT_EQ(hexOf(entry), hexOf(expectedCertificateEntry(ckaId, *certificate)));

        const std::string file = fixtures->dir.file("entry.der");
        writeFile(file, entry);
        std::string output;
        // OpenSSL parses the entry as a second opinion, independent of the expected bytes put
        // together by the test helper.
        EXPECT_EQ(runCommand("openssl asn1parse -inform DER -in " + shellQuote(file), &output), 0) << output;
        EXPECT_NE(output.find("UTF8STRING        :Dunvale-certificate"), std::string::npos) << output;
    }
    // the serial number keeps its leading zero byte
    EXPECT_EQ(hexOf(certificateParts(fixtures->version3).serialNumber), "02110080000000000000000000000000000000");
}

TEST_F(AkisWriter, UnusableCertificatesAreRefusedBeforeAnyCommand)
{
    const QByteArray good = fixtures->version1;
    // Most of these are near misses. Cutting or adding one byte makes the outer length disagree
    // with the data, and 3006020101020102 is sound DER, a SEQUENCE of two INTEGERs, but no
    // certificate. 0x8000 is one more than 0x7FFF, the highest 15-bit offset.
    const struct {
        const char *name;
        QByteArray certificate;
    } cases[] = {
        {"empty", QByteArray()},
        {"not DER", QByteArray("not a certificate")},
        {"truncated", good.left(good.size() - 1)},
        {"trailing byte", good + QByteArray(1, '\0')},
        {"a SEQUENCE of something else", bytesOf("3006020101020102")},
        {"too large to address", QByteArray(0x8000, '\x30')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray entry;
        EXPECT_EQ(buildCertificateEntry(ckaId, c.certificate, &entry), 45u);
        EXPECT_TRUE(entry.isEmpty());
        // Given no answers, as no command may reach it: the certificate has to be refused before
        // even the first SELECT.
        ScriptedCard card;
        EXPECT_EQ(apdu_StoreCertificateWithCkaId(CARD, PCI, "1234", ckaId, c.certificate), 45u);
        EXPECT_TRUE(card.sent().empty());
    }
    // an identifier that makes the entry too long for the directory's offsets
    QByteArray entry;
    EXPECT_EQ(buildCertificateEntry(QByteArray(0x8000, '\x01'), good, &entry), 45u);
}

TEST_F(AkisWriter, SendsTheWholeSequenceAndReturnsZero)
{
    const QByteArray &certificate = fixtures->version1;
    QByteArray entry;
    ASSERT_EQ(buildCertificateEntry(ckaId, certificate, &entry), 0u);
    // storeSequence() holds for single-chunk data alone; a longer entry would take more than one
    // update and the comparison below would not fit.
    ASSERT_LE(entry.size(), CERTIFICATE_CHUNK_SIZE);

    ScriptedCard card;
    for (int i = 0; i < 10; ++i)
        card.answer("9000");
    EXPECT_EQ(apdu_StoreCertificateWithCkaId(CARD, PCI, "1234", ckaId, certificate), 0u);
    EXPECT_EQ(card.sent(), storeSequence("31323334", certificate, entry));
}

TEST_F(AkisWriter, TheFirstFailedExchangeEndsTheWriting)
{
    const QByteArray &certificate = fixtures->version1;
    QByteArray entry;
    ASSERT_EQ(buildCertificateEntry(ckaId, certificate, &entry), 0u);
    const Commands all = storeSequence("31323334", certificate, entry);
    // Lets each command of the sequence fail in turn, once by its status word and once in
    // transmission, after all earlier ones have succeeded.
    for (std::size_t failing = 0; failing < all.size(); ++failing) {
        for (const bool transmissionFails : {false, true}) {
            SCOPED_TRACE(all[failing] + (transmissionFails ? " (transmission)" : " (status word)"));
            ScriptedCard card;
            for (std::size_t i = 0; i < failing; ++i)
                card.answer("9000");
            if (transmissionFails)
                card.fail(SCARD_W_REMOVED_CARD);
            else
                card.answer(failing == 1 ? "63C2" : "6A82");
            EXPECT_EQ(apdu_StoreCertificateWithCkaId(CARD, PCI, "1234", ckaId, certificate), 73u);
            // The failing command itself was sent, hence the + 1: with failing at 1, exactly the
            // first SELECT and the PIN check are expected.
            EXPECT_EQ(card.sent(), Commands(all.begin(), all.begin() + static_cast<long>(failing) + 1));
        }
    }
}

TEST_F(AkisWriter, PinGoesAsItsUtf8BytesAndNeverToTheLog)
{
    // Spans all three blocks, so the log checks at the end cover the accepted, the wrong and the
    // overlong PIN.
    PcscLogCapture log;
    {
        ScriptedCard card;
        // The refused third command ends the run soon after the PIN. In the PIN below the literal
        // is split before "73", since the hex escape would otherwise take in those digits.
        card.answer("9000").answer("9000").answer("6A82");
        // four characters, six bytes: Lc counts the bytes
        EXPECT_EQ(apdu_StoreCertificateWithCkaId(CARD, PCI, QString::fromUtf8("\xC3\xA7\xC4\x9F" "73"), ckaId,
                                                 fixtures->version1),
                  73u);
        ASSERT_GE(card.sent().size(), 2u);
        // Two characters of two bytes each and two digits of one byte make 6, so the length byte
        // is 06 and not 04.
        EXPECT_EQ(card.sent()[1], "0020008106C3A7C49F3733");
    }
    {
        ScriptedCard card;
        card.answer("9000").answer("63C1");
        EXPECT_EQ(apdu_StoreCertificateWithCkaId(CARD, PCI, "739184", ckaId, fixtures->version1), 73u);
        EXPECT_EQ(card.sent().size(), 2u) << "a wrong PIN selects no file";
    }
    {
        ScriptedCard card;
        // 256 digits are 256 bytes, one more than a single length byte can state, so the call
        // fails before it sends a command.
        EXPECT_EQ(apdu_StoreCertificateWithCkaId(CARD, PCI, QString(256, QChar('7')), ckaId, fixtures->version1), 27u);
        EXPECT_TRUE(card.sent().empty());
    }
    // The PIN is searched for as text and, in the next line, as the hex of its bytes, the form it
    // has inside the command.
    EXPECT_EQ(log.countContaining("739184"), 0) << log.dump();
    EXPECT_EQ(log.countContaining("373339313834"), 0) << log.dump();
    // Also shows that the capture was recording, without which the two zero counts would mean
    // nothing.
    EXPECT_TRUE(log.has(el::Level::Error, "PCSC: Verify User PIN - Failed")) << log.dump();
}
