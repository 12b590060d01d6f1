// Slot listing, slot resolution and the certificates on a slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "pkcs11-test-support.h"
#include "softhsm-fixture.h"
#include "velk-pkcs11-slots.h"

using namespace tolvane::test;
using velk::kxsigner::pkcs11::PKCS11Card;
using velk::kxsigner::pkcs11::SignerContext;
using velk::kxsigner::pkcs11::listAvailablePKCS11Slots;
using velk::kxsigner::pkcs11::listCertificatesOnSmartCardSlot;

namespace {

// Runs the certificate listing; the thrown code, or 0.
int listCertificates(SignerContext &context, std::vector<velk::x509::Certificate> *certificates)
{
    // The listing reports its failures by throwing an int. Turning that into the return value lets
    // a test compare one number for success and failure alike; other exception types still pass
    // through.
    try {
        return listCertificatesOnSmartCardSlot(&context, certificates);
    } catch (int code) {
        return code;
    }
}

// A set drops the order of the certificates and merges equal labels, so a comparison shows which
// labels are present but not how many certificates carry each.
std::set<std::string> labels(const std::vector<velk::x509::Certificate> &certificates)
{
    std::set<std::string> result;
    for (const auto &certificate : certificates)
        result.insert(certificate.label);
    return result;
}

// The result points into cards and is valid while that vector stays unchanged; it is null when no
// label matches exactly.
const PKCS11Card *cardWithLabel(const std::vector<PKCS11Card> &cards, const std::string &label)
{
    auto it = std::find_if(cards.begin(), cards.end(), [&](const PKCS11Card &c) { return c.tokenLabel == label; });
    return it == cards.end() ? nullptr : &*it;
}

} // namespace

// SoftHSM2: both tokens and the spare uninitialised one, checked against pkcs11-tool.
TEST(Pkcs11Slots, ListingOnSoftHsm)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    LogCapture log;
    SignerContext context = contextFor(SoftHsmFixture::modulePath(), "softhsm");
    std::vector<PKCS11Card> cards(2); // replaced, not appended to
    EXPECT_EQ(listAvailablePKCS11Slots(&context, &cards), 0);
    ASSERT_EQ(cards.size(), 3u);
    // The listing loads and releases the module itself, so the context ends up without a function
    // list.
    EXPECT_EQ(context.functions, nullptr);

    std::string tool;
    ASSERT_EQ(hsm.pkcs11Tool("--list-token-slots", &tool), 0);
    for (const PKCS11Card &card : cards) {
        SCOPED_TRACE(card.tokenLabel);
        char id[32];
        // The id is printed in the form pkcs11-tool uses. The parentheses make the match exact:
        // (0x1) is not found inside (0x12).
        snprintf(id, sizeof id, "(0x%x)", static_cast<unsigned>(card.slotId));
        EXPECT_NE(tool.find(id), std::string::npos) << tool;
        EXPECT_EQ(card.library, "softhsm");
        EXPECT_EQ(card.driverPath.toStdString(), SoftHsmFixture::modulePath());
        EXPECT_EQ(card.terminal.rfind("SoftHSM slot ID 0x", 0), 0u) << card.terminal;
        EXPECT_FALSE(card.firstFlag || card.isCardInserted || card.providesPINReader || card.isTCKK);
    }
    EXPECT_NE(cardWithLabel(cards, "Tolvane Test"), nullptr);
    EXPECT_NE(cardWithLabel(cards, "Second Token"), nullptr);
    EXPECT_NE(cardWithLabel(cards, ""), nullptr); // the uninitialised token
    EXPECT_TRUE(log.contains(std::string("Number of slots identified for driver ") + SoftHsmFixture::modulePath() +
                             " is 3"));
    EXPECT_TRUE(log.contains("Successfully closed the signer context"));
}

