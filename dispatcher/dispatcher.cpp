/*
 * Runs a single-threaded epoll loop that passes accepted TCP connections to per-user services over
 * their registration sockets. A registration starts in registrations as pending, sends one hello
 * line, and after the answer enters registeredUsers, the map handOver looks the connection's owner
 * up in. Each descriptor sent raises that registration's handed count and each acknowledgement
 * byte lowers it. Whatever ends a registration goes through drop, which keeps both maps, the epoll
 * set and the open descriptors in step. When accepts run out of descriptors the listeners leave
 * the epoll set, and drop or a deadline puts them back through listen.
 */
#include "dispatcher.h"

#include "records.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velk-descriptor-passing.h"
#include "velk-dispatch-protocol.h"
#include "velk-platform-socket-owner.h"

namespace tolvane::dispatch {

namespace {

using namespace velk::dispatch;

// Descriptors a service may have been handed and not yet acknowledged: a stopped or hung service
// then holds at most this many of its own user's connections, and never the dispatcher's share of
// descriptors in flight, which every other user's hand-over needs.
constexpr int HandedCap = 16;
// Registrations that have not said hello yet, per user and in all, and how long they may take.
constexpr int PendingPerUser = 4;
constexpr std::size_t RegistrationsAtMost = 4096;
constexpr auto HelloTime = std::chrono::seconds(10);
// Connections taken from one listener before the others get their turn.
constexpr int AcceptsPerTurn = 64;
constexpr int TickMilliseconds = 1000;
constexpr auto HeldBackReportInterval = std::chrono::seconds(10);
// How long the listeners rest after an accept found no descriptor free, unless one is freed sooner:
// a listener with a connection waiting would otherwise wake the loop at once, again and again.
constexpr auto NoDescriptorPause = std::chrono::milliseconds(100);

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

Dispatcher::Dispatcher(const Listeners &listeners)
    : loop(::epoll_create1(EPOLL_CLOEXEC)),
      tcpListeners(listeners.tcp.begin(), listeners.tcp.end()),
      registrationListeners(listeners.registration.begin(), listeners.registration.end())
{
}

Dispatcher::~Dispatcher()
{
    // drop erases the entry it is given, so the loop ends; the epoll descriptor is closed last
    // because drop still uses it.
    while (!registrations.empty())
        drop(registrations.begin()->first);
    if (loop >= 0)
        ::close(loop);
}

void Dispatcher::watch(int descriptor)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = descriptor;
    ::epoll_ctl(loop, EPOLL_CTL_ADD, descriptor, &event);
}

int Dispatcher::run()
{
    if (loop < 0) {
        record("cannot make the event loop: %s", std::strerror(errno));
        return 1;
    }
    // The registrations that queued while no dispatcher ran (a restart) are answered before the
    // connections that queued beside them are taken: those find their services registered.
    for (int listener : registrationListeners)
        acceptRegistrations(listener, SIZE_MAX);
    // A copy of the keys, because readRegistration may drop an entry and erase it from the map
    // being walked.
    std::vector<int> waiting;
    for (const auto &[descriptor, registration] : registrations)
        waiting.push_back(descriptor);
    for (int descriptor : waiting)
        readRegistration(descriptor);
    listen();
    epoll_event events[64];
    for (;;) {
        int timeout = TickMilliseconds;
        if (!listening) {
            // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until
            // the moment came. A time already past gives a negative rest, which becomes 0.
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(listenAgainAt -
                                                                           std::chrono::steady_clock::now());
            timeout = int(std::max<long long>(0, std::min<long long>(timeout, rest.count())));
        }
        const int count = ::epoll_wait(loop, events, 64, timeout);
        if (count < 0 && errno != EINTR) {
            record("the event loop failed: %s", std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            const int descriptor = events[i].data.fd;
            // An event may name a registration dropped earlier in the same batch; it is then in no
            // set and is skipped. If a new registration got the same number meanwhile, its
            // non-blocking recv just finds nothing yet.
            if (tcpListeners.count(descriptor))
                acceptConnections(descriptor);
            else if (registrationListeners.count(descriptor))
                acceptRegistrations(descriptor, AcceptsPerTurn);
            else if (registrations.count(descriptor))
                readRegistration(descriptor);
        }
        if (!listening && std::chrono::steady_clock::now() >= listenAgainAt)
            listen();
        tick();
    }
}

void Dispatcher::listen()
{
    if (listening)
        return;
    listening = true;
    for (const std::set<int> *listeners : {&registrationListeners, &tcpListeners})
        for (int listener : *listeners)
            watch(listener);
}

void Dispatcher::acceptFailed(const char *what)
{
    // Kept before admit and record can change it; EAGAIN is the ordinary end of an accept loop,
    // when the queue is empty.
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
        return;
    if (!outOfDescriptors(error)) {
        if (failedAccepts.admit())
            record("cannot accept %s: %s", what, std::strerror(error));
        return;
    }
    if (failedAccepts.admit())
        record("cannot accept %s: %s: the listeners wait until a descriptor is freed or %lld ms pass", what,
               std::strerror(error), static_cast<long long>(NoDescriptorPause.count()));
    // Set again even when the listeners already rest: another listener's event from the same batch
    // may fail after the first, and the pause then counts from the latest failure.
    listenAgainAt = std::chrono::steady_clock::now() + NoDescriptorPause;
    if (!listening)
        return;
    listening = false;
    for (const std::set<int> *listeners : {&registrationListeners, &tcpListeners})
        for (int listener : *listeners)
            ::epoll_ctl(loop, EPOLL_CTL_DEL, listener, nullptr);
}

void Dispatcher::tick()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = registrations.begin(); it != registrations.end();) {
        const int descriptor = it->first;
        const bool late = !it->second.registered && now >= it->second.helloDue;
        // Stepped on before drop erases the entry, which would invalidate the iterator.
        ++it;
        if (late)
            drop(descriptor);
    }
    if (now < nextHeldBackReport)
        return;
    nextHeldBackReport = now + HeldBackReportInterval;
    for (RecordBound *bound : {&noService, &unknownUser, &overCap, &failedAccepts, &registrationsMade,
                               &registrationFaults, &versionRefusals, &rootRefusals, &secondRefusals}) {
        if (const unsigned long long count = bound->takeHeldBack(); count > 0)
            record("%llu more %s not recorded one by one", count, bound->what());
    }
}

