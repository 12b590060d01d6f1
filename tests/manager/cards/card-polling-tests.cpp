// The card polling monitor against pcscd and the rig's readers, its PC/SC connections counted
// by a relay in front of pcscd: the starting state, insertions and removals with their records,
// readers it never reports and the slot numbers after them, a stopped service reported without
// flooding and found again when it comes back, and one context for the whole run.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <vector>

#include "cardpollingmonitor.h"
#include "manager-cards-test-support.h"
#include "pcsc-relay.h"
#include "polling-test-support.h"
#include "velk-pcsc.h"

using namespace tolvane::test;
using velk::kxsigner::pcsc::SmartCard;

namespace {

// Before any PC/SC call of this process.
PcscRelay &relay = PcscRelay::forThisProcess();

constexpr unsigned int Interval = 500;
// Generous bounds: the figures themselves are the benchmark's (bench/bench-manager-polling).
constexpr int ReportWait = 30000;
constexpr int QuietWait = 1600;
// A stopped service is watched at least this long (several polls and report periods), and its
// failures are waited for up to the second figure.
constexpr int ObservedAway = 3400;
constexpr int FailureWait = 60000;

struct Events {
    std::vector<SmartCard> inserted;
    std::vector<SmartCard> removed;
    QStringList errors;
    bool started = false;

    void watch(CardPollingMonitor *monitor)
    {
        QObject::connect(monitor, &CardPollingMonitor::startingStateTaken, [this] { started = true; });
        QObject::connect(monitor, &CardPollingMonitor::smartcardInserted, [this](const SmartCard &card) { inserted.push_back(card); });
        QObject::connect(monitor, &CardPollingMonitor::smartcardRemoved, [this](const SmartCard &card) { removed.push_back(card); });
        QObject::connect(monitor, &CardPollingMonitor::errorOccurred, [this](const QString &message) { errors.append(message); });
    }
    std::size_t total() const { return inserted.size() + removed.size(); }
};

class CardPolling : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ensureApplication();
        configureShippedSmartCards();
        folder = new TempDir();
        valid = makeTestCertificate(*folder, "valid", "AYŞE YILMAZ", "Test Nitelikli CA", "+9000000", 11);
    }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override
    {
        relay.start();
        ASSERT_TRUE(CardSimulator::isRunning()) << "the rig is not running (tests/rig/services.sh start)";
        CardSimulator::resetAll();
    }
    // A few polls' time, in which a change would be reported.
    static void settle() { waitUntil([] { return false; }, 2 * Interval); }
    // Until a started monitor has taken its starting state, then a few polls.
    static void settleStart(const Events &events)
    {
        ASSERT_TRUE(waitUntil([&] { return events.started; }, ReportWait)) << "no starting state";
        settle();
    }

    static TempDir *folder;
    static TestCertificate valid;
};

TempDir *CardPolling::folder = nullptr;
TestCertificate CardPolling::valid;

TEST_F(CardPolling, CardsPresentAtStartAreNotReportedLaterChangesAreWithTheirRecords)
{
    CardSimulator::insert(PinPadReader, akisCardWith({valid}));
    CardPollingMonitor monitor;
    Events events;
    events.watch(&monitor);
    const int contextsBefore = relay.connections();
    ASSERT_TRUE(monitor.startMonitoring(Interval));
    EXPECT_TRUE(monitor.startMonitoring(Interval)); // a second start changes nothing
    settleStart(events);
    EXPECT_EQ(events.total(), 0u);

    CardSimulator::insert(LastReader, akisCardWith({valid}));
    ASSERT_TRUE(waitUntil([&] { return !events.inserted.empty(); }, ReportWait));
    settle();
    ASSERT_EQ(events.inserted.size(), 1u);
    const SmartCard &card = events.inserted.front();
    EXPECT_EQ(card.readerName, rigReaderName(LastReader).toStdString());
    EXPECT_EQ(card.slotId, pcscdPosition(rigReaderName(LastReader)));
    EXPECT_EQ(card.atrHex, CardSimulator::state(LastReader)["atr"].toString().toUpper().toStdString());
    EXPECT_EQ(card.cardType, "AKIS");
    EXPECT_EQ(card.libraryName, "akisp11");
    EXPECT_TRUE(card.isCardInserted);
    EXPECT_TRUE(card.providesPINReader); // "TRV-320" in the name
    EXPECT_FALSE(card.isTCKK);
    EXPECT_FALSE(card.firstFlag);
    EXPECT_EQ(card.deviceId, "");

    // The card listing of the signing library gives the same slot for it.
    std::vector<SmartCard> listed;
    ASSERT_EQ(velk::kxsigner::pcsc::listSmartCards(&listed), 0);
    bool found = false;
    for (const SmartCard &entry : listed) {
        if (entry.readerName == card.readerName) {
            EXPECT_EQ(entry.slotId, card.slotId);
            EXPECT_EQ(entry.atrHex, card.atrHex);
            found = true;
        }
    }
    EXPECT_TRUE(found);

    CardSimulator::remove(PinPadReader);
    ASSERT_TRUE(waitUntil([&] { return !events.removed.empty(); }, ReportWait));
    settle();
    ASSERT_EQ(events.removed.size(), 1u);
    const SmartCard &gone = events.removed.front();
    EXPECT_EQ(gone.readerName, rigReaderName(PinPadReader).toStdString());
    EXPECT_EQ(gone.slotId, pcscdPosition(rigReaderName(PinPadReader)));
    EXPECT_EQ(gone.atrHex, AkisAtr); // the last ATR the reader gave
    EXPECT_EQ(gone.libraryName, "akisp11");
    EXPECT_FALSE(gone.isCardInserted);
    EXPECT_EQ(events.inserted.size(), 1u);
    EXPECT_TRUE(events.errors.isEmpty()) << events.errors.join("\n").toStdString();

    // One context for the whole run: none per poll (the listing above and the simulator's own
    // waits opened theirs).
    const int monitorContexts = relay.connections() - contextsBefore;
    EXPECT_GE(monitorContexts, 1);
    const int afterEvents = relay.connections();
    waitUntil([] { return false; }, 6 * Interval);
    EXPECT_EQ(relay.connections(), afterEvents);

    monitor.stopMonitoring();
    monitor.stopMonitoring(); // a second stop does nothing
}

