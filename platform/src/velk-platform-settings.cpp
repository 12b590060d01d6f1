#include "velk-platform-settings.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include "velk-platform.h"

namespace velk::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A writer holds its lock file from the moment after it makes it: one that has stayed empty and
// unheld this long has no live writer.
constexpr auto ABANDONED_AGE = 3s;
// How long an open waits for another process's lock on the store to change before it leaves the
// store unsaved, and how long it waits for the lock at most, changing or not.
constexpr auto LIVE_HOLDER_WAIT = 3s;
constexpr auto LOCK_WAIT_BOUND = 10s;
constexpr auto LOCK_POLL = 50ms;
// A store kept in memory tries its file again at most this often.
constexpr auto RETRY_INTERVAL = 60s;
// The toolkit's lock file holds a process id, a program name, a host and two identifiers; a
// store of ours holds a few keys. Larger ones are not the toolkit's, and are never read.
constexpr off_t LOCK_FILE_LIMIT = 4096;
constexpr off_t STORE_FILE_LIMIT = 16 * 1024 * 1024;

std::mutex storeMutex;
QString managerPathOverride;
QString applicationPathOverride;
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
};
std::map<QString, Store> *const openedStores = new std::map<QString, Store>;

Clock::time_point now()
{
    std::lock_guard<std::mutex> guard(storeMutex);
    return clockOverride ? clockOverride() : Clock::now();
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
};

// The store's writer takes "<file>.lock" and holds an advisory lock on it while it writes; to take
// a stale one away it first takes "<file>.lock.rmlock" the same way, and so on for that one. The
// toolkit reads each of them it meets, and opens the store file, without a time-out. The chain
// ends where the name outgrows what a folder takes.
std::vector<QByteArray> lockChain(const QString &path)
{
    std::vector<QByteArray> chain;
    QByteArray lock = QFile::encodeName(path) + ".lock";
    const int folderLength = lock.size() - QFile::encodeName(QFileInfo(path).fileName()).size() - 5;
    for (; lock.size() - folderLength <= NAME_MAX; lock += ".rmlock")
        chain.push_back(lock);
    return chain;
}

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
// which may be the user's link to one of their own, or a lock chain entry), else a store file
// larger than a store of ours can be. Empty when there is nothing in the way.
QString blockingEntry(const QString &path)
{
    struct stat info {};
    const QByteArray file = QFile::encodeName(path);
    if (::stat(file.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return path + QStringLiteral(" is ") + QLatin1String(kindOf(info.st_mode)) +
               QStringLiteral(" where a regular file or nothing belongs");
    const bool large = S_ISREG(info.st_mode) && info.st_size > STORE_FILE_LIMIT;
    for (const QByteArray &lock : lockChain(path)) {
        struct stat entry {};
        if (::lstat(lock.constData(), &entry) == 0 && !S_ISREG(entry.st_mode))
            return QFile::decodeName(lock) + QStringLiteral(" is ") + QLatin1String(kindOf(entry.st_mode)) +
                   QStringLiteral(" where a regular file or nothing belongs");
    }
    if (large)
        return path + QStringLiteral(" is larger than %1 MiB, more than a store of ours holds")
                          .arg(STORE_FILE_LIMIT / (1024 * 1024));
    return QString();
}

std::chrono::nanoseconds sinceModified(const struct stat &info)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec - info.st_mtim.tv_sec) +
           std::chrono::nanoseconds(now.tv_nsec - info.st_mtim.tv_nsec);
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

// Takes away a lock chain entry no writer holds, when the name still leads to the file that was
// judged: held by us, it cannot be taken away and made again by another meanwhile.
bool removeUnheld(int fd, const QByteArray &lock, const struct stat &judged)
{
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::lstat(lock.constData(), &named) != 0 ||
        named.st_dev != judged.st_dev || named.st_ino != judged.st_ino || named.st_size != judged.st_size)
        return false;
    return ::unlink(lock.constData()) == 0;
}

