#include "velk-platform-settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "velk-platform.h"
#include "velk-platform-settings-text.h"

namespace velk::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a write waits for another writer's turn at most before it leaves the store unsaved: a
// writer holds it for one write, a few milliseconds.
constexpr auto LOCK_WAIT_BOUND = 3s;
constexpr auto LOCK_POLL = 50ms;
// A store kept in memory tries its file again at most this often.
constexpr auto RETRY_INTERVAL = 60s;
// A lock file holds a process id and a program name (the toolkit's a host and two identifiers
// more); a store of ours holds a few keys. Larger ones are not ours, and are never read.
constexpr off_t LOCK_FILE_LIMIT = 4096;
constexpr off_t STORE_FILE_LIMIT = 16 * 1024 * 1024;
// Our writers' own lock beside the store, and the temporary files of a write beside the file it
// replaces: "<name>.new-" and six letters or digits.
const char *const WRITE_LOCK_SUFFIX = ".write-lock";
const char *const TEMPORARY_INFIX = ".new-";
constexpr int TEMPORARY_LETTERS = 6;
const char *const WRITE_REMEDY = "free space or make the folder writable to have the settings saved again";
// How many links the user's store may lead through, as the kernel follows them.
constexpr int LINK_LIMIT = 40;

std::mutex storeMutex;
SettingsWarningSink warningSink = nullptr;
SettingsClock clockOverride = nullptr;

// One store of the process. Its values live in memory, shared by every open of it (the toolkit
// shares the values of one file name between the settings objects of a process), and reach the
// file only through writeStore. What the file held when last read or written is kept beside them:
// the keys this run changed are those that differ.
struct Store {
    std::mutex use; // one open or write of the store at a time
    QSettings *values = nullptr;
    QVariantMap baseline;
    bool unsaved = false; // kept in memory: its file is tried again at most once every RETRY_INTERVAL
    Clock::time_point lastTried;
    bool tidied = false; // what killed writes left was looked for in this run
    // The file as it was when the toolkit could not parse it: the toolkit reads it again only once
    // it changed, and meanwhile answers with what it took from it, as though it had been read.
    bool unparsable = false;
    struct stat unparsed {};
};
std::map<QString, Store> *const openedStores = new std::map<QString, Store>;

Clock::time_point now()
{
    std::lock_guard<std::mutex> guard(storeMutex);
    return clockOverride ? clockOverride() : Clock::now();
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    void reset(int other)
    {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }
    int fd;
};

const char *kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device";
}

