/*
 * Remembers from one service start to the next which certificate stores held the root, and tells
 * whether a store's file is still the same. A store is known by the size, times, inode and SQLite
 * change counter of its cert9.db, read straight from the file. The constructor turns the settings'
 * list into the last start's map; unchanged() and trusted() fill a second map for this start, and
 * toSettings() writes only that one. A store neither confirmed nor recorded anew in this start
 * thus drops out.
 */
#include "velktruststorerecord.h"

#include <QFile>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SQLite's file header: its magic text, and the change counter every committed write raises.
constexpr char SQLITE_MAGIC[] = "SQLite format 3";
constexpr int SQLITE_HEADER_SIZE = 100;
constexpr int CHANGE_COUNTER_OFFSET = 24;
constexpr int STATE_FIELDS = 5;

// lstat looks at the name itself, so a dangling link still counts as present; a failing lstat
// counts as absent.
bool present(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Opening what is not a regular file has effects of its own: a FIFO's open lets a waiting
// writer through.
bool regularFile(const QByteArray &path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

qint64 nanoseconds(const timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

QString entryOf(const QString &folder, const TrustStoreFileState &state)
{
    return QStringLiteral("%1 %2 %3 %4 %5 %6")
        .arg(state.size)
        .arg(state.modifiedNs)
        .arg(state.changedNs)
        .arg(state.inode)
        .arg(state.changeCounter)
        .arg(folder);
}

// One entry of the settings' record: the state's numbers, then the folder (which may hold spaces).
bool parseEntry(const QString &entry, QString *folder, TrustStoreFileState *state)
{
    int at = 0;
    qint64 numbers[STATE_FIELDS] = {};
    for (qint64 &number : numbers) {
        const int space = entry.indexOf(QLatin1Char(' '), at);
        if (space < 0)
            return false;
        bool ok = false;
        number = entry.midRef(at, space - at).toLongLong(&ok);
        if (!ok || number < 0)
            return false;
        at = space + 1;
    }
    *folder = entry.mid(at);
    // The counter was parsed as a wider number, so one above 4294967295 is refused here instead of
    // being cut down by the quint32 cast below.
    if (!folder->startsWith(QLatin1Char('/')) || folder->size() > TrustedStoreRecord::MAX_PATH_LENGTH ||
        numbers[4] > 0xffffffffLL)
        return false;
    *state = TrustStoreFileState{numbers[0], numbers[1], numbers[2], quint64(numbers[3]), quint32(numbers[4])};
    return true;
}

} // namespace

bool TrustStoreFileState::operator==(const TrustStoreFileState &other) const
{
    return size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs &&
           inode == other.inode && changeCounter == other.changeCounter;
}

std::optional<TrustStoreFileState> trustStoreFileState(const QString &folder)
{
    const QString database = folder + QStringLiteral("/cert9.db");
    // A write-ahead log or rollback journal beside the database may hold changes the main file
    // does not show yet, or ones still to be undone, so the file alone proves nothing then.
    if (present(database + QStringLiteral("-wal")) || present(database + QStringLiteral("-journal")))
        return std::nullopt;
    const QByteArray name = QFile::encodeName(database);
    if (!regularFile(name))
        return std::nullopt;
    // Non-blocking and not through a link: whatever is put at the name meanwhile, the open does
    // not wait.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<TrustStoreFileState> state;
    struct stat info {};
    unsigned char header[SQLITE_HEADER_SIZE];
    // Checked again on the open descriptor, since the name may have come to mean another file
    // after lstat. sizeof SQLITE_MAGIC counts the closing zero, so all 16 bytes of the magic are
    // compared.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= SQLITE_HEADER_SIZE &&
        ::pread(fd, header, sizeof header, 0) == SQLITE_HEADER_SIZE &&
        std::memcmp(header, SQLITE_MAGIC, sizeof SQLITE_MAGIC) == 0) {
        // The header keeps the counter with its highest byte first: bytes 0, 0, 1, 2 give 258.
        const unsigned char *counter = header + CHANGE_COUNTER_OFFSET;
        state = TrustStoreFileState{qint64(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
                                    quint64(info.st_ino),
                                    quint32(counter[0]) << 24 | quint32(counter[1]) << 16 |
                                        quint32(counter[2]) << 8 | quint32(counter[3])};
    }
    ::close(fd);
    return state;
}

TrustedStoreRecord::TrustedStoreRecord(const QString &rootFingerprint, const QVariant &lastStart)
    : root_(rootFingerprint)
{
    if (root_.isEmpty())
        return;
    const QStringList entries = lastStart.toStringList();
    // The first entry is the root's fingerprint, hence one more than MAX_STORES. A record made for
    // another root says nothing about this one and leaves lastStart_ empty.
    if (entries.isEmpty() || entries.size() > MAX_STORES + 1 || entries.front() != root_)
        return;
    QMap<QString, TrustStoreFileState> stores;
    for (int i = 1; i < entries.size(); ++i) {
        QString folder;
        TrustStoreFileState state;
        // One damaged entry makes the whole record untrusted.
        if (!parseEntry(entries.at(i), &folder, &state))
            return;
        stores.insert(folder, state);
    }
    lastStart_ = std::move(stores);
}

bool TrustedStoreRecord::unchanged(const QString &folder)
{
    return names(folder) && unchanged(folder, trustStoreFileState(folder));
}

bool TrustedStoreRecord::unchanged(const QString &folder, const std::optional<TrustStoreFileState> &now)
{
    const auto found = lastStart_.constFind(folder);
    if (found == lastStart_.constEnd())
        return false;
    if (!now || *now != *found)
        return false;
    // Carried over into this start's map, or toSettings() would lose a store that needed no work.
    thisStart_.insert(folder, *now);
    return true;
}

// Records a store only if its file still has the state passed as before, so a change made in
// between is not taken for a known one. A full record still lets a folder it already holds be
// updated.
void TrustedStoreRecord::trusted(const QString &folder, const std::optional<TrustStoreFileState> &before)
{
    if (root_.isEmpty() || !before || folder.size() > MAX_PATH_LENGTH || !folder.startsWith(QLatin1Char('/')) ||
        (thisStart_.size() >= MAX_STORES && !thisStart_.contains(folder)))
        return;
    const std::optional<TrustStoreFileState> now = trustStoreFileState(folder);
    if (now && *now == *before)
        thisStart_.insert(folder, *now);
}

QStringList TrustedStoreRecord::toSettings() const
{
    if (root_.isEmpty() || thisStart_.isEmpty())
        return {};
    QStringList entries{root_};
    for (auto store = thisStart_.constBegin(); store != thisStart_.constEnd(); ++store)
        entries << entryOf(store.key(), store.value());
    return entries;
}