// SoftHSM assigns slot ids itself, so the test first lists the slots and takes the ids from the
// cards instead of fixing them in the table.
TEST(Pkcs11Slots, CertificatesOfOneTokenOnly)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    std::vector<PKCS11Card> cards;
    SignerContext listing = contextFor(SoftHsmFixture::modulePath());
    listAvailablePKCS11Slots(&listing, &cards);
    ASSERT_EQ(cards.size(), 3u);
    const int32_t firstId = cardWithLabel(cards, "Tolvane Test")->slotId;
    const int32_t secondId = cardWithLabel(cards, "Second Token")->slotId;
    const int32_t spareId = cardWithLabel(cards, "")->slotId;
    // slotIndexHint counts from 1, with 0 meaning no hint, while the pointer difference counts
    // from 0. A card at cards[1] therefore gets the hint 2.
    const int secondPosition = static_cast<int>(cardWithLabel(cards, "Second Token") - cards.data()) + 1;

    // The rows show which input wins: a label hint for the second token overrides the first
    // token's slot id, and a label hint also overrides the index 99. Cases that end in 33 expect
    // an empty label set, so a failed listing adds no certificates.
    struct Case {
        const char *name;
        int32_t slotId;
        int32_t slotIndexHint;
        const char *tokenLabelHint;
        int result;
        std::set<std::string> labels;
    } cases[] = {
        {"slot id of the first token", firstId, 0, "", 0, {"signer", "expired"}},
        {"slot id of the second token", secondId, 0, "", 0, {"other"}},
        {"label hint, other case and blanks", firstId, 0, "  second   TOKEN ", 0, {"other"}},
        {"label hint wins over the index", 0, 99, "Tolvane Test", 0, {"signer", "expired"}},
        {"index hint", 0, secondPosition, "", 0, {"other"}},
        {"spare uninitialised slot", spareId, 0, "", 33, {}},
        {"slot id that does not exist", 0x7ffffff0, 0, "", 33, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignerContext context = contextFor(SoftHsmFixture::modulePath());
        context.slotId = c.slotId;
        context.slotIndexHint = c.slotIndexHint;
        context.tokenLabelHint = QString::fromUtf8(c.tokenLabelHint);
        std::vector<velk::x509::Certificate> certificates;
        EXPECT_EQ(listCertificates(context, &certificates), c.result);
        EXPECT_EQ(labels(certificates), c.labels);
    }
}

// The tray manager runs token workers side by side: two threads listing on one module.
TEST(Pkcs11Slots, TwoThreadsListingAtOnce)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    // Each thread has its own contexts and its own counter. Mismatches are counted instead of
    // checked with EXPECT, and the counters are read only after both joins, so plain ints are
    // enough.
    const auto worker = [](const char *token, std::set<std::string> expected, int *failures) {
        for (int round = 0; round < 5; ++round) {
            SignerContext context = contextFor(SoftHsmFixture::modulePath());
            context.tokenLabelHint = token;
            std::vector<velk::x509::Certificate> certificates;
            if (listCertificates(context, &certificates) != 0 || labels(certificates) != expected)
                ++*failures;
            SignerContext listing = contextFor(SoftHsmFixture::modulePath());
            std::vector<PKCS11Card> cards;
            if (listAvailablePKCS11Slots(&listing, &cards) != 0 || cards.size() != 3)
                ++*failures;
        }
    };
    int firstFailures = 0;
    int secondFailures = 0;
    std::thread first(worker, "Tolvane Test", std::set<std::string>{"signer", "expired"}, &firstFailures);
    std::thread second(worker, "Second Token", std::set<std::string>{"other"}, &secondFailures);
    first.join();
    second.join();
    EXPECT_EQ(firstFailures, 0);
    EXPECT_EQ(secondFailures, 0);
}

