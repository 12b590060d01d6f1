#pragma once

#include <QString>
#include <QVector>

#include "velk-local-tls-hosts.h"
#include "velktruststorerunner.h"

class TrustedStoreRecord;

// The one flow by which every store (the user's and each Firefox profile) comes to trust the root:
// a store whose database files NSS must not open is skipped ("NSS database skipped: ..."); with a
// record, a store whose database stands as it stood when it last trusted the root is not read;
// every other store goes to the runner's store program, which opens it once to read, delete the
// certificates under the root's name and add the root; each store found or made trusting it is
// noted in the record. One outcome per job, in their order. The root is held under rootCaNickname,
// which is also the name whose certificates it replaces.
QVector<TrustStoreOutcome> trustRootInStores(const QString &rootCaPemPath, const QVector<TrustStoreJob> &jobs,
                                             TrustedStoreRecord *record, TrustStoreRunner &runner,
                                             const QString &rootCaNickname = QString::fromLatin1(velk::localtls::ROOT_COMMON_NAME));
