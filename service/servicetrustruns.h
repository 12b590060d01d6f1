#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <memory>
#include <thread>

class TrustStoreRunner;

// What a trust step leaves for the settings.
struct TrustStepResult {
    bool allTrusted = false; // every store holds the root
    bool anyLeft = false;    // a store was not done within its bound: tried again later
    QStringList record;      // the stores that trusted the root, for the next start (TrustedStoreRecord)
};

// The trust step of the service's start: the user's store and every Firefox profile, one store
// program for them all (see trustRootInStores), each store's outcome told in the log. `lastRecord`
// is the settings' record of the last start.
TrustStepResult runTrustStep(const QString &rootCaPemPath, const QString &rootFingerprint, const QVariant &lastRecord,
                             TrustStoreRunner &runner);

// The trust step on a thread of its own while the service serves (a root the stores were given
// before: they are only checked), or again after a store was left. finished() comes on the
// object's thread. Ending it ends its store program and waits for the thread: nothing of it
// outlives it.
class BackgroundTrustStep : public QObject {
    Q_OBJECT
public:
    explicit BackgroundTrustStep(int storeBoundMs, QObject *parent = nullptr);
    ~BackgroundTrustStep() override;

    // Starts a step unless one runs.
    void start(const QString &rootCaPemPath, const QString &rootFingerprint, const QVariant &lastRecord);

signals:
    void finished(const TrustStepResult &result);

private:
    int storeBoundMs_;
    std::unique_ptr<TrustStoreRunner> runner_;
    std::thread worker_;
    std::atomic<bool> done_{true};
};

Q_DECLARE_METATYPE(TrustStepResult)