TEST_F(CardPolling, FilteredReadersAreNeverReportedAndTheOthersKeepTheirPositions)
{
    EXPECT_TRUE(CardPollingMonitor::isFilteredReader(rigReaderName(FilteredReader).toStdString()));
    ASSERT_EQ(pcscdPosition(rigReaderName(FilteredReader)), 1); // the rig lists it first
    CardPollingMonitor monitor;
    Events events;
    events.watch(&monitor);
    monitor.startMonitoring(Interval);
    settleStart(events);

    CardSimulator::insert(FilteredReader, akisCardWith({valid}));
    CardSimulator::insert(FilteredReader + 1, akisCardWith({valid}));
    waitUntil([] { return false; }, QuietWait);
    EXPECT_EQ(events.total(), 0u);

    // A SafeNet reader's card is reported with the ATR the card listing puts in its place.
    CardSimulator::insert(SafeNetReader, QJsonObject{{"personality", "blank"}, {"atr", "3B8180018080"}});
    ASSERT_TRUE(waitUntil([&] { return !events.inserted.empty(); }, ReportWait));
    const SmartCard &card = events.inserted.front();
    EXPECT_EQ(card.readerName, rigReaderName(SafeNetReader).toStdString());
    EXPECT_EQ(card.slotId, 3);
    EXPECT_EQ(card.slotId, pcscdPosition(rigReaderName(SafeNetReader)));
    EXPECT_EQ(card.atrHex, SafeNetAtr);
    EXPECT_EQ(card.cardType, "ALADDIN");
    EXPECT_EQ(card.libraryName, "eTPKCS11");
    EXPECT_FALSE(card.providesPINReader);

    CardSimulator::remove(FilteredReader);
    waitUntil([] { return false; }, QuietWait);
    EXPECT_TRUE(events.removed.empty());
}

TEST_F(CardPolling, AStoppedServiceIsReportedThrottledAndTheCardsAreComparedWhenItReturns)
{
    CardSimulator::insert(PinPadReader, akisCardWith({valid}));
    CardPollingMonitor monitor;
    Events events;
    events.watch(&monitor);
    monitor.startMonitoring(Interval);
    settleStart(events);

    QElapsedTimer away;
    away.start();
    relay.stop();
    // Six polls and more at an unhurried pace; each failure at most about every 1.5 s. The
    // failures the first polls bring are waited for, however slow they come; the upper bounds
    // follow the time that really passed.
    EXPECT_TRUE(waitUntil([&] {
        return away.elapsed() >= ObservedAway && events.errors.filter("SCardListReaders failed: ").size() >= 2
               && !events.errors.filter("SCardEstablishContext failed: ").isEmpty();
    }, FailureWait)) << events.errors.join("\n").toStdString();
    const int reportPeriods = static_cast<int>(away.elapsed() / CardPollingMonitor::ErrorReportInterval.count());
    const QStringList listing = events.errors.filter("SCardListReaders failed: ");
    const QStringList context = events.errors.filter("SCardEstablishContext failed: ");
    EXPECT_EQ(listing.size() + context.size(), events.errors.size());
    EXPECT_GE(listing.size(), 2);
    // The first failure's own code, then the lost context's, once a period.
    EXPECT_LE(listing.size(), reportPeriods + 2) << events.errors.join("\n").toStdString();
    EXPECT_GE(context.size(), 1);
    EXPECT_LE(context.size(), reportPeriods + 1) << events.errors.join("\n").toStdString();
    EXPECT_TRUE(events.errors.contains("SCardEstablishContext failed: -2146435043"))
        << events.errors.join("\n").toStdString(); // SCARD_E_NO_SERVICE, signed
    for (const QString &message : listing)
        EXPECT_TRUE(message.contains(QRegularExpression("failed: -[0-9]+$"))) << message.toStdString();
    EXPECT_EQ(events.total(), 0u);

    // Changes while the service was away: the removed card and the new one are both reported.
    // (Straight to the simulator: its client waits through PC/SC, which is away.)
    CardSimulator::request(QJsonObject{{"command", "remove"}, {"reader", PinPadReader}});
    CardSimulator::request(QJsonObject{{"command", "insert"}, {"reader", LastReader}, {"card", akisCardWith({valid})}});
    waitUntil([] { return false; }, 2 * Interval);
    relay.start();
    ASSERT_TRUE(waitUntil([&] { return !events.inserted.empty() && !events.removed.empty(); }, ReportWait));
    settle();
    ASSERT_EQ(events.inserted.size(), 1u);
    ASSERT_EQ(events.removed.size(), 1u);
    EXPECT_EQ(events.inserted.front().readerName, rigReaderName(LastReader).toStdString());
    EXPECT_EQ(events.removed.front().readerName, rigReaderName(PinPadReader).toStdString());
}

