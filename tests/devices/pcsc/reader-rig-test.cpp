// Reader discovery through pcscd: which readers are listed, with which card type, library,
// module and slot, which are dropped and why, the ATR substitutions, the identity-card listing.

#include "rig-fixture.h"
#include "test-support.h"
#include "velk-pcsc.h"
#include "velk-smartcard.h"

using namespace tolvane::test;
using velk::kxsigner::pcsc::SmartCard;

namespace {

class ReaderListing : public ReaderRigTest {};

// Later tests compute slots and names from the reader's index, which holds only while the library
// lists the readers in the rig's order.
TEST_F(ReaderListing, ReaderListIsTheRigInItsOrder)
{
    velk::kxsigner::pcsc::PcscContext context;
    ASSERT_EQ(context.establish(), 0);
    std::vector<std::string> names;
    ASSERT_EQ(velk::kxsigner::pcsc::listReaderNames(context.get(), &names), 0);
    // Stops the test on a wrong count, because the loop below indexes names up to RIG_READERS.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(RIG_READERS));
    for (int i = 0; i < RIG_READERS; ++i)
        EXPECT_EQ(names[i], readerName(i));
}

// Four cards go in and three come out: the one with the unknown ATR is dropped, and the empty
// readers add no record.
TEST_F(ReaderListing, ServableCardsAreListedWithTheirSlots)
{
    insertTckk(0);
    insertAkis(1);
    insertBlank(4, SOFTHSM_ATR);
    insertBlank(5, UNKNOWN_ATR);

    // Two records are present beforehand to show that the listing appends: they must keep their
    // places, and the new ones start at index 2.
    std::vector<SmartCard> cards(2);
    cards[0].readerName = "old one";
    cards[1].readerName = "old two";
    PcscLogCapture log;
    ASSERT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 0);
    // The 2 records from before plus the 3 servable cards.
    ASSERT_EQ(cards.size(), 5u) << log.dump();
    EXPECT_EQ(cards[0].readerName, "old one");
    EXPECT_EQ(cards[1].readerName, "old two");

    const SmartCard &identity = cards[2];
    // A slot is the reader's index plus one, counted over all readers and not over the listed
    // cards. That is why the token in reader 4 has slot 5 although it is only the third card
    // found.
    EXPECT_EQ(identity.slotId, 1);
    EXPECT_EQ(identity.readerName, readerName(0));
    EXPECT_EQ(identity.atrHex, TCKK_ATR);
    EXPECT_EQ(identity.cardType, "AKIS");
    EXPECT_EQ(identity.libraryName, "akisp11");
    EXPECT_TRUE(identity.isTCKK);
    EXPECT_EQ(identity.driverPath, "");   // akisp11 is kept without a module path
    EXPECT_EQ(identity.driverPathWide, L"");

    const SmartCard &akis = cards[3];
    EXPECT_EQ(akis.slotId, 2);
    EXPECT_EQ(akis.atrHex, AKIS_ATR);
    EXPECT_EQ(akis.cardType, "AKIS");
    EXPECT_EQ(akis.libraryName, "akisp11");
    // The same type and library as the identity card above; only this flag tells the two apart.
    EXPECT_FALSE(akis.isTCKK);

    const SmartCard &token = cards[4];
    EXPECT_EQ(token.slotId, 5);
    EXPECT_EQ(token.readerName, readerName(4));
    EXPECT_EQ(token.cardType, "SOFTHSM");
    EXPECT_EQ(token.libraryName, "softhsm2");
    EXPECT_EQ(token.driverPath, "/usr/lib/softhsm/libsofthsm2.so");
    EXPECT_EQ(token.driverPathWide, L"/usr/lib/softhsm/libsofthsm2.so");
    EXPECT_FALSE(token.isTCKK);

    // This listing leaves these fields at false or empty. For isCardInserted that differs from the
    // identity-card listing, which does set it, so the flag cannot be used to recognise a card in
    // records from here.
    for (std::size_t i = 2; i < cards.size(); ++i) {
        EXPECT_FALSE(cards[i].firstFlag);
        EXPECT_FALSE(cards[i].isCardInserted);
        EXPECT_FALSE(cards[i].providesPINReader);
        EXPECT_EQ(cards[i].deviceId, "");
    }

