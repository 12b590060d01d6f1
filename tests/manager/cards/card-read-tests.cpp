// The card-read worker: the checks of the card record (no card access), AKIS cards and the
// identity card over PC/SC through the rig, a PKCS#11 slot that cannot be opened, and exactly
// one result every time.

#include <gtest/gtest.h>

#include <QFile>

#include <vector>

#include "action_readcertificates.h"
#include "manager-cards-test-support.h"
#include "polling-test-support.h"

using namespace tolvane::test;
using velk::kxsigner::pcsc::SmartCard;

namespace {

// Runs one worker to its end; the number of results it gave goes to *results.
ReadCardResult readCard(const SmartCard &card, int *results)
{
    ReadCardResult last;
    *results = 0;
    Action_ReadCertificatesForSmartCard worker(card);
    // The worker is the connection's context object and the connection is queued, so the lambda
    // runs in this thread when waitUntil() turns the event loop. That keeps last and *results on
    // one thread, with no lock needed.
    QObject::connect(&worker, &Action_ReadCertificatesForSmartCard::completed, &worker,
                     [&](const ReadCardResult &result) {
                         last = result;
                         ++*results;
                     }, Qt::QueuedConnection);
    worker.start();
    // A non-fatal check on purpose: ASSERT_ cannot be used in a function that returns a value, and
    // after a timeout the worker still has to be waited for below.
    EXPECT_TRUE(waitUntil([&] { return *results > 0; }, 60000));
    // The worker is a local object, so its run has to be over before this function returns and
    // destroys it.
    worker.wait();
    waitUntil([] { return false; }, 50); // a second result would arrive now
    return last;
}

// Only the fields the tests vary are parameters. The slot is taken as given, so that 0 and -1 can
// be passed in, and the card type is "AKIS" whatever the library; a test that needs another type
// sets it afterwards.
SmartCard record(const std::string &reader, const std::string &library, int slot, const std::string &path = "")
{
    SmartCard card;
    card.readerName = reader;
    card.libraryName = library;
    card.slotId = slot;
    card.driverPath = path;
    card.cardType = "AKIS";
    return card;
}

// Needs the application and the card configuration but no rig, so the tests directly on this
// fixture run without readers.
class CardRead : public ::testing::Test {
protected:
    // Inherited by CardReadOnRig, so it runs once for that suite too. The application comes first
    // because results arrive through the event loop.
    static void SetUpTestSuite()
    {
        ensureApplication();
        configureShippedSmartCards();
    }
};

// The error text tells which check stopped the record. Together the rows show the order: reader
// name, library, a known module path, the module file, then the slot number.
TEST_F(CardRead, ARecordThatFailsItsChecksIsAnsweredWithoutCardAccess)
{
    // Each row is good up to the one check it is meant to fail. The slot 0 row, for instance,
    // names a module file that has to exist on the test machine, or the missing file would be
    // reported before the slot.
    const struct {
        const char *name;
        SmartCard card;
        QString error;
    } cases[] = {
        {"blank reader name", record("   ", "akisp11", 3), "SmartCard.label is empty"},
        {"no library", record(" Reader A ", "", 3), "SmartCard.driver is empty for reader 'Reader A'"},
        {"no module path for the library", record("Reader A", "eTPKCS11", 3),
         "driverPath is empty after resolution (reader='Reader A', driver='eTPKCS11')"},
        {"capitals are not AKIS", record("Reader A", "AKISP11", 3),
         "driverPath is empty after resolution (reader='Reader A', driver='AKISP11')"},
        {"module file missing", record("Reader A", "eTPKCS11", 3, "/nonexistent/libeToken.so"),
         "driverPath does not exist: '/nonexistent/libeToken.so' (reader='Reader A', driver='eTPKCS11')"},
        {"slot 0 after the path checks", record(" Reader A", "softhsm2", 0, "/usr/lib/softhsm/libsofthsm2.so"),
         "slotID is invalid (0) for reader 'Reader A'"},
        {"AKIS needs no module path", record("Reader A", "akisp11", -1), "slotID is invalid (-1) for reader 'Reader A'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int results = 0;
        const ReadCardResult result = readCard(c.card, &results);
        EXPECT_EQ(results, 1);
        // The texts are compared whole, which also shows that names are trimmed for the message: "
        // Reader A " is quoted as 'Reader A'.
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.certificates.empty());
        // The record itself comes back as it was given, spaces included, so the caller can match a
        // failed result to the card it asked about. The slot record's label keeps the spaces as
        // well.
        EXPECT_EQ(result.card.readerName, c.card.readerName);
        EXPECT_EQ(result.pkcs11Card.tokenLabel, c.card.readerName);
    }
}

// The conversion is static and needs neither a worker nor a card. Three fields change their name
// on the way: cardType becomes terminal, readerName becomes tokenLabel and libraryName becomes
// library.
TEST_F(CardRead, ThePkcs11SlotRecordCarriesTheCardRecord)
{
    SmartCard card = record("Reader B", "softhsm2", 4, "/usr/lib/softhsm/libsofthsm2.so");
    card.cardType = "SOFTHSM";
    // Two flags are set and the other two left alone, so a flag copied into the wrong field would
    // show up below.
    card.isCardInserted = true;
    card.isTCKK = true;
    const auto slot = Action_ReadCertificatesForSmartCard::toPkcs11Card(card);
    EXPECT_EQ(slot.terminal, "SOFTHSM");
    EXPECT_EQ(slot.tokenLabel, "Reader B");
    EXPECT_EQ(slot.driverPath, QStringLiteral("/usr/lib/softhsm/libsofthsm2.so"));
    EXPECT_EQ(slot.library, "softhsm2");
    EXPECT_EQ(slot.slotId, 4);
    EXPECT_FALSE(slot.firstFlag);
    EXPECT_TRUE(slot.isCardInserted);
    EXPECT_FALSE(slot.providesPINReader);
    EXPECT_TRUE(slot.isTCKK);
}

// This record passes all the checks of the table above, since the file exists and 57 is a positive
// slot, so the failure comes from the read itself. It still has to end in one result, not in a
// worker that never answers.
TEST_F(CardRead, ATokenWhoseSlotCannotBeOpenedIsAnUnknownException)
{
    // SoftHSM2 with no token at that position: the listing throws its code.
    int results = 0;
    const ReadCardResult result = readCard(record("No Such Token", "softhsm2", 57, "/usr/lib/softhsm/libsofthsm2.so"), &results);
    EXPECT_EQ(results, 1);
    EXPECT_EQ(result.error, "Unknown exception");
    EXPECT_TRUE(result.certificates.empty());
    // The slot record is filled in even though the read failed.
    EXPECT_EQ(result.pkcs11Card.slotId, 57);
}

// Kept apart from CardRead so that only these tests depend on the rig. A failed ASSERT_ in SetUp()
// makes the test framework skip the test's body, and the reset keeps one test's cards out of the
// next.
class CardReadOnRig : public CardRead {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CardSimulator::isRunning()) << "the rig is not running (tests/rig/services.sh start)";
        CardSimulator::resetAll();
    }
};

