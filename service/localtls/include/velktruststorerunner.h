#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

#include "velktruststoreprotocol.h"
#include "velktruststorerecord.h"

// One store the root is to reach.
struct TrustStoreJob {
    QString folder;
    velk::localtls::storeprotocol::StoreKind kind = velk::localtls::storeprotocol::StoreKind::Firefox;
};

// How one store went.
struct TrustStoreOutcome {
    QString folder;
    bool ok = false;
    bool alreadyTrusted = false; // held the root: nothing was written
    // Not done within the bound, or its program ended under it: tried again later.
    bool left = false;
    int step = 0; // velk::platform::NssStoreStep reached
    int deleteAttempts = 0;
    QStringList deletedSha1Hashes;
    QString error;
    std::optional<TrustStoreFileState> state; // the database as the program left it (ok only)
};

// Runs the stores' work in the store program (tolvane-trust-stores), a child process: the NSS
// library holds one database per process, and a store that hangs holds that process only. A store
// not done within the bound (from its read's start) is left: the program is ended (SIGTERM, SIGKILL
// after END_GRACE_MS), a new one goes on with the stores after it. Nothing outlives run(): the
// program is ended and reaped before it returns.
class TrustStoreRunner {
public:
    static constexpr int STORE_BOUND_MS = 20000;
    static constexpr int END_GRACE_MS = 2000;

    explicit TrustStoreRunner(int storeBoundMs = STORE_BOUND_MS);
    ~TrustStoreRunner();
    TrustStoreRunner(const TrustStoreRunner &) = delete;
    TrustStoreRunner &operator=(const TrustStoreRunner &) = delete;

    // The store program: tolvane-trust-stores beside the running program, unless set (the tests'
    // programs live elsewhere).
    static QString program();
    static void setProgram(const QString &path);

    // Told of the store being read (its folder), and of none ("") once the run ends.
    void onReading(std::function<void(const QString &)> reading) { reading_ = std::move(reading); }

    // One outcome per job, in their order.
    QVector<TrustStoreOutcome> run(const QByteArray &rootDer, const QString &commonName,
                                   const QVector<TrustStoreJob> &jobs);
    // From any thread: the running program is ended, run() returns with the stores not done left.
    void stop();

    // The bound of one store's work, in ms.
    int boundFor(const QString &folder) const;

private:
    int storeBoundMs_;
    int stopFd_ = -1;
    std::function<void(const QString &)> reading_;
};
