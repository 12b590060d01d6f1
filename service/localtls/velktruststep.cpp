#include "velktruststep.h"

#include <QDebug>
#include <QFile>
#include <QSslCertificate>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "velk-platform-nss-store-files.h"
#include "velktruststorerecord.h"

namespace {

// What the step reads of a store before its work: whether NSS may open its files, and (when the
// record names the store) its database's state.
struct StoreLook {
    QString unusable;
    std::optional<TrustStoreFileState> state;
};

#ifdef TOLVANE_TEST_SEAMS
// A test holds the look at one store (TOLVANE_TEST_HOLD_STORE_LOOK) until it makes the release
// file, as a home on a network file system that does not answer would.
void testHoldLook(const QString &folder)
{
    if (qEnvironmentVariable("TOLVANE_TEST_HOLD_STORE_LOOK") != folder)
        return;
    const QString release = qEnvironmentVariable("TOLVANE_TEST_HOLD_STORE_RELEASE");
    while (!QFile::exists(release))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
#endif

// Read on a thread of its own under the store's bound: an open on a home that does not answer
// may never return. Such a thread is left behind; it holds nothing of the caller's.
std::optional<StoreLook> lookWithin(const QString &folder, bool withState, int boundMs)
{
    auto look = std::make_shared<std::promise<StoreLook>>();
    std::future<StoreLook> looked = look->get_future();
    std::thread([look, folder, withState] {
#ifdef TOLVANE_TEST_SEAMS
        testHoldLook(folder);
#endif
        StoreLook result;
        result.unusable = velk::platform::unusableNssDatabase(folder);
        if (withState && result.unusable.isEmpty())
            result.state = trustStoreFileState(folder);
        look->set_value(std::move(result));
    }).detach();
    if (looked.wait_for(std::chrono::milliseconds(boundMs)) != std::future_status::ready)
        return std::nullopt;
    return looked.get();
}

} // namespace

QVector<TrustStoreOutcome> trustRootInStores(const QString &rootCaPemPath, const QVector<TrustStoreJob> &jobs,
                                             TrustedStoreRecord *record, TrustStoreRunner &runner,
                                             const QString &rootCaNickname)
{
    QVector<TrustStoreOutcome> outcomes(jobs.size());
    QFile file(rootCaPemPath);
    // A root certificate is a few KiB; the material's own reader bounded the file already.
    const QSslCertificate root(file.open(QIODevice::ReadOnly) ? file.read(64 * 1024) : QByteArray(), QSsl::Pem);
    QVector<TrustStoreJob> toRun;
    QVector<int> runIndex;
    for (int i = 0; i < jobs.size(); ++i) {
        TrustStoreOutcome &outcome = outcomes[i];
        outcome.folder = jobs[i].folder;
        const int boundMs = runner.boundFor(jobs[i].folder);
        const std::optional<StoreLook> look =
            root.isNull() ? StoreLook() : lookWithin(jobs[i].folder, record && record->names(jobs[i].folder), boundMs);
        if (root.isNull()) {
            outcome.error = QStringLiteral("certificate could not be read: %1").arg(rootCaPemPath);
        } else if (!look) {
            // Left as the store program leaves a store past its bound; the check goes on.
            outcome.left = true;
            outcome.error = QStringLiteral("not read within %1 s: %2").arg(boundMs / 1000).arg(jobs[i].folder);
            qWarning().noquote() << "[TrustStep] not read within" << boundMs / 1000 << "s:" << jobs[i].folder;
        } else if (!look->unusable.isEmpty()) {
            // Left as it is; the caller's warning names the file.
            outcome.error = QStringLiteral("NSS database skipped: %1").arg(look->unusable);
        } else if (record && record->unchanged(jobs[i].folder, look->state)) {
            outcome.ok = true;
            outcome.alreadyTrusted = true;
            qInfo().noquote() << "[TrustStep] the root is trusted, the database unchanged since:" << jobs[i].folder;
        } else {
            toRun << jobs[i];
            runIndex << i;
        }
    }
    if (toRun.isEmpty())
        return outcomes;
    const QVector<TrustStoreOutcome> ran =
        runner.run(root.toDer(), rootCaNickname, toRun);
    for (int i = 0; i < ran.size(); ++i) {
        outcomes[runIndex[i]] = ran[i];
        if (ran[i].ok && record)
            record->trusted(ran[i].folder, ran[i].state);
    }
    return outcomes;
}