    EXPECT_TRUE(log.has("PCSC: Listing smartcards defined on the system"));
    EXPECT_TRUE(log.has("PCSC: Connecting to the smart card: " + readerName(2)));  // tried, though empty
    EXPECT_TRUE(log.has("PCSC: ATR              : " + std::string(TCKK_ATR)));
    EXPECT_TRUE(log.has("PCSC: ATR length       : 23"));
    EXPECT_TRUE(log.has("PCSC: " + readerName(4) + " is connected at slot 5"));
    // The two blanks are intended: an ATR without a configured driver leaves the path in the
    // message empty.
    EXPECT_TRUE(log.has(el::Level::Error, "PCSC: The driver  is not installed"));  // the unknown ATR
    // Counts the whole vector, the two earlier records included.
    EXPECT_TRUE(log.has("PCSC: Number of Smart Cards: 5"));
    EXPECT_TRUE(log.has("PCSC: Completed listing of smartcards defined on the system"));
    // One for each inserted card, the dropped one among them, and none for the empty readers,
    // where no connection came about.
    EXPECT_EQ(log.countContaining("PCSC: Disconnected from smart card "), 4);
    EXPECT_TRUE(log.has("PCSC: Released the smart card context"));

    // At most SELECT MF and the identity-card check reach each card.
    const std::vector<std::string> probe = {"00A40000023F0000", "00A40000023D1000"};
    EXPECT_EQ(loggedCommands(0), probe);
    EXPECT_EQ(loggedCommands(1), probe);
}

// One card in reader 0 and its expected fate. shippedConfiguration picks the shipped file or the
// test copy, and a null errorLine means that no particular error line is looked for.
struct DropCase {
    const char *name;
    const char *atr;
    bool shippedConfiguration;
    bool kept;
    const char *errorLine;
};

// Most configured Linux modules do not exist on this machine; SoftHSM2 (test copy) does.
TEST_F(ReaderListing, ReadersWithoutAnInstalledModuleAreDropped)
{
    const DropCase cases[] = {
        {"unknown ATR", UNKNOWN_ATR, false, false, "PCSC: The driver  is not installed"},
        {"module file missing", STARCOS_ATR, true, false, "PCSC: The driver /usr/lib/libeTPkcs11.so is not installed"},
        {"no Linux row", GEMPLUS_ATR, true, false, "SmartCard : No driver path is defined for gclib"},
        {"SoftHSM2 ATR unknown to the shipped file", SOFTHSM_ATR, true, false, "PCSC: The driver  is not installed"},
        {"SoftHSM2 row of the test copy", SOFTHSM_ATR, false, true, nullptr},
    };
    for (const DropCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because the configuration chosen for one case would otherwise
        // still apply to the next.
        if (c.shippedConfiguration)
            useShippedConfiguration();
        else
            useTestCopyConfiguration();
        insertBlank(0, c.atr);
        std::vector<SmartCard> cards;
        PcscLogCapture log;
        // Dropping a reader is no failure of the listing: it returns 0 in each case, and only the
        // size of the list and the log tell the difference.
        ASSERT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 0);
        EXPECT_EQ(cards.size(), c.kept ? 1u : 0u) << log.dump();
        if (c.errorLine) {
            EXPECT_TRUE(log.has(el::Level::Error, c.errorLine)) << log.dump();
        }
        // Each dropped card gets exactly one such line. The case without a Linux row gets it too,
        // in addition to the "No driver path" line that its errorLine names.
        EXPECT_EQ(log.countContaining("is not installed"), c.kept ? 0 : 1);
        // The connection is closed for dropped cards as well as for the kept one.
        EXPECT_TRUE(log.has("PCSC: Disconnected from smart card " + readerName(0)));
        CardSimulator::remove(0);
    }
}

// What the card reports against the ATR the listing works with; a null used means that the
// reported one stays.
struct AtrFixCase {
    int reader;
    const char *reported;
    const char *used;
};

