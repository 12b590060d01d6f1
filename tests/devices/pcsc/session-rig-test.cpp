// The card session through pcscd: choice of the reader by slot, its codes and log lines, the
// exclusive connection, clean-up on every way out, and no leak over many listings.
#include <stdexcept>

#include <QJsonArray>

#include "rig-fixture.h"
#include "velk-pcsc.h"

using namespace tolvane::test;
using velk::kxsigner::pcsc::CardConnection;
using velk::kxsigner::pcsc::CardSessionOptions;
using velk::kxsigner::pcsc::runCardSession;
using velk::kxsigner::pcsc::SessionWording;
using velk::kxsigner::pcsc::SmartCard;

namespace {

class CardSession : public ReaderRigTest {};

// True when the card in the reader can be had exclusively right now (nobody holds it).
bool cardIsFree(int reader)
{
    velk::kxsigner::pcsc::PcscContext context;
    if (context.establish() != 0)
        return false;
    // Declared after the context and so destroyed before it; the card handle ends while its
    // context still exists.
    velk::kxsigner::pcsc::CardHandle card;
    return card.connect(context.get(), rigReaderName(reader).toStdString()) == 0;
}

long selectMF(const CardConnection &card)
{
    return velk::tolvane::apdu::apdu_SelectMF(card.card, card.sendPci);
}

TEST_F(CardSession, SlotWithoutAReaderGivesNoTerminalFound)
{
    insertAkis(0);
    // Slots count from 1, so 0 and -1 lie below the range and RIG_READERS + 1 = 7 is the first
    // above it. The card in reader 0 would show by its APDU log if slot 0 were taken for an index.
    for (int slot : {0, -1, RIG_READERS + 1, 1000}) {
        PcscLogCapture log;
        int calls = 0;
        const long result = runCardSession(slot, [&calls](const CardConnection &) -> long {
            ++calls;
            return 0;
        });
        EXPECT_EQ(result, 8) << slot;
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(log.countContaining("PCSC: Skipping smartcard reader "), RIG_READERS);
        EXPECT_EQ(log.countContaining("Connecting"), 0);
        EXPECT_TRUE(log.has("PCSC: Released the smart card context"));
    }
    EXPECT_TRUE(CardSimulator::apduLog(0).isEmpty());
}

TEST_F(CardSession, OnlyTheReaderAtTheSlotIsConnected)
{
    // Slot 2 is reader index 1. The cards on both sides make a wrong choice visible, since an
    // off-by-one would send the SELECT to reader 0 or 2.
    insertAkis(0);
    insertTckk(1);
    insertAkis(2);
    PcscLogCapture log;
    std::string seen;
    const long result = runCardSession(2, [&seen](const CardConnection &card) -> long {
        seen = card.reader.readerName;
        return selectMF(card);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen, readerName(1));
    EXPECT_TRUE(CardSimulator::apduLog(0).isEmpty());
    EXPECT_EQ(CardSimulator::apduLog(1).size(), 1);
    EXPECT_TRUE(CardSimulator::apduLog(2).isEmpty());

    // In order: the first reader skipped, the second connected and let go, the rest skipped, released.
    const int skipFirst = log.indexOf("PCSC: Skipping smartcard reader " + readerName(0));
    const int connecting = log.indexOf("PCSC: Connecting to the smart card:" + readerName(1));
    const int connected = log.indexOf("PCSC: Connected successfully to the smart card " + readerName(1));
    // The card may be connected with T0 or T1, and the larger index picks the line that was found.
    // With no such line, or more than one, -1 makes the order check against connected fail.
    const int protocol = log.countContaining("PCSC: Active protocol T") == 1
                             ? std::max(log.indexOf("PCSC: Active protocol T0 of smart card " + readerName(1)),
                                        log.indexOf("PCSC: Active protocol T1 of smart card " + readerName(1)))
                             : -1;
    const int disconnected = log.indexOf("PCSC: Disconnected from smart card " + readerName(1));
    const int skipThird = log.indexOf("PCSC: Skipping smartcard reader " + readerName(2));
    const int skipLast = log.indexOf("PCSC: Skipping smartcard reader " + readerName(5));
    const int released = log.indexOf("PCSC: Released the smart card context");
    // Only the first index is checked for presence; the rising chain that follows proves the
    // others were found too.
    EXPECT_GE(skipFirst, 0) << log.dump();
    EXPECT_LT(skipFirst, connecting);
    EXPECT_LT(connecting, connected);
    EXPECT_LT(connected, protocol);
    EXPECT_LT(protocol, disconnected);
    EXPECT_LT(disconnected, skipThird);
    EXPECT_LT(skipThird, skipLast);
    EXPECT_LT(skipLast, released);
    EXPECT_EQ(log.countContaining("PCSC: Skipping smartcard reader "), RIG_READERS - 1);
}

TEST_F(CardSession, WordingOfTheReaderLines)
{
    insertAkis(1);
    struct Case {
        SessionWording wording;
        std::string skip;
        std::string connect;
    };
    // In the second wording slotID is the slot asked for and iterator the skipped reader's own
    // position, so 2 and 1 here. Only AtSlot also changes the connecting line, and it gives the
    // reader's own slot in both lines.
    const Case cases[] = {
        {SessionWording::Plain, "PCSC: Skipping smartcard reader " + readerName(0),
         "PCSC: Connecting to the smart card:" + readerName(1)},
        {SessionWording::SlotAndIterator, "PCSC: Skipping smartcard reader " + readerName(0) + " slotID: 2, iterator: 1",
         "PCSC: Connecting to the smart card:" + readerName(1)},
        {SessionWording::AtSlot, "PCSC: Skipping smartcard reader " + readerName(0) + " at slot 1",
         "PCSC: Connecting to the smart card:" + readerName(1) + " at slot 2"},
    };
    for (const Case &c : cases) {
        PcscLogCapture log;
        CardSessionOptions options;
        options.wording = c.wording;
        EXPECT_EQ(runCardSession(2, selectMF, options), 0);
        EXPECT_TRUE(log.has(c.skip)) << log.dump();
        EXPECT_TRUE(log.has(c.connect)) << log.dump();
    }
}

// The code of a failed connection is the 32-bit PC/SC value, negative, in the result and the log.
TEST_F(CardSession, EmptyReaderGivesTheConnectionCode)
{
    PcscLogCapture log;
    // 99 would reach the result only if the step ran, so the connection code, and the 0 further
    // down, also show that it did not.
    const long result = runCardSession(1, [](const CardConnection &) -> long { return 99; });
    EXPECT_EQ(result, -2146435060);  // SCARD_E_NO_SMARTCARD
    // Sign extension fills the upper half: the 32-bit value 0x8010000C becomes 0xFFFFFFFF8010000C
    // as a 64-bit unsigned long.
    EXPECT_EQ(static_cast<unsigned long>(result), 0xFFFFFFFF8010000CUL);
    EXPECT_TRUE(log.has(el::Level::Error, "PCSC: Cannot connect to smartcard " + readerName(0) + " with code -2146435060"))
        << log.dump();
    EXPECT_EQ(log.countContaining("Disconnected"), 0);
    EXPECT_TRUE(log.has("PCSC: Released the smart card context"));

    CardSessionOptions quiet;
    quiet.connectionFailureIsResult = false;
    EXPECT_EQ(runCardSession(1, [](const CardConnection &) -> long { return 99; }, quiet), 0);
}

TEST_F(CardSession, FailingStepsStillDisconnectAndRelease)
{
    insertAkis(0);
    const int before = openDescriptors();
    PcscLogCapture log;
    const long result = runCardSession(1, [](const CardConnection &card) -> long {
        velk::tolvane::apdu::ResponseAPDU apdu;
        // The card answers this file identifier with 6A82. The transmission succeeds, so the
        // failure is the step's own return value, which the session hands through unchanged.
        apdu.command = QByteArray::fromHex("00A40000021234");
        velk::tolvane::apdu::sendAPDU(card.card, card.sendPci, &apdu);
        return apdu.sw;
    });
    EXPECT_EQ(result, 0x6A82);
    EXPECT_TRUE(log.has("PCSC: Disconnected from smart card " + readerName(0)));
    EXPECT_TRUE(log.has("PCSC: Released the smart card context"));
    EXPECT_TRUE(cardIsFree(0));
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(CardSession, ThrowingStepsStillDisconnectAndRelease)
{
    insertAkis(0);
    runCardSession(1, selectMF);  // the first context of the process may set up more than one descriptor
    const int before = openDescriptors();
    PcscLogCapture log;
    long result = 0;
    try {
        // runCardSession lets an exception out, unlike the listings, which turn it into a result
        // themselves. The caller therefore has to catch it, but by then the card and the context
        // are already released.
        runCardSession(1, [](const CardConnection &) -> long { throw 5; });
        ADD_FAILURE() << "the exception did not leave the session";
    } catch (...) {
        // No earlier result is passed in, so the exception yields 12 rather than the thrown 5,
        // which appears only in the log line.
        result = velk::kxsigner::pcsc::resultAfterException("Cannot perform Reset PIN", 0);
    }
    EXPECT_EQ(result, 12);
    EXPECT_TRUE(log.has("PCSC: Cannot perform Reset PIN - PCSC failed with code 5 - " +
                        velk::tolvane::apdu::pcscErrorText(5)));
    EXPECT_TRUE(log.has("PCSC: Disconnected from smart card " + readerName(0))) << log.dump();
    EXPECT_TRUE(log.has("PCSC: Released the smart card context"));
    EXPECT_TRUE(cardIsFree(0));
    EXPECT_EQ(openDescriptors(), before);
}

// A connected card belongs to its session alone, in this program and any other.
TEST_F(CardSession, ConnectionIsExclusive)
{
    insertTckk(0);
    insertAkis(1);
    long nested = 0;
    long nestedReported = 0;
    std::vector<SmartCard> listed;
    PcscLogCapture log;
    const long result = runCardSession(1, [&](const CardConnection &) -> long {
        // Runs while the outer session holds the card. The inner session opens a context of its
        // own, and being in the same process does not help it.
        nested = runCardSession(1, selectMF);
        CardSessionOptions options;
        // Adds an error line of its own for this case; the returned code is the same with and
        // without it.
        options.reportSharingViolation = true;
        nestedReported = runCardSession(1, selectMF, options);
        velk::kxsigner::pcsc::listSmartCards(&listed);
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(nested, -2146435061);  // SCARD_E_SHARING_VIOLATION
    EXPECT_EQ(nestedReported, -2146435061);
    EXPECT_TRUE(log.has("PCSC: Cannot connect to smartcard " + readerName(0) + " with code -2146435061"));
    EXPECT_TRUE(log.has(el::Level::Error, "PCSC: Sharing violation occurred" + readerName(0)));
    // The held card is missing from the listing, so only the one in reader index 1, slot 2,
    // remains.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].slotId, 2);
}

// Cards connected and released each time, one kept and one dropped; nothing may be left behind.
TEST_F(CardSession, FiveHundredListingsLeakNothing)
{
    insertTckk(1);
    insertBlank(5, UNKNOWN_ATR);
    // One listing in advance, so that descriptors the process opens once and keeps are already
    // part of the count taken next.
    std::vector<SmartCard> warmUp;
    ASSERT_EQ(velk::kxsigner::pcsc::listSmartCards(&warmUp), 0);
    ASSERT_EQ(warmUp.size(), 1u);

    const int before = openDescriptors();
    // Counted instead of checked inside the loop, so a lasting failure gives one message, not 500.
    // With the warm-up the loop makes 501 listings, the factor in the command count at the end.
    int wrong = 0;
    for (int i = 0; i < 500; ++i) {
        std::vector<SmartCard> cards;
        if (velk::kxsigner::pcsc::listSmartCards(&cards) != 0 || cards.size() != 1u)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(openDescriptors(), before);
    // A card still held would refuse this exclusive connection with a sharing violation.
    for (int reader : {1, 5})
        EXPECT_TRUE(cardIsFree(reader)) << reader;
    // Each listing sent its two probe commands to each card.
    EXPECT_EQ(CardSimulator::apduLog(1).size(), 2 * 501);
}

} // namespace
