#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// How a store's certificate database (cert9.db, where the certificates and their trust live)
// stood: a write through SQLite changes its change counter, and its time or size; a file put in
// its place changes its inode.
struct TrustStoreFileState {
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 inode = 0;
    quint32 changeCounter = 0;

    bool operator==(const TrustStoreFileState &other) const;
    bool operator!=(const TrustStoreFileState &other) const { return !(*this == other); }
};

// The state of the cert9.db in the folder; none when it cannot be told: no regular SQLite file, or
// a write-ahead log or a journal beside it (changes that the file itself may not show yet).
std::optional<TrustStoreFileState> trustStoreFileState(const QString &folder);

// The stores that trusted the root at the last start that reached them, each with its database's
// state then, for one root; kept in the service's settings beside the root's fingerprint. A start
// reads again only a store that is new or whose database changed since, and records the stores it
// found trusting the root for the next. A record that is missing, damaged, too large or of another
// root counts as empty: every store is read.
class TrustedStoreRecord {
public:
    // Far above any user's stores (a thousand Firefox profiles fit); a record with more is not
    // read, and no more are noted.
    static constexpr int MAX_STORES = 2048;
    static constexpr int MAX_PATH_LENGTH = 4096;

    TrustedStoreRecord() = default;
    // The last start's record as the settings hold it, for the root with this fingerprint (none
    // makes an inert record: every store is read and nothing is noted).
    TrustedStoreRecord(const QString &rootFingerprint, const QVariant &lastStart);

    // Whether the store trusted the root when its database last stood as it stands now; then it is
    // noted for the next start as it is.
    bool unchanged(const QString &folder);
    // The same with the database's state read by the caller (within its bound).
    bool unchanged(const QString &folder, const std::optional<TrustStoreFileState> &now);
    // Whether the last start's record names the store.
    bool names(const QString &folder) const { return lastStart_.contains(folder); }
    // Notes the store, found or made trusting the root, when its database still stands as it stood
    // at that check (before); a database that changed meanwhile is read at the next start.
    void trusted(const QString &folder, const std::optional<TrustStoreFileState> &before);

    // Whether the last start's record is of this root and names a store.
    bool ofRoot() const { return !lastStart_.isEmpty(); }

    // This start's record for the settings; empty when there is nothing to keep.
    QStringList toSettings() const;

private:
    QString root_;
    QMap<QString, TrustStoreFileState> lastStart_;
    QMap<QString, TrustStoreFileState> thisStart_;
};