TEST(Pkcs11Slots, ResolutionByLabelAndPosition)
{
    FakeModule fake;
    // Slot ids 11 to 14 sit at positions 1 to 4, so a position returned in place of an id would
    // show.
    fake.addSlot(11, "Alpha");
    fake.addSlot(12, "SafeNet eToken");
    fake.addSlot(13, "Tolvane  Token");
    fake.addSlot(14, "tolvane token extra");
    // Labels are scored against the hint; the highest score wins, and the earliest slot on a tie.
    // "Token" is part of the labels of slots 12, 13 and 14, all scoring 80, so 12 is taken. The
    // index counts only when no label matches, and 0, -1 and 5 lie outside the four positions, so
    // they lead to the first slot.
    struct Case {
        const char *hint;
        int32_t index;
        int32_t slot;
    } cases[] = {
        {"TOLVANE TOKEN", 0, 13},             // equal (100) beats contained (80) in an earlier slot
        {"extra", 0, 14},                     // part of a label (80)
        {"Token", 0, 12},                     // the first of several 80s
        {"Tolvane Token Extra Long", 0, 13},  // the label is part of the hint (80)
        {"SafeNet Reader 5110", 0, 12},       // both name SafeNet (50)
        {"  Tolvane     Token  ", 0, 13},     // runs of blanks made one
        {"Nothing alike", 3, 13},             // no label matches: the position decides
        {"Nothing alike", 0, 11},
        {"", 2, 12},
        {"", 0, 11},
        {"", 5, 11},
        {"", -1, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.hint) + " / " + std::to_string(c.index));
        SignerContext context = contextFor(fake.path());
        context.tokenLabelHint = QString::fromUtf8(c.hint);
        context.slotIndexHint = c.index;
        ASSERT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
        initializePKCS11AfterLoadingLibrary(&context);
        LogCapture log;
        EXPECT_EQ(resolveSlotUsingListSlots(&context), 0u);
        EXPECT_EQ(context.slotId, c.slot);
        // The record repeats the hint as the caller gave it, with its case and blanks, not the
        // normalised form used for comparing.
        EXPECT_TRUE(log.contains("Resolved PKCS#11 slotID=" + std::to_string(c.slot) + " tokenLabelHint=" + c.hint +
                                 " slotIndexHint=" + std::to_string(c.index)))
            << log.text();
        finalize(&context);
    }
}