// A service that goes away in the middle of a poll (between the listing and the status query)
// takes no card with it: polling without pause, most stops land there.
TEST_F(CardPolling, AServiceStoppingDuringAPollRemovesNoCard)
{
    CardSimulator::insert(PinPadReader, akisCardWith({valid}));
    CardPollingMonitor monitor;
    Events events;
    events.watch(&monitor);
    monitor.startMonitoring(0);
    settleStart(events);
    for (int round = 0; round < 12; ++round) {
        relay.stop();
        waitUntil([] { return false; }, 60);
        const int before = relay.connections();
        relay.start();
        ASSERT_TRUE(waitUntil([&] { return relay.connections() > before; }, ReportWait)) << "round " << round;
        waitUntil([] { return false; }, 40 + 17 * round);
    }
    settle();
    EXPECT_EQ(events.total(), 0u) << (events.removed.empty() ? "" : "a removal was reported");
    monitor.stopMonitoring();
}

TEST_F(CardPolling, AMonitorStartedWithoutTheServiceFindsTheCardsOnceItComes)
{
    CardSimulator::insert(LastReader, akisCardWith({valid}));
    relay.stop();
    CardPollingMonitor monitor;
    Events events;
    events.watch(&monitor);
    QElapsedTimer away;
    away.start();
    monitor.startMonitoring(Interval);
    // The first failure is waited for, however slow it comes; the bound follows the time that
    // really passed.
    EXPECT_TRUE(waitUntil([&] {
        return away.elapsed() >= ObservedAway && !events.errors.filter("SCardEstablishContext failed: -2146435043").isEmpty();
    }, FailureWait)) << events.errors.join("\n").toStdString();
    const int reportPeriods = static_cast<int>(away.elapsed() / CardPollingMonitor::ErrorReportInterval.count());
    EXPECT_FALSE(events.errors.filter("SCardEstablishContext failed: -2146435043").isEmpty());
    // The context's failure and the listing's, each once a period.
    EXPECT_LE(events.errors.size(), 2 * (reportPeriods + 1)) << events.errors.join("\n").toStdString();

    relay.start();
    ASSERT_TRUE(waitUntil([&] { return !events.inserted.empty(); }, ReportWait));
    EXPECT_EQ(events.inserted.front().readerName, rigReaderName(LastReader).toStdString());
}

TEST(CardRecord, ReaderNamesDecideTheFilterAndThePinPadFlag)
{
    const struct {
        const char *name;
        bool filtered;
        bool pinPad;
    } cases[] = {
        {"Tolvane Virtual Reader 00 00", true, false},
        {"VMware Virtual USB CCID", true, false},
        {"Microsoft Remote Desktop", true, false},
        {"Redirected Reader 1", true, false},
        {"Shared ACR38U", true, false},
        {"ACR38U Shared ", false, false},
        {"virtual reader", false, false},
        {"HID OMNIKEY 3121", false, true},
        {"hid omnikey 3121", false, false},
        {"Tolvane TRV-310", false, true},
        {"Tolvane TRV-320 Reader 00 00", false, true},
    };
    configureShippedSmartCards();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CardPollingMonitor::isFilteredReader(c.name), c.filtered);
        EXPECT_EQ(CardPollingMonitor::makeSmartCardFromReader(c.name, 4, true, "").providesPINReader, c.pinPad);
    }
    // An ATR the configuration does not know: the record goes out all the same, without a type.
    const SmartCard unknown = CardPollingMonitor::makeSmartCardFromReader("Reader", 2, true, "3B8180018080");
    EXPECT_EQ(unknown.atrHex, "3B8180018080");
    EXPECT_EQ(unknown.cardType, "");
    EXPECT_EQ(unknown.libraryName, "");
    EXPECT_EQ(unknown.driverPath, "");
    EXPECT_EQ(unknown.slotId, 2);
    // An ATR with a run of zero digits is read as the listing reads it.
    const SmartCard zeroed = CardPollingMonitor::makeSmartCardFromReader("Reader", 1, false, "3B888001000000000000000009");
    EXPECT_EQ(zeroed.atrHex, "3B7F96000080318065B0846160FB120FFD829000");
    EXPECT_EQ(zeroed.libraryName, "eTPKCS11");
    EXPECT_FALSE(zeroed.isCardInserted);
}

} // namespace