// The replaced ATR must reach the card type lookup as well as the log, which is why type and
// library are checked along with atrHex.
TEST_F(ReaderListing, SafeNetReaderAndZeroedAtrsAreReplaced)
{
    // eTPKCS11 gets a Linux module here so that the replaced ATRs can be seen in kept records.
    QByteArray xml = readFile(sourcePath("resources/smartcard-config.xml"));
    const QByteArray anchor = "<driver operatingSystem=\"Windows_x86\" path=\"{windows}/System32/eTPKCS11.dll\"/>";
    // The row is inserted by text replacement: with no match nothing would be added, and with
    // several matches the new row would appear more than once.
    ASSERT_EQ(xml.count(anchor), 1);
    xml.replace(anchor, anchor + "<driver operatingSystem=\"Linux_x64\" path=\"/usr/lib/softhsm/libsofthsm2.so\"/>");
    ASSERT_EQ(velk::smartcard::configure(xml.constData()), 0);

    const std::string safeNet = "3BD518008131FE7D8073C82110F4";
    const std::string zeroed = "3B7F96000080318065B0846160FB120FFD829000";
    const AtrFixCase cases[] = {
        {SAFENET_READER, UNKNOWN_ATR, safeNet.c_str()},
        {SAFENET_READER + 1, ZEROED_ATR, safeNet.c_str()},  // the reader name is tested first
        {0, ZEROED_ATR, zeroed.c_str()},
        {0, GEMPLUS_ATR, nullptr},
    };
    // The zeroed ATR appears twice with different outcomes: in the second SafeNet reader it
    // becomes the SafeNet value, in reader 0 the repaired form of itself.
    for (const AtrFixCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.reader) + " " + c.reported);
        insertBlank(c.reader, c.reported);
        std::vector<SmartCard> cards;
        PcscLogCapture log;
        ASSERT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 0);
        if (c.used) {
            ASSERT_EQ(cards.size(), 1u) << log.dump();
            EXPECT_EQ(cards[0].atrHex, c.used);
            EXPECT_EQ(cards[0].cardType, "ALADDIN");
            EXPECT_EQ(cards[0].libraryName, "eTPKCS11");
            EXPECT_EQ(cards[0].slotId, c.reader + 1);
            EXPECT_EQ(log.countContaining("Fixed Reader ATR Value"), 1);
            EXPECT_TRUE(log.has(std::string("PCSC: Fixed Reader ATR Value ") + c.used + " instead of " + c.reported));
            EXPECT_TRUE(log.has(std::string("PCSC: Current Reader ATR Value: ") + c.used));
        } else {
            // This card is dropped for want of a Linux module, so only the log can show that its
            // ATR was left as reported.
            EXPECT_TRUE(cards.empty());
            EXPECT_EQ(log.countContaining("Fixed Reader ATR Value"), 0);
            EXPECT_TRUE(log.has(std::string("PCSC: Current Reader ATR Value: ") + c.reported));
        }
        // Takes the card out of the reader this case used; left in, it would be listed along with
        // the next case's card.
        CardSimulator::remove(c.reader);
    }

    // With the shipped file eTPKCS11 has no Linux module: the SafeNet reader is dropped.
    useShippedConfiguration();
    insertBlank(SAFENET_READER, UNKNOWN_ATR);
    std::vector<SmartCard> cards;
    PcscLogCapture log;
    ASSERT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 0);
    EXPECT_TRUE(cards.empty());
    // The type is found under the replaced ATR although the card reports an unknown one, so the
    // substitution comes before the lookup and the missing module is the sole reason for the drop.
    EXPECT_TRUE(log.has("SmartCard : Cardtype for ATR " + safeNet + " is: ALADDIN"));
    EXPECT_TRUE(log.has("SmartCard : No driver path is defined for eTPKCS11"));
}

TEST_F(ReaderListing, NoCardListsNothing)
{
    std::vector<SmartCard> cards;
    PcscLogCapture log;
    EXPECT_EQ(velk::kxsigner::pcsc::listSmartCards(&cards), 0);
    EXPECT_TRUE(cards.empty());
    // Each reader is tried even though it is empty. As no connection succeeds, there is none to
    // close.
    EXPECT_EQ(log.countContaining("PCSC: Connecting to the smart card: "), RIG_READERS);
    EXPECT_EQ(log.countContaining("Disconnected"), 0);
    EXPECT_TRUE(log.has("PCSC: Number of Smart Cards: 0"));
}

