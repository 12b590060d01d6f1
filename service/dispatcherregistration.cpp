/*
 * Registers the service over a local stream socket and then receives connection descriptors on it.
 * Each attempt sends a hello and collects an answer line byte by byte; once that line accepts the
 * service, each descriptor that arrives is acknowledged and passed on by signal. The first attempt
 * waits for its answer by polling, before the event loop has to run; later ones are driven by the
 * notifier, the retry timer and the folder watch. The state is shared by all of them: a socket of
 * -1 means no connection, and registered tells answer bytes from handed connections.
 */
#include "dispatcherregistration.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <easylogging++.h>

#include "velk-descriptor-passing.h"
#include "velk-dispatch-socket.h"
#include "velk-dispatch-protocol.h"
#include "velk-local-service.h"

namespace {

using namespace velk::dispatch;

const char *const PREFIX = "Dispatcher registration: ";
// How long the first registration's answer is awaited before the service goes on without it.
constexpr int FIRST_ANSWER_MS = 5000;
constexpr int RETRY_FIRST_MS = 100;
constexpr int RETRY_MOST_MS = 5000;

} // namespace

QString DispatcherRegistration::socketPath()
{
    return QFile::decodeName(QByteArray::fromStdString(velk::platform::dispatcherSocketPath()));
}

DispatcherRegistration::DispatcherRegistration(const QString &path, QObject *parent) : QObject(parent), path(path)
{
    retry.setSingleShot(true);
    connect(&retry, &QTimer::timeout, this, &DispatcherRegistration::tryAgain);
}

DispatcherRegistration::~DispatcherRegistration()
{
    closeSocket();
}

void DispatcherRegistration::closeSocket()
{
    // The notifier goes before the descriptor is closed, so that it never watches a closed number
    // or one the system has given to something else.
    delete notifier;
    notifier = nullptr;
    if (socket >= 0)
        ::close(socket);
    socket = -1;
    registered = false;
    answer.clear();
}

bool DispatcherRegistration::connectAndSayHello()
{
    // Every attempt starts afresh: a partial answer left from the last connection would otherwise
    // be joined to the new one.
    closeSocket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // A name that fills sun_path would leave no room for the ending zero, which comes from the
    // zeroed address.
    if (name.size() >= int(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    // Non-blocking, because readOne is called until nothing is left and must then return instead
    // of stalling the event loop.
    socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return false;
    const std::string hello = std::string(HELLO) + std::to_string(PROTOCOL_VERSION) + "\n";
    // A hello sent only in part counts as a failure too: there is no code to send the rest later.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::send(socket, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size())) {
        closeSocket();
        return false;
    }
    notifier = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &DispatcherRegistration::readAvailable);
    return true;
}

DispatcherRegistration::Start DispatcherRegistration::registerFirst(int *exitStatus)
{
    if (!connectAndSayHello()) {
        LOG(INFO) << PREFIX << "nothing listens on " << path.toStdString() << ": this service binds the port itself";
        return Start::NoDispatcher;
    }
    // The folder is watched, not the socket file, so that a socket created anew is noticed. A
    // change matters only while unconnected; it then resets the pause and tries at once.
    folderWatch = new QFileSystemWatcher({QFileInfo(path).absolutePath()}, this);
    connect(folderWatch, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (socket < 0) {
            retryMs = 0;
            tryAgain();
        }
    });
    // Only the answer line is read here; what follows it waits for the event loop.
    for (int waited = 0; waited < FIRST_ANSWER_MS && !answer.endsWith('\n');) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 100) < 0 && errno != EINTR)
            break;
        waited += 100;
        char byte = 0;
        int descriptor = -1;
        if (readOne(&byte, &descriptor)) {
            if (descriptor >= 0)
                ::close(descriptor);
            answer.append(byte);
        } else if (socket < 0) {
            break;
        }
    }
    if (socket < 0 || !answer.endsWith('\n')) {
        LOG(WARNING) << PREFIX << "the dispatcher on " << path.toStdString()
                     << " has not answered yet: this service registers in the background";
        // With the socket still open, no retry is needed: the bytes read so far stay in answer and
        // readAvailable goes on from there. Only a closed one has to be tried again.
        if (socket < 0)
            ended("no answer");
        return Start::Pending;
    }
    return answered(exitStatus) ? Start::Registered : Start::Refused;
}