// The certificates go onto the card as 2025, 2027, 2026. Neither that order nor its reverse is the
// expected 2027, 2026, 2025, so only sorting by the end date can pass.
TEST_F(CardReadOnRig, AkisCertificatesComeLatestEndFirst)
{
    TempDir dir;
    const TestCertificate y2025 = makeTestCertificate(dir, "a", "CERT 2025", "Test CA", "2025-06-01T00:00:00", 1);
    const TestCertificate y2027 = makeTestCertificate(dir, "b", "CERT 2027", "Test CA", "2027-06-01T00:00:00", 2);
    const TestCertificate y2026 = makeTestCertificate(dir, "c", "CERT 2026", "Test CA", "2026-06-01T00:00:00", 3);
    CardSimulator::insert(LastReader, akisCardWith({y2025, y2027, y2026}));

    // As the monitor reports it: padded library name, no module path, no identity-card flag.
    SmartCard card = record(rigReaderName(LastReader).toStdString(), " akisp11 ", pcscdPosition(rigReaderName(LastReader)));
    int results = 0;
    const ReadCardResult result = readCard(card, &results);
    EXPECT_EQ(results, 1);
    EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    // Fatal, because the lines below index three entries.
    ASSERT_EQ(result.certificates.size(), 3u);
    EXPECT_EQ(result.certificates[0].der, y2027.der);
    EXPECT_EQ(result.certificates[1].der, y2026.der);
    EXPECT_EQ(result.certificates[2].der, y2025.der);
    EXPECT_EQ(result.certificates[0].subjectNameSurname, "CERT 2027");
    EXPECT_EQ(result.pkcs11Card.slotId, card.slotId);
    EXPECT_EQ(result.pkcs11Card.tokenLabel, card.readerName);
}

TEST_F(CardReadOnRig, TheIdentityCardCertificateIsAddedOnlyForTheFlaggedCard)
{
    TempDir dir;
    const TestCertificate identity = makeTestCertificate(dir, "id", "KİMLİK SAHİBİ", "Kimlik CA", "+90000000", 9);
    // The identity card takes its credentials from an AKIS card description; only the personality
    // differs.
    CardSimulator::insert(PinPadReader, QJsonObject{{"personality", "tckk"},
                                                     {"credentials", akisCardWith({identity})["credentials"]}});
    SmartCard card = record(rigReaderName(PinPadReader).toStdString(), "akisp11", pcscdPosition(rigReaderName(PinPadReader)));
    // The AKIS listing reads the identity card's certificate file as well; the flag adds the
    // certificate read the identity card's way.
    std::size_t unflagged = 0;
    // The unflagged read has to come first, because its count is the baseline for the flagged one.
    // The card stays inserted for both.
    for (bool flagged : {false, true}) {
        SCOPED_TRACE(flagged);
        card.isTCKK = flagged;
        int results = 0;
        const ReadCardResult result = readCard(card, &results);
        EXPECT_EQ(results, 1);
        EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
        if (!flagged) {
            unflagged = result.certificates.size();
            continue;
        }
        // If the plain read gives 1 certificate, the flagged one must give 2, with the extra one
        // last. The same certificate may therefore be in the list twice.
        ASSERT_EQ(result.certificates.size(), unflagged + 1);
        EXPECT_EQ(result.certificates.back().der, identity.der);
    }
}

} // namespace
