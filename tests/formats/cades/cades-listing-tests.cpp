// Slot and certificate listing through the facade, on SoftHSM2 tokens.

#include <gtest/gtest.h>

#include "cades-test-support.h"
#include "kxsigner-facade.h"
#include "log-capture.h"
#include "softhsm-fixture.h"
#include "velk-pkcs11-slots.h"

using namespace tolvane::test;
using velk::kxsigner::pkcs11::PKCS11Card;

namespace {

// Runs the facade's slot and certificate listings and compares them with what the SoftHSM2 module
// itself reports for the same tokens. The fixture creates the tokens before a test body starts;
// moduleSlots then asks the module directly, which gives the expected side, so no slot id of it is
// written down. The input lists come from module and reader, and labelsAndSlots cuts a window out
// of a result for comparison. Some output lists start with an entry of their own, since the facade
// must append and leave what is there.
const QString MODULE = QString::fromLatin1(SoftHsmFixture::modulePath());
const std::wstring MODULE_WIDE = MODULE.toStdWString();

// The module's own listing, as the facade's records must repeat it.
std::vector<PKCS11Card> moduleSlots()
{
    velk::kxsigner::pkcs11::SignerContext context;
    context.library = "softhsm";
    context.driverPath = MODULE;
    std::vector<PKCS11Card> cards;
    velk::kxsigner::pkcs11::listAvailablePKCS11Slots(&context, &cards);
    return cards;
}

// Label and slot id of up to count cards starting at from. The window stops at the end of the
// list, so a listing that came out short gives a shorter vector and a failed comparison instead of
// a read past the end.
std::vector<std::pair<std::string, int32_t>> labelsAndSlots(const std::vector<PKCS11Card> &cards, std::size_t from,
                                                            std::size_t count)
{
    std::vector<std::pair<std::string, int32_t>> out;
    for (std::size_t i = from; i < from + count && i < cards.size(); ++i)
        out.emplace_back(cards[i].tokenLabel, cards[i].slotId);
    return out;
}

velk::smartcard::SmartCard module(const std::string &library, const std::wstring &path)
{
    velk::smartcard::SmartCard entry;
    entry.libraryName = library;
    entry.driverPathWide = path;
    return entry;
}

// Slot 3 is the one akisp11 slot with a PIN reader, so readers in slots 1 and 3 differ in that
// flag and a constant in its place would be noticed. For other libraries the flags stay as the
// record type sets them.
velk::kxsigner::pcsc::SmartCard reader(const std::string &name, int32_t slot, const std::string &library,
                                       const std::string &cardType)
{
    velk::kxsigner::pcsc::SmartCard record;
    record.readerName = name;
    record.slotId = slot;
    record.libraryName = library;
    record.cardType = cardType;
    if (library == "akisp11") {
        record.driverPath = "/opt/akis/libakisp11.so";
        record.providesPINReader = slot == 3;
        record.isCardInserted = true;
    } else {
        record.driverPath = MODULE.toStdString();
        record.driverPathWide = MODULE_WIDE;
    }
    return record;
}

std::vector<std::string> readerNames(const std::vector<velk::kxsigner::pcsc::SmartCard> &readers)
{
    std::vector<std::string> names;
    for (const auto &r : readers)
        names.push_back(r.readerName);
    return names;
}

class FacadeListing : public ::testing::Test {
protected:
    void SetUp() override { hsm.createStandardTokens(); }
    SoftHsmFixture hsm;
};

} // namespace

TEST_F(FacadeListing, EveryModuleAppendsItsOwnSlots)
{
    const std::vector<PKCS11Card> expected = moduleSlots();
    // With a single slot, a listing that stops after the first one would pass unnoticed.
    ASSERT_GE(expected.size(), 2u);

    std::vector<velk::smartcard::SmartCard> modules = {module("softhsm", MODULE_WIDE),
                                                       module("missing", L"/nonexistent/libpkcs11.so"),
                                                       module("softhsm", MODULE_WIDE)};
    PKCS11Card earlier;
    earlier.tokenLabel = "kept";
    std::vector<PKCS11Card> cards = {earlier};
    PcscLogCapture log;
    velk::kxsigner::retrievePKCS11CardsFromSmartCards(&modules, &cards);

    // With three slots in the module this is 1 + 2 * 3 = 7: the module that cannot be loaded adds
    // nothing and does not keep the one after it from being listed.
    ASSERT_EQ(cards.size(), 1 + 2 * expected.size());
    EXPECT_EQ(cards[0].tokenLabel, "kept") << "the list is appended to";
    EXPECT_EQ(labelsAndSlots(cards, 1, expected.size()), labelsAndSlots(expected, 0, expected.size()));
    EXPECT_EQ(labelsAndSlots(cards, 1 + expected.size(), expected.size()),
              labelsAndSlots(expected, 0, expected.size()));
    for (std::size_t i = 1; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i].driverPath, MODULE);
        EXPECT_EQ(cards[i].library, "softhsm");
    }
    // Logged once for the call, not once for each of the three modules.
    EXPECT_EQ(log.count("KXSigner : Retrieving slotIDs for the smart cards"), 1);
}