TEST(Pkcs11Slots, ListingOddModules)
{
    FakeModule fake;
    {
        SCOPED_TRACE("labels, descriptions, failing slots, a list that grows");
        fake.reset();
        fake.addSlot(1, "  Padded\t");
        FakeSlot &raw = fake.addSlot(2, "");
        raw.useRawLabel = true;
        // A token label field is 32 bytes, normally padded with blanks. This one is filled up with
        // zero bytes, and the listing must still give just Nul.
        memcpy(raw.rawLabel, "Nul\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32);
        fake.addSlot(3, "                                ", "Reader [1] (\xc3\xa7)");
        fake.addSlot(4, "Gone").tokenInfoRv = CKR_TOKEN_NOT_PRESENT;
        fake.addSlot(5, "No Description").slotInfoRv = CKR_DEVICE_ERROR;
        fake->slotListBufferTooSmallOnce = true;
        SignerContext context = contextFor(fake.path(), "fake");
        std::vector<PKCS11Card> cards;
        EXPECT_EQ(listAvailablePKCS11Slots(&context, &cards), 0);
        // Five slots give four cards: a slot whose token info fails is left out, while one whose
        // slot info fails is kept with an empty terminal. The slot list call that finds its buffer
        // too small once does not make the listing fail.
        ASSERT_EQ(cards.size(), 4u);
        EXPECT_EQ(cards[0].tokenLabel, "Padded");
        EXPECT_EQ(cards[1].tokenLabel, "Nul");
        EXPECT_EQ(cards[2].tokenLabel, "");
        // The description takes 15 bytes of its 64-byte field, the rest being 49 blanks. Brackets,
        // parentheses and the two bytes of the non-ASCII letter are dropped, leaving 9 characters
        // and the padding, which is not trimmed as it is for labels.
        EXPECT_EQ(cards[2].terminal, "Reader 1 " + std::string(64 - 15, ' '));
        EXPECT_EQ(cards[3].slotId, 5);
        EXPECT_EQ(cards[3].terminal, "");
        EXPECT_EQ(fake->finalizeCalls, 1);
    }
    {
        SCOPED_TRACE("no token-present slot");
        fake.reset();
        LogCapture log;
        SignerContext context = contextFor(fake.path(), "fake");
        std::vector<PKCS11Card> cards(1);
        EXPECT_EQ(listAvailablePKCS11Slots(&context, &cards), 0);
        EXPECT_TRUE(cards.empty());
        EXPECT_TRUE(log.contains(std::string("Number of slots identified for driver ") + fake.path() + " is 0"));
        SignerContext hinted = contextFor(fake.path(), "fake");
        hinted.tokenLabelHint = "Anything";
        std::vector<velk::x509::Certificate> certificates;
        // Without slots the plain listing succeeds with no cards, but resolving a hint fails. The
        // record holds the inner code 224, CKR_TOKEN_NOT_PRESENT, while the caller sees the
        // general 33.
        EXPECT_EQ(listCertificates(hinted, &certificates), 33);
        EXPECT_TRUE(log.contains("Cannot resolve slot via listSlotsAfterLoadingLibrary, rv=224"));
    }
    {
        SCOPED_TRACE("a slot count no module has");
        fake.reset();
        fake.addSlot(1, "Token");
        // The module claims 2^40 slots. The listing must answer with an error and no cards instead
        // of making room for that many.
        fake->slotListCountOverride = 1ul << 40;
        SignerContext context = contextFor(fake.path(), "fake");
        ASSERT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
        initializePKCS11AfterLoadingLibrary(&context);
        std::vector<PKCS11Card> cards;
        EXPECT_EQ(listSlotsAfterLoadingLibrary(&context, &cards), CKR_GENERAL_ERROR);
        EXPECT_TRUE(cards.empty());
        finalize(&context);
    }
    {
        SCOPED_TRACE("a negative slot id is not chosen");
        fake.reset();
        // The context holds slot ids as signed 32-bit numbers, where 0x80000001 would become
        // -2147483647. With no other slot to choose, resolving fails and the caller's 42 stays in
        // place.
        fake.addSlot(0x80000001ul, "High");
        SignerContext context = contextFor(fake.path(), "fake");
        context.slotId = 42;
        ASSERT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
        initializePKCS11AfterLoadingLibrary(&context);
        EXPECT_EQ(resolveSlotUsingListSlots(&context), CKR_GENERAL_ERROR);
        EXPECT_EQ(context.slotId, 42);
        finalize(&context);
    }
}

// Every failure of the certificate listing is the thrown 33, with the step's record; the
// module is finalised on every path that got past initialisation.
TEST(Pkcs11Slots, CertificateListingFailures)
{
    FakeModule fake;
    struct Case {
        const char *name;
        const char *path;
        void (*arrange)(FakeModuleConfig *);
        const char *logged;
        // The count is 0 where the module did not get past initialisation and 1 where a later step
        // failed.
        int finalizeCalls;
    } cases[] = {
        {"module not loadable", "/nonexistent/module.so", nullptr, "Cannot Load Driver at path", 0},
        {"module without C_GetFunctionList", TOLVANE_NOT_A_MODULE, nullptr, "Cannot unload not loaded", 0},
        {"initialisation refused", TOLVANE_FAKE_MODULE,
         [](FakeModuleConfig *c) { c->initializeRv = CKR_DEVICE_ERROR; }, "Cannot async initialize", 0},
        {"no session", TOLVANE_FAKE_MODULE, [](FakeModuleConfig *c) { c->openSessionRv = CKR_TOKEN_NOT_RECOGNIZED; },
         "Cancelling list of certificates - Cannot start session on smart card due to 225", 1},
        {"search fails", TOLVANE_FAKE_MODULE, [](FakeModuleConfig *c) { c->findObjectsRv = CKR_DEVICE_ERROR; },
         "Cancelling list of certificates - Cannot get signing certificates on slot due to 48", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        fake.addSlot(1, "Token");
        if (c.arrange)
            c.arrange(fake.operator->());
        LogCapture log;
        SignerContext context = contextFor(c.path, "fake");
        context.slotId = 1;
        std::vector<velk::x509::Certificate> certificates;
        EXPECT_EQ(listCertificates(context, &certificates), 33);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        // Both counters are checked before the second listing below, which uses the fake again.
        // The search failure comes after a session was opened, so 0 open sessions means that path
        // closes its own.
        EXPECT_EQ(fake->finalizeCalls, c.finalizeCalls);
        EXPECT_EQ(fake->openSessions, 0);

        // The context is used again after its failure. For the two paths that give no usable
        // module, this listing returns 37 where the certificate listing threw 33.
        std::vector<PKCS11Card> cards(1);
        const int listed = listAvailablePKCS11Slots(&context, &cards);
        if (c.path != std::string(TOLVANE_FAKE_MODULE)) {
            EXPECT_EQ(listed, 37);
        }
    }
}