// A writer ended between making a lock chain entry and writing its owner into it (it reads the
// machine's and boot's identifiers in between) leaves it empty, and the next writer waits 30 s
// for it as for a live owner's. A live writer's entry is empty and unheld too, between its making
// and its lock: only an entry empty and unheld since ABANDONED_AGE goes. A younger one is watched
// until then (or the deadline); a writer that locks, writes or removes it meanwhile keeps it.
// An entry too large for the toolkit's, or without a process id, is no writer's either (the
// toolkit would read all of it, then wait for it as for a live one's): it goes once unheld.
void removeAbandonedLock(const QByteArray &lock, Clock::time_point deadline)
{
    const LockFileState judged = readLockFile(lock);
    if (judged.kind == LockFileState::Stale) {
        const Descriptor file(::open(lock.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat info {};
        if (file.fd >= 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size != 0 &&
            removeUnheld(file.fd, lock, info))
            warn(QStringLiteral("Settings lock %1 was no writer's (%2) and is taken away")
                     .arg(QFile::decodeName(lock), judged.why));
        return;
    }
    const Descriptor file(::open(lock.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0)
        return;
    const auto watchedUntil = std::min(Clock::now() + ABANDONED_AGE + LOCK_POLL, deadline);
    for (;;) {
        struct stat info {};
        if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0 || info.st_nlink == 0 ||
            info.st_uid != ::geteuid())
            return;
        if (sinceModified(info) >= ABANDONED_AGE) {
            removeUnheld(file.fd, lock, info);
            return;
        }
        if (Clock::now() >= watchedUntil)
            return;
        std::this_thread::sleep_for(LOCK_POLL);
    }
}

struct LockState {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified {};
    off_t size = 0;
    bool operator==(const LockState &other) const
    {
        return present == other.present && device == other.device && inode == other.inode &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               size == other.size;
    }
};

LockState lockState(const QByteArray &lock)
{
    struct stat info {};
    if (::lstat(lock.constData(), &info) != 0)
        return {};
    return {true, info.st_dev, info.st_ino, info.st_mtim, info.st_size};
}

// True when the store's lock can be taken now: absent, or the toolkit's lock takes it (and takes
// the lock of an ended writer away on the way). The toolkit reads the file only once it is known
// to be small; what is not the toolkit's is taken away when unheld. With held, the lock is taken
// and left held there (never the toolkit's wait without end).
bool lockIsFree(const QByteArray &lock, LockFileState *state, std::unique_ptr<QLockFile> *held)
{
    *state = readLockFile(lock);
    switch (state->kind) {
    case LockFileState::Absent:
        break;
    case LockFileState::NotARegularFile:
        return false;
    case LockFileState::Empty:
    case LockFileState::Stale:
        removeAbandonedLock(lock, Clock::now());
        if (lockState(lock).present)
            return false;
        break;
    case LockFileState::Named:
        break;
    }
    if (state->kind != LockFileState::Named && !held)
        return true;
    auto probe = std::make_unique<QLockFile>(QFile::decodeName(lock));
    if (probe->tryLock(0)) {
        if (held)
            *held = std::move(probe);
        else
            probe->unlock();
        return true;
    }
    return probe->error() != QLockFile::LockFailedError;
}

// The toolkit waits for a held lock without end. The store waits for the lock until it is free,
// for LOCK_WAIT_BOUND at most and for LIVE_HOLDER_WAIT while it stays as it is; after that the
// lock is kept by another process: the text naming it (by its process when the file names one);
// empty once it is free. The lock of an ended writer is taken away on the way. With held, a free
// lock is taken there.
QString lockKeeper(const QByteArray &lock, Clock::time_point deadline, std::unique_ptr<QLockFile> *held)
{
    LockState seen = lockState(lock);
    auto unchangedSince = Clock::now();
    LockFileState state;
    if (lockIsFree(lock, &state, held))
        return QString();
    for (auto time = Clock::now(); time < deadline && time - unchangedSince < LIVE_HOLDER_WAIT; time = Clock::now()) {
        std::this_thread::sleep_for(LOCK_POLL);
        // The toolkit's lock is tried again only once it changed: a try takes the lock a moment,
        // in the way of the writers it passes between. An empty or stale one is judged by its age.
        const LockState current = lockState(lock);
        const bool changed = !(current == seen);
        if (changed) {
            seen = current;
            unchangedSince = Clock::now();
        }
        if ((changed || state.kind != LockFileState::Named) && lockIsFree(lock, &state, held))
            return QString();
    }
    if (state.kind == LockFileState::Named)
        return QStringLiteral("%1 is held by process %2 (%3)")
            .arg(QFile::decodeName(lock), QString::number(state.pid), state.program);
    return QStringLiteral("%1 is held by another process").arg(QFile::decodeName(lock));
}

// The values of a store: a name below a device file, where the toolkit can neither read nor make
// the file or its lock, so that its own writes fail at once (AccessError) and never reach the file.
QString inMemoryName(const QString &path)
{
    return QStringLiteral("/dev/null") + path;
}

QVariantMap valuesOf(const QSettings &settings)
{
    QVariantMap values;
    for (const QString &key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

// What the store file holds, read only when it is a regular file of a store's size.
QVariantMap savedValues(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > STORE_FILE_LIMIT)
        return QVariantMap();
    return valuesOf(QSettings(path, QSettings::NativeFormat));
}

Store &storeAt(const QString &path)
{
    std::lock_guard<std::mutex> guard(storeMutex);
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

void apply(const Changes &changes, QSettings *to)
{
    for (const QString &key : changes.removed)
        to->remove(key);
    for (auto it = changes.set.begin(); it != changes.set.end(); ++it)
        to->setValue(it.key(), it.value());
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

// Writes this run's changes over what the file holds, the store's lock held by us: through a
// name of our own for the file (a link in a private folder), whose lock nobody else takes, as the
// toolkit's writer would wait for ours. Its writer follows links and keeps the file's mode.
bool writeChanges(const QString &path, Store &store)
{
    const QTemporaryDir folder(QDir(QDir::tempPath()).filePath(QStringLiteral("tolvane-settings-XXXXXX")));
    const QString alias = folder.filePath(QFileInfo(path).fileName());
    if (!folder.isValid() || !QFile::link(QFileInfo(path).absoluteFilePath(), alias))
        return false;
    QVariantMap written;
    {
        QSettings file(alias, QSettings::NativeFormat);
        apply(changesOf(store), &file);
        file.sync();
        if (file.status() != QSettings::NoError)
            return false;
        written = valuesOf(file);
    }
    takeFileValues(store, written);
    return true;
}

// From now on in this run the store is kept in memory; said once, with why.
void keepInMemory(const QString &path, Store &store, const QString &why, const QString &remedy)
{
    if (store.unsaved)
        return;
    store.unsaved = true;
    store.lastTried = now();
    warn(QStringLiteral("Settings store %1 is not saved in this run: %2; %3").arg(path, why, remedy));
}

// Why the store cannot be written now, waiting for its lock until the deadline; empty when it can,
// the lock then taken in *held when asked. *remedy: what the user can do about it.
QString obstacle(const QString &path, Clock::time_point deadline, QString *remedy,
                 std::unique_ptr<QLockFile> *held = nullptr)
{
    const QString blocking = blockingEntry(path);
    if (!blocking.isEmpty()) {
        *remedy = QStringLiteral("remove it to have the settings saved again");
        return blocking;
    }
    makePrivateFile(path);
    const std::vector<QByteArray> chain = lockChain(path);
    for (const QByteArray &lock : chain)
        removeAbandonedLock(lock, deadline);
    *remedy = QStringLiteral("end that process, or remove the file if no such process runs, to have the settings "
                             "saved again");
    return lockKeeper(chain.front(), deadline, held);
}

// Every write of every store goes through here. The keys this run changed are written over what
// the file holds by then, under the store's lock, taken with the wait of an open: at most
// LOCK_WAIT_BOUND. A store kept in memory tries its file again at most once every RETRY_INTERVAL,
// without waiting; once it can, it is saved again. The caller holds store.use.
QSettings::Status writeStore(const QString &path, Store &store)
{
    if (store.unsaved) {
        const auto time = now();
        if (time - store.lastTried < RETRY_INTERVAL)
            return QSettings::AccessError;
        store.lastTried = time;
    } else if (changesOf(store).empty()) {
        takeFileValues(store, savedValues(path));
        return QSettings::NoError;
    }
    QString remedy;
    std::unique_ptr<QLockFile> held;
    const QString why =
        obstacle(path, store.unsaved ? Clock::now() : Clock::now() + LOCK_WAIT_BOUND, &remedy, &held);
    if (!why.isEmpty()) {
        keepInMemory(path, store, why, remedy);
        return QSettings::AccessError;
    }
    if (!held || !writeChanges(path, store))
        return QSettings::AccessError;
    if (store.unsaved) {
        store.unsaved = false;
        warn(QStringLiteral("Settings store %1 is saved again").arg(path));
    }
    return QSettings::NoError;
}

} // namespace

std::unique_ptr<SettingsStore> SettingsStore::open(const QString &path)
{
    Store &store = storeAt(path);
    {
        std::lock_guard<std::mutex> use(store.use);
        if (store.unsaved) {
            writeStore(path, store);
        } else {
            QString remedy;
            const QString why = obstacle(path, Clock::now() + LOCK_WAIT_BOUND, &remedy);
            takeFileValues(store, savedValues(path));
            if (!why.isEmpty())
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
    bool changed = false;
    {
        Store &store = storeAt(path);
        std::lock_guard<std::mutex> use(store.use);
        changed = !changesOf(store).empty();
    }
    // Written when it goes, as the toolkit's store is.
    if (changed)
        sync();
}

void SettingsStore::sync()
{
    Store &store = storeAt(path);
    std::lock_guard<std::mutex> use(store.use);
    lastWrite = writeStore(path, store);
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

QString pathIn(const QString &moved, const char *inConfigurationFolder)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    return moved.isEmpty() ? QDir(configurationFolder()).filePath(QLatin1String(inConfigurationFolder)) : moved;
}

void move(QString *moved, const QString &path)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    *moved = path;
}

} // namespace

QString managerDefaultSettingsPath()
{
    return pathIn(managerPathOverride, "Tolvane/tolvane-management.conf");
}

void setManagerDefaultSettingsPath(const QString &path)
{
    move(&managerPathOverride, path);
}

std::unique_ptr<SettingsStore> openManagerDefaultSettings()
{
    return SettingsStore::open(managerDefaultSettingsPath());
}

QString managerApplicationSettingsPath()
{
    return pathIn(applicationPathOverride, "Tolvane/TolvaneApp.conf");
}

void setManagerApplicationSettingsPath(const QString &path)
{
    move(&applicationPathOverride, path);
}

std::unique_ptr<SettingsStore> openManagerApplicationSettings()
{
    return SettingsStore::open(managerApplicationSettingsPath());
}

QString serviceSettingsPath()
{
    return QDir(configurationFolder()).filePath(QStringLiteral("com.velk.tolvane/TolvaneJSONPService.conf"));
}

std::unique_ptr<SettingsStore> openServiceSettings()
{
    return SettingsStore::open(serviceSettingsPath());
}

} // namespace velk::platform