// False has two meanings that callers tell apart by the socket: still open, nothing has arrived
// yet; -1, the connection ended or failed and has been closed here.
bool DispatcherRegistration::readOne(char *byte, int *descriptor)
{
    const ssize_t size = velk::platform::receiveByte(socket, byte, descriptor);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (size <= 0) {
        closeSocket();
        return false;
    }
    return true;
}

bool DispatcherRegistration::answered(int *exitStatus)
{
    const std::string line = answer.trimmed().toStdString();
    answer.clear();
    if (line == REGISTERED) {
        registered = true;
        // The pause is reset here and not on connecting, so a dispatcher that accepts and then
        // hangs up still meets growing pauses.
        retryMs = 0;
        LOG(INFO) << PREFIX << "registered with the dispatcher on " << path.toStdString()
                  << ": this user's connections to the port come through it";
        return true;
    }
    // The space is part of the prefix, so the peer's version number starts right after it.
    const std::string versionRefusal = std::string(REFUSED_VERSION) + " ";
    if (line.compare(0, versionRefusal.size(), versionRefusal) == 0) {
        const int theirs = std::atoi(line.c_str() + versionRefusal.size());
        if (theirs > PROTOCOL_VERSION)
            LOG(ERROR) << PREFIX << "the dispatcher refused this service: a newer Tolvane is installed: restart";
        else
            LOG(ERROR) << PREFIX << "the dispatcher refused this service: it speaks version " << theirs
                       << ", this service " << PROTOCOL_VERSION << "; an older Tolvane's dispatcher runs: restart it";
        *exitStatus = velk::localservice::SERVICE_EXIT_DISPATCHER_REFUSED;
    } else if (line == REFUSED_TAKEN) {
        LOG(ERROR) << PREFIX << "another service of this user is registered with the dispatcher: it serves this user";
        *exitStatus = velk::localservice::SERVICE_EXIT_PORT_IN_USE;
    } else if (line == REFUSED_ROOT) {
        LOG(ERROR) << PREFIX << "the dispatcher hands no connection to a service of root";
        *exitStatus = velk::localservice::SERVICE_EXIT_DISPATCHER_REFUSED;
    } else {
        LOG(ERROR) << PREFIX << "the dispatcher answered what this service does not know";
        *exitStatus = velk::localservice::SERVICE_EXIT_DISPATCHER_REFUSED;
    }
    closeSocket();
    return false;
}

void DispatcherRegistration::readAvailable()
{
    // A bounded turn: the event loop comes back for the rest.
    for (int turn = 0; turn < 64 && socket >= 0; ++turn) {
        char byte = 0;
        int descriptor = -1;
        if (!readOne(&byte, &descriptor)) {
            if (socket < 0)
                ended("the dispatcher ended this service's registration");
            return;
        }
        if (!registered) {
            // A descriptor that comes before the registration is accepted is closed, or it would
            // stay open with no owner.
            if (descriptor >= 0)
                ::close(descriptor);
            answer.append(byte);
            int exitStatus = 0;
            if (answer.endsWith('\n') && !answered(&exitStatus)) {
                emit refused(exitStatus);
                return;
            }
            if (answer.size() > LONGEST_LINE) {
                closeSocket();
                ended("the dispatcher's answer is too long");
                return;
            }
            continue;
        }
        if (descriptor < 0)
            continue;
        const char taken = TAKEN;
        (void)::send(socket, &taken, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        // From here on the descriptor belongs to the signal's receiver; nothing in this class
        // closes it.
        emit connectionHanded(qintptr(descriptor));
    }
}

// Callers have closed the socket before this, since tryAgain does nothing while one is open.
void DispatcherRegistration::ended(const char *why)
{
    LOG(WARNING) << PREFIX << why << ": registering again";
    // Pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, where they stay.
    retryMs = retryMs == 0 ? RETRY_FIRST_MS : std::min(retryMs * 2, RETRY_MOST_MS);
    retry.start(retryMs);
}

void DispatcherRegistration::tryAgain()
{
    // A folder change can lead here while the timer still runs; stopping it keeps one attempt
    // pending at most.
    retry.stop();
    if (socket >= 0)
        return;
    if (!connectAndSayHello()) {
        retryMs = retryMs == 0 ? RETRY_FIRST_MS : std::min(retryMs * 2, RETRY_MOST_MS);
        retry.start(retryMs);
    }
}