void Dispatcher::acceptConnections(int listener)
{
    for (int i = 0; i < AcceptsPerTurn; ++i) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            acceptFailed("a connection");
            return;
        }
        // The descriptor here is closed whatever handOver did: after a successful send the
        // service's own reference keeps the connection open, otherwise this close ends it.
        handOver(connection);
        ::close(connection);
    }
}

void Dispatcher::handOver(int connection)
{
    const auto owner = velk::platform::connectionOwner(connection);
    if (!owner) {
        if (unknownUser.admit())
            record("closed a connection whose program's user cannot be found");
        return;
    }
    const uid_t uid = *owner;
    const auto user = registeredUsers.find(uid);
    if (user == registeredUsers.end()) {
        if (noService.admit())
            record("closed a connection of user %u: no service of that user is registered", unsigned(uid));
        return;
    }
    // Finds an existing entry, since answerHello adds to registeredUsers only what is in
    // registrations and drop removes from both.
    Registration &registration = registrations[user->second];
    if (registration.handed >= HandedCap) {
        if (overCap.admit())
            record("closed a connection of user %u: its service has not taken the %d handed before it",
                   unsigned(uid), registration.handed);
        return;
    }
    if (velk::platform::sendDescriptor(user->second, HANDED, connection)) {
        ++registration.handed;
        return;
    }
    // These mean a full socket buffer or too many descriptors in flight, which can pass once the
    // service reads on, so only this connection is lost and the registration stays.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETOOMANYREFS) {
        if (overCap.admit())
            record("closed a connection of user %u: its service cannot take more now (%s)", unsigned(uid),
                   std::strerror(errno));
        return;
    }
    if (registrationFaults.admit())
        record("the registration of user %u failed: %s", unsigned(uid), std::strerror(errno));
    drop(user->second);
}

void Dispatcher::acceptRegistrations(int listener, std::size_t atMost)
{
    for (std::size_t i = 0; i < atMost; ++i) {
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            acceptFailed("a registration");
            return;
        }
        // The kernel fills these in from the connecting process, so the user is not taken from
        // anything the service says about itself.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            ::close(descriptor);
            continue;
        }
        int pending = 0;
        for (const auto &[other, registration] : registrations)
            pending += !registration.registered && registration.uid == credentials.uid;
        // With four pending for the user a fifth is closed until one of them registers or ends.
        // The total limit is on the whole map, so registered ones count too.
        if (pending >= PendingPerUser || registrations.size() >= RegistrationsAtMost) {
            if (registrationFaults.admit())
                record("closed a registration of user %u: too many under way", unsigned(credentials.uid));
            ::close(descriptor);
            continue;
        }
        Registration &registration = registrations[descriptor];
        registration.uid = credentials.uid;
        registration.helloDue = std::chrono::steady_clock::now() + HelloTime;
        watch(descriptor);
    }
}