TEST_F(FacadeListing, EmptyListsListNothing)
{
    std::vector<PKCS11Card> cards;
    {
        PcscLogCapture log;
        std::vector<velk::kxsigner::pcsc::SmartCard> readers;
        velk::kxsigner::retrievePKCS11CardsFromSmartCards2(&readers, &cards);
        EXPECT_EQ(log.countContaining("KXSigner : "), 0);
    }
    {
        PcscLogCapture log;
        std::vector<velk::smartcard::SmartCard> modules;
        velk::kxsigner::retrievePKCS11CardsFromSmartCards(&modules, &cards);
        // This listing logs its heading even with no module to ask, unlike the reader listing
        // above, which logs no KXSigner line.
        EXPECT_EQ(log.messages(), std::vector<std::string>{"KXSigner : Retrieving slotIDs for the smart cards"});
    }
    EXPECT_TRUE(cards.empty());
}

TEST_F(FacadeListing, AkisReadersBecomeSlotsAndEachCardTypeIsListedOnce)
{
    const std::vector<PKCS11Card> expected = moduleSlots();
    std::vector<velk::kxsigner::pcsc::SmartCard> readers = {
        reader("AKIS A", 1, "akisp11", "AKIS"),         reader("Token X", 2, "softhsm", "SoftHSM"),
        reader("AKIS B", 3, "akisp11", "AKIS"),         reader("Token Y", 4, "softhsm", "SoftHSM"),
        reader("Unknown Z", 5, "softhsm", ""),          reader("Unknown W", 6, "softhsm", ""),
    };
    std::vector<PKCS11Card> cards;
    velk::kxsigner::retrievePKCS11CardsFromSmartCards2(&readers, &cards);

    // The caller's list changes: AKIS readers are taken out of it and the others keep their order.
    EXPECT_EQ(readerNames(readers), (std::vector<std::string>{"Token X", "Token Y", "Unknown Z", "Unknown W"}));
    // Two AKIS records, then one listing for "SoftHSM" and one for the unknown type.
    ASSERT_EQ(cards.size(), 2 + 2 * expected.size());
    // With three slots in the module the list has 2 + 2 * 3 = 8 entries; the AKIS ones lead in
    // reader order, filled from the reader's name, slot and path.
    for (int i : {0, 1}) {
        const PKCS11Card &card = cards[std::size_t(i)];
        const std::string name = i == 0 ? "AKIS A" : "AKIS B";
        EXPECT_EQ(card.terminal, name);
        EXPECT_EQ(card.tokenLabel, name);
        EXPECT_EQ(card.driverPath, "/opt/akis/libakisp11.so");
        EXPECT_EQ(card.library, "akisp11");
        EXPECT_EQ(card.slotId, i == 0 ? 1 : 3);
        EXPECT_FALSE(card.firstFlag);
        EXPECT_TRUE(card.isCardInserted);
        EXPECT_EQ(card.providesPINReader, i == 1) << "flags copied from the reader";
        EXPECT_FALSE(card.isTCKK);
    }
    EXPECT_EQ(labelsAndSlots(cards, 2, expected.size()), labelsAndSlots(expected, 0, expected.size()));
    EXPECT_EQ(labelsAndSlots(cards, 2 + expected.size(), expected.size()),
              labelsAndSlots(expected, 0, expected.size()));
}

TEST_F(FacadeListing, CertificatesOfASlotBySlotIdOrByTokenLabel)
{
    // Stays -1 when no token has the label, and the assertion below then ends the test before a
    // lookup with a bad slot.
    int32_t secondSlot = -1;
    for (const PKCS11Card &card : moduleSlots()) {
        if (card.tokenLabel == "Second Token")
            secondSlot = card.slotId;
    }
    ASSERT_GE(secondSlot, 0);

    std::vector<velk::x509::Certificate> bySlot(1);
    bySlot[0].serialNumber = "kept";
    velk::kxsigner::listCertificatesOnProvidedSlot(MODULE, secondSlot, &bySlot);
    ASSERT_EQ(bySlot.size(), 2u);
    EXPECT_EQ(bySlot[0].serialNumber, "kept") << "the list is appended to";
    EXPECT_EQ(bySlot[1].subjectNameSurname, "Other Signer");
    EXPECT_EQ(bySlot[1].serialNumber, hsm.otherCertificate().serialDecimal);

    std::vector<velk::x509::Certificate> byLabel;
    // The slot argument is 0 here and the label names the token, so the certificate has to be
    // found through the label.
    velk::kxsigner::listCertificatesOnProvidedSlot(MODULE, 0, QStringLiteral("Second Token"), &byLabel);
    ASSERT_EQ(byLabel.size(), 1u);
    EXPECT_EQ(byLabel[0].serialNumber, hsm.otherCertificate().serialDecimal);

    std::vector<velk::x509::Certificate> none;
    // 33 is the code for a module that cannot be loaded, whichever overload is called; the output
    // list stays empty then.
    EXPECT_EQ(thrownCode([&] {
                  velk::kxsigner::listCertificatesOnProvidedSlot(QStringLiteral("/nonexistent/libpkcs11.so"), 1, &none);
              }),
              33);
    EXPECT_EQ(thrownCode([&] {
                  velk::kxsigner::listCertificatesOnProvidedSlot(QStringLiteral("/nonexistent/libpkcs11.so"), 1,
                                                                 QStringLiteral("Second Token"), &none);
              }),
              33);
    EXPECT_TRUE(none.empty());
}
