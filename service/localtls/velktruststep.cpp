#include "velktruststep.h"

#include <QDebug>
#include <QFile>
#include <QSslCertificate>

#include "velk-platform-nss-store-files.h"
#include "velktruststorerecord.h"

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
        const QString unusable = velk::platform::unusableNssDatabase(jobs[i].folder);
        if (root.isNull()) {
            outcome.error = QStringLiteral("certificate could not be read: %1").arg(rootCaPemPath);
        } else if (!unusable.isEmpty()) {
            // Left as it is; the caller's warning names the file.
            outcome.error = QStringLiteral("NSS database skipped: %1").arg(unusable);
        } else if (record && record->unchanged(jobs[i].folder)) {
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
