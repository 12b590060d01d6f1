#pragma once

// Watches the PC/SC readers on a thread of its own and tells its owner when a card is inserted
// into a reader or taken out. It polls with one long-lived context: every interval it lists the
// readers, takes a snapshot of which ones hold a card (a status query that never waits) and
// reports the differences from the previous snapshot. The cards present when monitoring starts
// are the starting state and are never reported. Readers are numbered by their position in the
// full reader list; readers of virtual, remote and shared sessions are never reported. Every
// signal is posted to the monitor's own thread as a queued invocation.

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velk-pcsc.h"

class CardPollingMonitor : public QObject {
    Q_OBJECT
public:
    // A repeated failure is reported at most once in this time.
    static constexpr std::chrono::milliseconds ErrorReportInterval{1500};

    explicit CardPollingMonitor(QObject *parent = nullptr);
    ~CardPollingMonitor() override;

    // Starts the polling thread (once; a running monitor answers true as well).
    bool startMonitoring(unsigned int intervalMs);
    // Ends the polling thread and waits for it.
    void stopMonitoring();

    // Whether a reader of this name is left out of the reports.
    static bool isFilteredReader(const std::string &readerName);
    // The record reported for a reader: its position, presence, the ATR it gave (normalised as
    // the card listing does) and what the configuration knows of that ATR.
    static velk::kxsigner::pcsc::SmartCard makeSmartCardFromReader(const std::string &readerName, int index,
                                                                   bool present, const std::string &atr);

signals:
    // The cards present at the start are known; changes from here on are reported.
    void startingStateTaken();
    void errorOccurred(const QString &message);
    void readerAdded(const QString &readerName);
    void readerRemoved(const QString &readerName);
    void smartcardInserted(velk::kxsigner::pcsc::SmartCard card);
    void smartcardRemoved(velk::kxsigner::pcsc::SmartCard card);

private:
    struct Reader {
        std::string name;
        int index; // position in the full reader list, from 1
    };
    struct Snapshot {
        std::unordered_set<std::string> present;
        std::unordered_map<std::string, std::string> atrs;
        std::unordered_map<std::string, int> indexes;
    };
    // Reports one kind of failure at once, then again only when its code changes or after
    // ErrorReportInterval.
    struct Throttle {
        std::chrono::steady_clock::time_point lastReport;
        long lastCode = 0;
        bool allows(long code, std::chrono::steady_clock::time_point now);
    };

    void worker(unsigned int intervalMs);
    bool establishContext(Throttle *throttle);
    long listReaders(std::vector<Reader> *readers, Throttle *establishThrottle);
    // SCARD_S_SUCCESS, or the code of a context the service broke meanwhile (the snapshot is
    // then no answer).
    long snapshotReaders(const std::vector<Reader> &readers, Snapshot *snapshot);
    // Connects to the reader to see whether it holds a card; the result as snapshotReaders'.
    long probeCard(const std::string &readerName, bool *holds);
    void releaseContext();
    // Sleeps the interval unless a stop comes first.
    void pause(unsigned int intervalMs);
    void reportError(const QString &message);
    void report(const char *signal, const velk::kxsigner::pcsc::SmartCard &card);

    std::atomic<bool> running{false};
    std::thread workerThread;
    std::atomic<SCARDCONTEXT> context{0};
    std::mutex sleepMutex;
    std::condition_variable sleepCondition;
};
