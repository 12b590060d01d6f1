// The tray manager's record of its card monitor's errors, on a clock the test moves: an
// identical message at most once a minute, another message at once.

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>

#include "application-environment.h"
#include "cardpollingmonitor.h"
#include "qt-message-capture.h"
#include "repeatedmessagegate.h"
#include "tolvane-manager.h"

namespace {

using namespace std::chrono_literals;

TEST(ManagerPcscErrors, AnIdenticalMessageIsWrittenAtMostOnceAMinute)
{
    TolvaneManager manager(qApp, nullptr);
    auto *monitor = manager.findChild<CardPollingMonitor *>();
    auto *gate = manager.findChild<RepeatedMessageGate *>();
    ASSERT_NE(monitor, nullptr);
    ASSERT_NE(gate, nullptr);
    const RepeatedMessageGate::Clock::time_point start = RepeatedMessageGate::Clock::now();
    RepeatedMessageGate::Clock::time_point now = start;
    gate->setClock([&now] { return now; });

    // Messages the monitor itself never writes, so its own polls (no pcscd here) do not count.
    const QString gone = QStringLiteral("test: SCardEstablishContext failed: no service");
    const QString listing = QStringLiteral("test: SCardListReaders failed: no readers");
    const struct {
        std::chrono::milliseconds at;
        const QString &message;
        int goneRecords;
        int listingRecords;
    } steps[] = {
        {0ms, gone, 1, 0},          {1500ms, gone, 1, 0},    {3000ms, gone, 1, 0},
        {3000ms, listing, 1, 1},    {4500ms, listing, 1, 1}, {59999ms, gone, 1, 1},
        {60000ms, gone, 2, 1},      {61500ms, gone, 2, 1},   {61500ms, listing, 2, 1},
        {63000ms, listing, 2, 2},   {63000ms, gone, 2, 2},   {120000ms, gone, 3, 2},
    };
    tolvane::test::QtMessageCapture messages;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.at.count());
        now = start + step.at;
        emit monitor->errorOccurred(step.message);
        const auto records = [&](const QString &message) {
            return int(messages.containing(QStringLiteral("pcsc error")).filter(message).size());
        };
        EXPECT_EQ(records(gone), step.goneRecords);
        EXPECT_EQ(records(listing), step.listingRecords);
    }
}

} // namespace