// Unlike listSmartCards, this listing keeps empty readers and leaves out a reader holding another
// kind of card. Of the rig's six readers the AKIS one is missing, which gives 5.
TEST_F(ReaderListing, IdentityCardReadersAndEmptyReaders)
{
    insertTckk(0);
    insertAkis(1);
    insertTckk(SAFENET_READER);

    std::vector<SmartCard> readers;
    PcscLogCapture log;
    ASSERT_EQ(velk::kxsigner::pcsc::listTCKKReaders(&readers), 0);
    ASSERT_EQ(readers.size(), 5u) << log.dump();

    // Identity cards come first, in reader order, and the empty readers follow.
    for (int i : {0, 1}) {
        const SmartCard &card = readers[i];
        EXPECT_TRUE(card.isCardInserted);
        EXPECT_FALSE(card.providesPINReader);  // vpcd has no PIN pad
        EXPECT_EQ(card.atrHex, TCKK_ATR);       // no substitution here, SafeNet reader included
        EXPECT_EQ(card.cardType, "");
        EXPECT_EQ(card.libraryName, "");
    }
    EXPECT_EQ(readers[0].slotId, 1);
    EXPECT_EQ(readers[0].readerName, readerName(0));
    // The AKIS card in reader 1 is not listed but still takes up slot 2, so the second identity
    // card has slot 3.
    EXPECT_EQ(readers[1].slotId, 3);
    EXPECT_EQ(readers[1].readerName, readerName(SAFENET_READER));
    // Readers 0 to 2 hold cards, so entries 2, 3 and 4 stand for readers 3, 4 and 5, hence i + 1.
    // Slot 0 marks an entry without a card, since real slots start at 1.
    for (int i = 2; i < 5; ++i) {
        const SmartCard &empty = readers[i];
        EXPECT_FALSE(empty.isCardInserted);
        EXPECT_EQ(empty.slotId, 0);
        EXPECT_EQ(empty.readerName, readerName(i + 1));
        EXPECT_EQ(empty.atrHex, "");
        EXPECT_TRUE(log.has(el::Level::Error,
                            "PCSC: The operation requires a Smart Card, but no Smart Card is currently in  device " +
                                readerName(i + 1)));
    }
    EXPECT_EQ(log.count("PCSC: The reader does not provide PIN reader"), 3);  // the AKIS card too
    EXPECT_TRUE(log.has("PCSC: Current Reader Name              : " + readerName(0)));
    EXPECT_TRUE(log.has("PCSC: Number of Smart Cards: 5"));
    // The AKIS card was connected to and closed again, although it yields no entry.
    EXPECT_EQ(log.countContaining("PCSC: Disconnected from smart card "), 3);

    // The slot reported for the second identity card reaches it.
    CardSimulator::clearLog(0);
    CardSimulator::clearLog(SAFENET_READER);
    const long result = velk::kxsigner::pcsc::runCardSession(readers[1].slotId, [](const auto &card) -> long {
        return velk::tolvane::apdu::apdu_SelectMF(card.card, card.sendPci);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(loggedCommands(SAFENET_READER), std::vector<std::string>{"00A40000023F0000"});
    // A slot taken from the position in the list, or counted over identity cards only, could end
    // up at another reader; reader 0 must see nothing of this session.
    EXPECT_TRUE(loggedCommands(0).empty());
}

// Nothing calls it; it must wait without spinning and end with the time-out.
TEST_F(ReaderListing, CardEventWaitEndsWithTheTimeout)
{
    // The second round has a card present from the start: a card that is simply there is no event
    // and must not end the wait early.
    for (bool withCard : {false, true}) {
        if (withCard)
            insertAkis(0);
        PcscLogCapture log;
        EXPECT_EQ(velk::kxsigner::pcsc::checkCardEvent(300), 0);
        EXPECT_TRUE(log.has("PCSC: Completed monitoring with timeout")) << log.dump();
        // The bound on status lines is what reveals spinning: a loop that did not block between
        // checks would log far more than four of them before the time-out.
        EXPECT_LT(log.countContaining("Status: ") + log.countContaining("No Change: "), 5) << log.dump();
    }
}

} // namespace