void Dispatcher::readRegistration(int descriptor)
{
    Registration &registration = registrations[descriptor];
    char buffer[LONGEST_LINE];
    const ssize_t size = ::recv(descriptor, buffer, sizeof buffer, 0);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (size <= 0) {
        if (registration.registered && registrationsMade.admit())
            record("the service of user %u ended its registration", unsigned(registration.uid));
        drop(descriptor);
        return;
    }
    if (registration.registered) {
        for (ssize_t i = 0; i < size; ++i) {
            // After registering, every byte must be TAKEN, one for each descriptor handed. With
            // handed at 2, a third byte in the same read ends the registration, so the count
            // cannot go below zero.
            if (buffer[i] != TAKEN || registration.handed == 0) {
                if (registrationFaults.admit())
                    record("ended the registration of user %u: it acknowledged a connection it was not handed",
                           unsigned(registration.uid));
                drop(descriptor);
                return;
            }
            --registration.handed;
        }
        return;
    }
    // A stream may deliver the line in pieces, so they are gathered until a newline comes; without
    // one, LONGEST_LINE bytes or more end the registration. Bytes after the newline are discarded.
    registration.hello.append(buffer, std::size_t(size));
    const std::size_t end = registration.hello.find('\n');
    if (end == std::string::npos) {
        if (registration.hello.size() >= std::size_t(LONGEST_LINE))
            drop(descriptor);
        return;
    }
    registration.hello.resize(end);
    answerHello(descriptor, registration);
}

// Checks version, root and duplicates in that order, and on each way out except success drops the
// registration, so the reference passed in, and hello with it, must not be used afterwards.
void Dispatcher::answerHello(int descriptor, Registration &registration)
{
    const std::string &hello = registration.hello;
    const std::string prefix = HELLO;
    // A hello without the prefix gives an empty version, which cannot equal the number and so
    // takes the same refusal as a foreign version.
    const std::string version = hello.compare(0, prefix.size(), prefix) == 0 ? hello.substr(prefix.size()) : "";
    const unsigned uid = unsigned(registration.uid);
    if (version != std::to_string(PROTOCOL_VERSION)) {
        if (versionRefusals.admit())
            record("refused a registration of user %u: protocol version \"%.16s\", this dispatcher speaks %d", uid,
                   version.c_str(), PROTOCOL_VERSION);
        refuse(descriptor, std::string(REFUSED_VERSION) + " " + std::to_string(PROTOCOL_VERSION));
        return;
    }
    if (uid == 0) {
        if (rootRefusals.admit())
            record("refused a registration of user 0: no connection is handed to a program of root");
        refuse(descriptor, REFUSED_ROOT);
        return;
    }
    if (registeredUsers.count(registration.uid)) {
        if (secondRefusals.admit())
            record("refused a second registration of user %u: the first stays", uid);
        refuse(descriptor, REFUSED_TAKEN);
        return;
    }
    const std::string answer = std::string(REGISTERED) + "\n";
    // Sent before the user is entered, so this line precedes the first descriptor on the socket. A
    // short write also drops the registration, because no rest is kept for sending later.
    if (::send(descriptor, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(answer.size())) {
        drop(descriptor);
        return;
    }
    registration.registered = true;
    registration.hello.clear();
    registeredUsers[registration.uid] = descriptor;
    if (registrationsMade.admit())
        record("registered the service of user %u", uid);
}

// The send is tried once without waiting and its result ignored, since the registration ends
// either way.
void Dispatcher::refuse(int descriptor, const std::string &answer)
{
    const std::string line = answer + "\n";
    (void)::send(descriptor, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    drop(descriptor);
}

void Dispatcher::drop(int descriptor)
{
    const auto it = registrations.find(descriptor);
    if (it == registrations.end())
        return;
    // Only a registered entry owns the user's place: a refused second registration must not remove
    // the first one's mapping.
    if (it->second.registered)
        registeredUsers.erase(it->second.uid);
    registrations.erase(it);
    ::epoll_ctl(loop, EPOLL_CTL_DEL, descriptor, nullptr);
    ::close(descriptor);
    // A descriptor is free again: a connection waiting for one need not wait out the pause.
    listen();
}

} // namespace tolvane::dispatch
