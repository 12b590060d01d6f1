// The tray manager idling with the rig's readers (two cards in) and taking a new card:
//   - CPU time of the whole process over 60 s of idling (goal: at most 1 % of one core);
//   - PC/SC contexts opened meanwhile, counted by a relay in front of pcscd (goal: none per poll);
//   - from a card's insertion to the start of its read (goal: one polling interval, 500 ms) and
//     from there to the certificates listed (the card's own read time).
// Needs the rig (tests/rig/services.sh start). Run: bench-manager-polling [idle seconds]

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "manager-cards-test-support.h"
#include "pcsc-relay.h"
#include "polling-test-support.h"
#include "tolvane-manager.h"

using namespace tolvane::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Stamped {
    Clock::time_point at;
    QString text;
};
std::mutex logMutex;
std::vector<Stamped> logged;

void record(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::lock_guard<std::mutex> lock(logMutex);
    logged.push_back({Clock::now(), message});
}

// When the first message after `from` starting with the text came; false if none in time.
bool waitForMessage(const char *text, Clock::time_point from, int timeoutMs, Clock::time_point *at)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::lock_guard<std::mutex> lock(logMutex);
        for (const Stamped &entry : logged) {
            if (entry.at >= from && entry.text.startsWith(QLatin1String(text))) {
                *at = entry.at;
                return true;
            }
        }
    }
    return false;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

} // namespace

int main(int argc, char **argv)
{
    PcscRelay &relay = PcscRelay::forThisProcess();
    const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (!CardSimulator::isRunning()) {
        std::fprintf(stderr, "the rig is not running (tests/rig/services.sh start)\n");
        return 2;
    }
    configureShippedSmartCards();
    TempDir folder;
    useSettingsIn(folder);
    const TestCertificate certificate =
        makeTestCertificate(folder, "bench", "AYŞE YILMAZ", "TOLVANE NİTELİKLİ CA", "+8640000", 77);
    CardSimulator::resetAll();
    CardSimulator::insert(PinPadReader, akisCardWith({certificate}));
    CardSimulator::insert(LastReader, akisCardWith({certificate}));

    qInstallMessageHandler(record);
    const Clock::time_point built = Clock::now();
    TolvaneManager manager(&application, nullptr);
    Clock::time_point ready;
    if (!waitForMessage("[smartcard] Bootstrap completed. Monitor activated. ok= true", built, 120000, &ready)) {
        std::fprintf(stderr, "the manager did not finish its start-up reads\n");
        return 1;
    }
    std::printf("start-up: two cards read and the monitor started in %.0f ms\n", ms(ready - built));
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    // Idling: the event loop as the program runs it.
    const int contextsBefore = relay.connections();
    const double cpuBefore = cpuSeconds();
    const Clock::time_point idleStart = Clock::now();
    QEventLoop idle;
    QTimer::singleShot(idleSeconds * 1000, &idle, &QEventLoop::quit);
    idle.exec();
    const double wall = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const int contextsOpened = relay.connections() - contextsBefore;
    std::printf("idle: %.1f s wall, %.3f s CPU of the whole process = %.3f %% of one core (goal <= 1 %%)\n", wall, cpu,
                100.0 * cpu / wall);
    std::printf("idle: %d PC/SC contexts opened in about %.0f polls (goal 0 per poll)\n", contextsOpened, wall / 0.5);

    // A new card: insertion to read start, read start to certificates listed.
    std::vector<double> fromRequest, detection, reading;
    for (int round = 0; round < 5; ++round) {
        CardSimulator::remove(LastReader);
        Clock::time_point removed;
        waitForMessage("[SmartcardRemoval] Card removed:", Clock::now() - std::chrono::seconds(5), 10000, &removed);
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 300 + 97 * round) // different phases of the polling interval
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The simulator's insertion returns once pcscd reports the card: that moment, taken on a
        // thread of its own while the event loop goes on, is when the card is in.
        const QJsonObject card = akisCardWith({certificate});
        const Clock::time_point requested = Clock::now();
        Clock::time_point inserted;
        std::thread inserter([&] {
            CardSimulator::insert(LastReader, card);
            inserted = Clock::now();
        });
        Clock::time_point readStart, listed;
        const bool read = waitForMessage("[card-read] start", requested, 10000, &readStart)
                          && waitForMessage("[card] inserted", readStart, 60000, &listed);
        inserter.join();
        if (!read) {
            std::fprintf(stderr, "the inserted card was not read\n");
            return 1;
        }
        fromRequest.push_back(ms(readStart - requested));
        detection.push_back(ms(readStart - inserted));
        reading.push_back(ms(listed - readStart));
    }
    std::sort(fromRequest.begin(), fromRequest.end());
    std::sort(detection.begin(), detection.end());
    std::sort(reading.begin(), reading.end());
    std::printf("simulator request to read start (pcscd's own detection included): min %.0f, median %.0f, max %.0f ms\n",
                fromRequest.front(), fromRequest[fromRequest.size() / 2], fromRequest.back());
    std::printf("pcscd reporting the card to read start: min %.0f, median %.0f, max %.0f ms (goal: one interval, 500 ms)\n",
                detection.front(), detection[detection.size() / 2], detection.back());
    std::printf("read start to certificates listed (the card's read): min %.0f, median %.0f, max %.0f ms\n",
                reading.front(), reading[reading.size() / 2], reading.back());
    qInstallMessageHandler(nullptr);
    CardSimulator::resetAll();
    return 0;
}