// Why the store cannot be used as a file: an entry that is not a regular file (the store file,
// which may be the user's link to one of their own, or our lock), else a store file larger than a
// store of ours can be. Empty when there is nothing in the way.
QString blockingEntry(const QString &path)
{
    struct stat info {};
    const QByteArray file = QFile::encodeName(path);
    if (::stat(file.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return path + QStringLiteral(" is ") + QLatin1String(kindOf(info.st_mode)) +
               QStringLiteral(" where a regular file or nothing belongs");
    const QByteArray lock = file + WRITE_LOCK_SUFFIX;
    struct stat entry {};
    if (::lstat(lock.constData(), &entry) == 0 && !S_ISREG(entry.st_mode))
        return QFile::decodeName(lock) + QStringLiteral(" is ") + QLatin1String(kindOf(entry.st_mode)) +
               QStringLiteral(" where a regular file or nothing belongs");
    if (S_ISREG(info.st_mode) && info.st_size > STORE_FILE_LIMIT)
        return path + QStringLiteral(" is larger than %1 MiB, more than a store of ours holds")
                          .arg(STORE_FILE_LIMIT / (1024 * 1024));
    return QString();
}

} // namespace

LockFileState readLockFile(const QByteArray &lock)
{
    LockFileState state;
    const Descriptor file(::open(lock.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
        state.kind = errno == ENOENT ? LockFileState::Absent : LockFileState::NotARegularFile;
        return state;
    }
    if (!S_ISREG(info.st_mode)) {
        state.kind = LockFileState::NotARegularFile;
        return state;
    }
    if (info.st_size == 0) {
        state.kind = LockFileState::Empty;
        return state;
    }
    state.kind = LockFileState::Stale;
    state.why = QStringLiteral("larger than 4 KiB");
    if (info.st_size > LOCK_FILE_LIMIT)
        return state;
    state.why = QStringLiteral("no process id on its first line");
    char text[LOCK_FILE_LIMIT];
    ssize_t got;
    while ((got = ::read(file.fd, text, sizeof text)) < 0 && errno == EINTR) {
    }
    if (got <= 0)
        return state;
    const QList<QByteArray> lines = QByteArray(text, int(got)).split('\n');
    const QByteArray &pid = lines.front();
    bool number = pid.size() <= 10 && !pid.isEmpty();
    for (const char c : pid)
        number = number && c >= '0' && c <= '9';
    const qint64 value = number ? pid.toLongLong() : 0;
    if (value <= 0 || value > std::numeric_limits<pid_t>::max())
        return state;
    state.kind = LockFileState::Named;
    state.why.clear();
    state.pid = value;
    if (lines.size() > 1)
        state.program = QString::fromUtf8(lines[1]);
    return state;
}

namespace {

void warn(const QString &text)
{
    SettingsWarningSink sink;
    {
        std::lock_guard<std::mutex> guard(storeMutex);
        sink = warningSink;
    }
    if (sink)
        sink(text);
    else
        qWarning("%s", qUtf8Printable(text));
}

QString heldBy(const QByteArray &lock, const LockFileState &state)
{
    if (state.kind == LockFileState::Named)
        return QStringLiteral("%1 is held by process %2 (%3)")
            .arg(QFile::decodeName(lock), QString::number(state.pid), state.program);
    return QStringLiteral("%1 is held by another process").arg(QFile::decodeName(lock));
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Our writers' turn at a store: an advisory lock on "<file>.write-lock", which exists while a
// writer holds it and names that writer's process. It is opened without following a link or
// blocking on a FIFO; one a killed writer left is unheld, and taken over. It is waited for
// LOCK_WAIT_BOUND at most.
class WriteTurn {
public:
    explicit WriteTurn(const QString &path) : name(QFile::encodeName(path) + WRITE_LOCK_SUFFIX) {}
    ~WriteTurn()
    {
        // Removed while still held: a writer waiting on this file finds its name gone and takes
        // the turn at a new one.
        struct stat named {}, held {};
        if (file.fd >= 0 && ::fstat(file.fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(name.constData());
    }
    WriteTurn(const WriteTurn &) = delete;
    WriteTurn &operator=(const WriteTurn &) = delete;

    // Empty once the turn is taken; else why not, *held telling whether another writer has it.
    QString take(Clock::time_point deadline, bool *held = nullptr)
    {
        for (;;) {
            Descriptor candidate(::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
            struct stat info {};
            if (candidate.fd < 0 || ::fstat(candidate.fd, &info) != 0) {
                const int error = errno;
                if (::lstat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode))
                    return QFile::decodeName(name) + QStringLiteral(" is ") + QLatin1String(kindOf(info.st_mode)) +
                           QStringLiteral(" where a regular file or nothing belongs");
                return QStringLiteral("making %1 failed: %2").arg(QFile::decodeName(name), errorText(error));
            }
            if (!S_ISREG(info.st_mode))
                return QFile::decodeName(name) + QStringLiteral(" is ") + QLatin1String(kindOf(info.st_mode)) +
                       QStringLiteral(" where a regular file or nothing belongs");
            if (::flock(candidate.fd, LOCK_EX | LOCK_NB) == 0) {
                // The writer that held it may have removed it meanwhile: the turn is at the name.
                struct stat named {};
                if (::lstat(name.constData(), &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino)
                    continue;
                // Named as the lock files' rule reads it; on a full disk it stays unnamed.
                const QByteArray owner = QByteArray::number(qint64(::getpid())) + '\n' +
                                         QCoreApplication::applicationName().toUtf8() + '\n';
                if (::ftruncate(candidate.fd, 0) == 0)
                    (void)!::pwrite(candidate.fd, owner.constData(), size_t(owner.size()), 0);
                file.reset(candidate.fd);
                candidate.fd = -1;
                return QString();
            }
            if (errno != EWOULDBLOCK && errno != EINTR)
                return QStringLiteral("locking %1 failed: %2").arg(QFile::decodeName(name), errorText(errno));
            if (now() >= deadline) {
                if (held)
                    *held = true;
                return heldBy(name, readLockFile(name));
            }
            std::this_thread::sleep_for(LOCK_POLL);
        }
    }

private:
    const QByteArray name;
    Descriptor file;
};

#ifdef TOLVANE_TEST_SEAMS
// Test builds only: the writer is killed at the step of a write that TOLVANE_TEST_SETTINGS_KILL
// names ("made", "written", "synced" or "renamed"), as a program ended there.
void killedAt(const char *step)
{
    if (qgetenv("TOLVANE_TEST_SETTINGS_KILL") == step)
        ::raise(SIGKILL);
}
#else
void killedAt(const char *)
{
}
#endif

// The file's path with its folder as the kernel finds it, through every link on the way: a
// ".." after a linked folder leads out of the folder linked to, not out of the link's.
QString physicalPath(const QString &file, QString *why)
{
    const int slash = file.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash > 0 ? file.left(slash) : QStringLiteral("/");
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(folder).constData(), resolved)) {
        *why = QStringLiteral("finding the folder %1 failed: %2").arg(folder, errorText(errno));
        return QString();
    }
    const QString real = QFile::decodeName(resolved);
    return real + (real.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + file.mid(slash + 1);
}

// The file a write replaces: the store file, or the file the user's link (or chain of them) leads
// to, which may not exist yet. Empty, with *why, when the links go round or a folder is missing.
QString replacedFile(const QString &path, QString *why)
{
    QString file = QFileInfo(path).absoluteFilePath();
    for (int links = 0; links <= LINK_LIMIT; ++links) {
        file = physicalPath(file, why);
        if (file.isEmpty())
            return file;
        const QByteArray name = QFile::encodeName(file);
        struct stat info {};
        if (::lstat(name.constData(), &info) != 0 || !S_ISLNK(info.st_mode))
            return file;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(name.constData(), target, sizeof target);
        // Only a failed call sets errno; a target that fills the buffer may have been cut short.
        const int error = length < 0 ? errno : ENAMETOOLONG;
        if (length <= 0 || size_t(length) >= sizeof target) {
            *why = QStringLiteral("reading the link %1 failed: %2").arg(file, errorText(error));
            return QString();
        }
        const QString to = QFile::decodeName(QByteArray(target, int(length)));
        file = to.startsWith(QLatin1Char('/')) ? to : file.left(file.lastIndexOf(QLatin1Char('/')) + 1) + to;
    }
    *why = QStringLiteral("%1 leads through more than %2 links").arg(path).arg(LINK_LIMIT);
    return QString();
}

// A temporary file of ours, or what the toolkit's writer makes beside it while it writes it
// ("<temporary>.lock", "<temporary>.XXXXXX").
bool isTemporaryOf(const char *entry, const QByteArray &prefix)
{
    if (std::strncmp(entry, prefix.constData(), size_t(prefix.size())) != 0 ||
        std::strlen(entry) < size_t(prefix.size() + TEMPORARY_LETTERS))
        return false;
    const char *letter = entry + prefix.size();
    for (const char *end = letter + TEMPORARY_LETTERS; letter < end; ++letter) {
        if (!std::isalnum(static_cast<unsigned char>(*letter)))
            return false;
    }
    return *letter == '\0' || *letter == '.';
}

// Takes away the temporary files of the file that killed writes left. Only writers holding the
// store's turn make them, so none of them is a live writer's.
void removeLeftovers(const QString &replaced)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(replaced).absolutePath());
    const QByteArray prefix = QFile::encodeName(QFileInfo(replaced).fileName()) + TEMPORARY_INFIX;
    DIR *listing = ::opendir(folder.constData());
    if (!listing)
        return;
    while (const dirent *entry = ::readdir(listing)) {
        if (!isTemporaryOf(entry->d_name, prefix))
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid())
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

// A new file of our own beside the replaced one, made there (never through a link) and private.
int makeTemporary(const QString &replaced, QByteArray *made, int *error)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const QByteArray prefix = QFile::encodeName(replaced) + TEMPORARY_INFIX;
    for (int tries = 0; tries < 100; ++tries) {
        unsigned char random[TEMPORARY_LETTERS];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
            *error = errno;
            return -1;
        }
        *made = prefix;
        for (const unsigned char value : random)
            made->append(letters[value % (sizeof letters - 1)]);
        const int fd = ::open(made->constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600); // whatever the umask left
            return fd;
        }
        *error = errno;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// The values of a store: a name in the null device as though it were a folder, where the toolkit
// can neither read nor make the file or its lock at any privilege, so that its own writes fail at
// once (AccessError) and never reach the file.
QString inMemoryName(const QString &path)
{
    return QStringLiteral("/dev/null/") + QFileInfo(path).absoluteFilePath();
}

QVariantMap valuesOf(const QSettings &settings)
{
    QVariantMap values;
    for (const QString &key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

// The toolkit's reader flags only a group cut short, and takes most other bytes for keys of some
// sort: a file at the store's name that is not a store's text is not read, so that no write
// replaces it. One the user cannot read is left to the toolkit's reader to say so.
bool readsAsSettings(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return true;
    return isSettingsText(file.read(STORE_FILE_LIMIT));
}

// What the store file holds in *values, read only when it is a regular file of a store's size.
// Empty when read (or not there); else why not, with what the user can do in *remedy: a file the
// user cannot read or the toolkit cannot parse is not taken as empty, so no write replaces it.
QString savedValues(const QString &path, Store &store, QVariantMap *values, QString *remedy)
{
    values->clear();
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > STORE_FILE_LIMIT)
        return QString();
    const struct stat &was = store.unparsed;
    const bool unchanged = store.unparsable && info.st_dev == was.st_dev && info.st_ino == was.st_ino &&
                           info.st_size == was.st_size && info.st_mtim.tv_sec == was.st_mtim.tv_sec &&
                           info.st_mtim.tv_nsec == was.st_mtim.tv_nsec;
    const QSettings file(path, QSettings::NativeFormat);
    store.unparsable = unchanged || file.status() == QSettings::FormatError || !readsAsSettings(path);
    store.unparsed = info;
    switch (store.unparsable ? QSettings::FormatError : file.status()) {
    case QSettings::NoError:
        *values = valuesOf(file);
        return QString();
    case QSettings::AccessError: {
        const Descriptor opened(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        const int error = opened.fd < 0 ? errno : 0;
        *remedy = QStringLiteral("make it readable for the user, or remove it, to have the settings saved again");
        return QStringLiteral("reading %1 failed: %2").arg(path, error ? errorText(error) : QStringLiteral("an error"));
    }
    case QSettings::FormatError:
        break;
    }
    *remedy = QStringLiteral("correct or remove it to have the settings saved again");
    return QStringLiteral("%1 is not a settings file: a line is neither a group, a key nor a comment").arg(path);
}

void saveAtProgramEnd();
bool endRegistered = false;

// The program's end saves its stores when its application object goes, while its log still takes
// the warnings (at exit the toolkit's own settings files may already be gone).
void registerProgramEnd()
{
    if (!endRegistered && QCoreApplication::instance()) {
        qAddPostRoutine(saveAtProgramEnd);
        endRegistered = true;
    }
}

Store &storeAt(const QString &path)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    registerProgramEnd();
    auto found = openedStores->find(path);
    if (found == openedStores->end()) {
        found = openedStores->emplace(std::piecewise_construct, std::forward_as_tuple(path), std::forward_as_tuple())
                    .first;
        found->second.values = new QSettings(inMemoryName(path), QSettings::NativeFormat);
    }
    return found->second;
}

// The keys this run changed: their values, and the keys it removed.
struct Changes {
    QVariantMap set;
    QStringList removed;
    bool empty() const { return set.isEmpty() && removed.isEmpty(); }
};

Changes changesOf(const Store &store)
{
    Changes changes;
    const QVariantMap current = valuesOf(*store.values);
    for (auto it = current.begin(); it != current.end(); ++it) {
        const auto saved = store.baseline.find(it.key());
        if (saved == store.baseline.end() || saved.value() != it.value())
            changes.set.insert(it.key(), it.value());
    }
    for (auto it = store.baseline.begin(); it != store.baseline.end(); ++it) {
        if (!current.contains(it.key()))
            changes.removed.append(it.key());
    }
    return changes;
}

// The store's values become what its file holds now, with this run's changes over it. A key that
// stays is never missing meanwhile: the service's listener reads them on its own threads.
void takeFileValues(Store &store, const QVariantMap &file)
{
    const Changes changes = changesOf(store);
    QVariantMap values = file;
    for (const QString &key : changes.removed)
        values.remove(key);
    for (auto it = changes.set.begin(); it != changes.set.end(); ++it)
        values.insert(it.key(), it.value());
    for (const QString &key : store.values->allKeys()) {
        if (!values.contains(key))
            store.values->remove(key);
    }
    for (auto it = values.begin(); it != values.end(); ++it)
        store.values->setValue(it.key(), it.value());
    store.baseline = file;
}

// Writes this run's changes over what the file holds, the store's turn held by us: into a new
// file beside the file it replaces, synced, then renamed over it, so that the file holds the old
// or the new settings whole, private to the user. A user's link stays a link to the new file.
// Empty when written; else why not (the file is then as it was).
QString writeChanges(const QString &path, Store &store, QString *remedy)
{
    *remedy = QLatin1String(WRITE_REMEDY);
    QString why;
    const QString replaced = replacedFile(path, &why);
    if (replaced.isEmpty())
        return why;
    removeLeftovers(replaced);
    QVariantMap values;
    why = savedValues(path, store, &values, remedy);
    if (!why.isEmpty())
        return why;
    const Changes changes = changesOf(store);
    for (const QString &key : changes.removed)
        values.remove(key);
    for (auto it = changes.set.begin(); it != changes.set.end(); ++it)
        values.insert(it.key(), it.value());
    QByteArray made;
    int error = 0;
    const Descriptor temporary(makeTemporary(replaced, &made, &error));
    if (temporary.fd < 0)
        return QStringLiteral("making a file in %1 failed: %2").arg(QFileInfo(replaced).absolutePath(), errorText(error));
    killedAt("made");
    const auto failed = [&made](const char *step, int error) {
        ::unlink(made.constData());
        return QStringLiteral("%1 %2 failed: %3")
            .arg(QLatin1String(step), QFile::decodeName(made), error ? errorText(error) : QStringLiteral("an error"));
    };
    {
        // The toolkit's writer lays the store out; the file is ours, of a name no other writer
        // takes, so its lock there is never waited for, and it keeps the file's mode.
        QSettings file(QFile::decodeName(made), QSettings::NativeFormat);
        for (auto it = values.begin(); it != values.end(); ++it)
            file.setValue(it.key(), it.value());
        errno = 0;
        file.sync();
        error = errno;
        if (file.status() != QSettings::NoError)
            return failed("writing", error);
    }
    killedAt("written");
    const Descriptor written(::open(made.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (written.fd < 0 || ::fsync(written.fd) != 0)
        return failed("syncing", errno);
    killedAt("synced");
    if (::rename(made.constData(), QFile::encodeName(replaced).constData()) != 0)
        return failed("renaming", errno);
    killedAt("renamed");
    const Descriptor folder(
        ::open(QFile::encodeName(QFileInfo(replaced).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd >= 0)
        ::fsync(folder.fd);
    takeFileValues(store, values);
    return QString();
}

// From now on in this run the store is kept in memory; said once, with why.
void keepInMemory(const QString &path, Store &store, const QString &why, const QString &remedy)
{
    if (store.unsaved)
        return;
    store.unsaved = true;
    store.lastTried = now();
    warn(QStringLiteral("Settings store %1 is not saved in this run: %2; its settings are kept in memory and the "
                        "file is left as it was; %3")
             .arg(path, why, remedy));
}

// Why the store cannot be written now, waiting for our writers' turn until the deadline; empty
// when it can, the turn then taken in *turn when asked. *remedy: what the user can do about it.
QString obstacle(const QString &path, Clock::time_point deadline, QString *remedy, WriteTurn *turn = nullptr)
{
    const QString blocking = blockingEntry(path);
    if (!blocking.isEmpty()) {
        *remedy = QStringLiteral("remove it to have the settings saved again");
        return blocking;
    }
    makePrivateFile(path);
    if (!turn)
        return QString();
    *remedy = QStringLiteral("end that process, or remove the file if no such process runs, to have the settings "
                             "saved again");
    bool held = false;
    const QString why = turn->take(deadline, &held);
    if (!held)
        *remedy = QLatin1String(WRITE_REMEDY);
    return why;
}

// What a write at the program's end could not save.
QString lostKeys(const Changes &changes)
{
    QStringList keys = changes.set.keys();
    for (const QString &key : changes.removed)
        keys.append(QStringLiteral("%1 (removed)").arg(key));
    return keys.join(QStringLiteral(", "));
}

enum class Write {
    Ordinary,   // sync(): a store kept in memory tries its file at most once every RETRY_INTERVAL
    StoreEnd,   // an open of the store goes: tried once more whatever that rule says
    ProgramEnd, // the last try, without waiting; what it cannot save is named
};

// Every write of every store goes through here. The keys this run changed are written over what
// the file holds by then, under the store's locks, taken with the wait of an open: at most
// LOCK_WAIT_BOUND. A store kept in memory tries its file again without waiting, at most once
// every RETRY_INTERVAL but at its end; once it can, it is saved again. A write that fails keeps
// the store in memory, with one warning. The caller holds store.use.
QSettings::Status writeStore(const QString &path, Store &store, Write kind)
{
    if (store.unsaved) {
        const auto time = now();
        if (kind == Write::Ordinary && time - store.lastTried < RETRY_INTERVAL)
            return QSettings::AccessError;
        store.lastTried = time;
    } else if (changesOf(store).empty()) {
        QVariantMap saved;
        QString remedy;
        if (savedValues(path, store, &saved, &remedy).isEmpty())
            takeFileValues(store, saved);
        return QSettings::NoError;
    }
    QString remedy;
    WriteTurn turn(path);
    const bool wait = !store.unsaved && kind != Write::ProgramEnd;
    const auto armed = now();
    QString why = obstacle(path, wait ? armed + LOCK_WAIT_BOUND : armed, &remedy, &turn);
    if (why.isEmpty())
        why = writeChanges(path, store, &remedy);
    if (!why.isEmpty()) {
        if (kind == Write::ProgramEnd)
            warn(QStringLiteral("Settings store %1 is not saved at the program's end: %2; the file is left as it was "
                                "and these settings are lost: %3")
                     .arg(path, why, lostKeys(changesOf(store))));
        else
            keepInMemory(path, store, why, remedy);
        return QSettings::AccessError;
    }
    if (store.unsaved) {
        store.unsaved = false;
        warn(QStringLiteral("Settings store %1 is saved again").arg(path));
    }
    return QSettings::NoError;
}

// The program's end: every store with changes not yet in its file tries it once more.
void saveAtProgramEnd()
{
    std::vector<std::pair<QString, Store *>> stores;
    {
        std::lock_guard<std::mutex> guard(storeMutex);
        endRegistered = false;
        for (auto &[path, store] : *openedStores)
            stores.emplace_back(path, &store);
    }
    for (auto &[path, store] : stores) {
        std::lock_guard<std::mutex> use(store->use);
        if (!changesOf(*store).empty() && writeStore(path, *store, Write::ProgramEnd) != QSettings::NoError)
            store->baseline = valuesOf(*store->values); // named as lost once
    }
}

// A write killed between its steps left a temporary file beside the store, and maybe its
// writer's turn: the first open in a run takes them away when no writer holds the turn.
void tidy(const QString &path, Store &store)
{
    if (store.tidied)
        return;
    store.tidied = true;
    WriteTurn turn(path);
    QString why;
    const QString replaced = replacedFile(path, &why);
    if (!replaced.isEmpty() && turn.take(now()).isEmpty())
        removeLeftovers(replaced);
}

} // namespace

std::unique_ptr<SettingsStore> SettingsStore::open(const QString &path)
{
    Store &store = storeAt(path);
    {
        std::lock_guard<std::mutex> use(store.use);
        if (store.unsaved) {
            writeStore(path, store, Write::Ordinary);
        } else {
            QString remedy;
            QString why = obstacle(path, now(), &remedy);
            QVariantMap saved;
            QString readRemedy;
            const QString unread = savedValues(path, store, &saved, &readRemedy);
            if (unread.isEmpty())
                takeFileValues(store, saved);
            if (why.isEmpty() && !unread.isEmpty()) {
                why = unread;
                remedy = readRemedy;
            }
            if (why.isEmpty())
                tidy(path, store);
            else
                keepInMemory(path, store, why, remedy);
        }
    }
    return std::unique_ptr<SettingsStore>(new SettingsStore(path));
}

SettingsStore::SettingsStore(const QString &path) : QSettings(inMemoryName(path), QSettings::NativeFormat), path(path)
{
}

SettingsStore::~SettingsStore()
{
    // Written when it goes, as the toolkit's store is.
    Store &store = storeAt(path);
    std::lock_guard<std::mutex> use(store.use);
    if (!changesOf(store).empty())
        writeStore(path, store, Write::StoreEnd);
}

void SettingsStore::sync()
{
    Store &store = storeAt(path);
    std::lock_guard<std::mutex> use(store.use);
    lastWrite = writeStore(path, store, Write::Ordinary);
}

QSettings::Status SettingsStore::status() const
{
    return lastWrite;
}

QString SettingsStore::fileName() const
{
    return path;
}

const QSettings &SettingsStore::reader() const
{
    return *this;
}


// The settings writer replaces the file through a temporary copy that takes over the mode of
// the file it replaces; a file that exists with 0600 before the first write therefore stays so.
void makePrivateFile(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir(folder).exists()) {
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    const QByteArray name = QFile::encodeName(path);
    const Descriptor file(::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat info {};
    if (file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode))
        ::fchmod(file.fd, 0600);
}

void setSettingsWarningSink(SettingsWarningSink sink)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    warningSink = sink;
}

void setSettingsClock(SettingsClock clock)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    clockOverride = clock;
}

namespace {

// A relative home makes a relative store path: resolved once, against the folder the program
// worked in when it first asked for a store, so that every later use finds the same file.
QString absoluteAtStart(const QString &path)
{
    static const QString startFolder = QDir::currentPath();
    return QDir::cleanPath(QDir(startFolder).absoluteFilePath(path));
}

// The stores of ours: each one's file in the configuration folder, and where this process moved
// it (tests; empty: not moved).
enum StoreKind { ManagerDefault, ManagerApplication, Service, TlsMaterial };
struct StoreFile {
    const char *inConfigurationFolder;
    QString moved;
} storeFiles[] = {
    {"Tolvane/tolvane-management.conf", {}},
    {"Tolvane/TolvaneApp.conf", {}},
    {"com.velk.tolvane/TolvaneJSONPService.conf", {}},
    {"Tolvane/TolvaneService.conf", {}},
};

QString pathOf(StoreKind kind)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    const StoreFile &store = storeFiles[kind];
    return absoluteAtStart(store.moved.isEmpty()
                               ? QDir(configurationFolder()).filePath(QLatin1String(store.inConfigurationFolder))
                               : store.moved);
}

void move(StoreKind kind, const QString &path)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    storeFiles[kind].moved = path;
}

} // namespace

QString managerDefaultSettingsPath() { return pathOf(ManagerDefault); }
void setManagerDefaultSettingsPath(const QString &path) { move(ManagerDefault, path); }
std::unique_ptr<SettingsStore> openManagerDefaultSettings() { return SettingsStore::open(pathOf(ManagerDefault)); }

QString managerApplicationSettingsPath() { return pathOf(ManagerApplication); }
void setManagerApplicationSettingsPath(const QString &path) { move(ManagerApplication, path); }
std::unique_ptr<SettingsStore> openManagerApplicationSettings() { return SettingsStore::open(pathOf(ManagerApplication)); }

QString serviceSettingsPath() { return pathOf(Service); }
std::unique_ptr<SettingsStore> openServiceSettings() { return SettingsStore::open(pathOf(Service)); }

QString tlsMaterialSettingsPath() { return pathOf(TlsMaterial); }
void setTlsMaterialSettingsPath(const QString &path) { move(TlsMaterial, path); }
std::unique_ptr<SettingsStore> openTlsMaterialSettings() { return SettingsStore::open(pathOf(TlsMaterial)); }

} // namespace velk::platform
