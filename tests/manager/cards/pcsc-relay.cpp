/*
 * Forwards bytes between local clients and pcscd on one background thread that polls the listener,
 * a wake pipe and both ends of every connection. Other threads only change flags or the listener
 * under the mutex and then write to the pipe, which makes the loop look again. Stopping is a
 * handshake: the caller waits until the loop has cut the connections and removed the socket.
 */
#include "pcsc-relay.h"

#include "test-support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvane::test {

namespace {

sockaddr_un addressOf(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters are
    // accepted and 108 throw.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the test process. A send may take only part of the data, hence the loop.
        const ssize_t written = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

PcscRelay &PcscRelay::forThisProcess()
{
    // A folder of this process, removed at its end (after the relay), not a fixed name in /tmp.
    static const TempDir folder;
    // The lambda runs before the relay's constructor, once per process, so the variable is set by
    // the time a caller holds the relay. Since folder is constructed first, it is destroyed last.
    static PcscRelay relay([] {
        const std::string path = folder.file("pcsc-relay.comm");
        ::setenv("PCSCLITE_CSOCK_NAME", path.c_str(), 1);
        return path;
    }());
    return relay;
}

PcscRelay::PcscRelay(std::string socketPath) : path(std::move(socketPath))
{
    // The pipe must exist before start(), which ends by writing to it. Non-blocking mode lets the
    // loop drain it until empty and keeps a writer holding the mutex from blocking on a full pipe.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe2 failed");
    start();
    thread = std::thread(&PcscRelay::loop, this);
}

PcscRelay::~PcscRelay()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        quitting = true;
    }
    wake();
    thread.join();
    // After the join no other thread uses the listener, so it is read without the lock.
    if (listener >= 0) {
        ::close(listener);
        ::unlink(path.c_str());
    }
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
}

void PcscRelay::wake()
{
    const char byte = 1;
    // A failed write to a full pipe can be ignored, because the unread bytes already wake the
    // poll.
    [[maybe_unused]] const ssize_t ignored = ::write(wakePipe[1], &byte, 1);
}

void PcscRelay::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Starting twice changes nothing. Otherwise a leftover socket file is removed first, since
    // bind fails on an existing path.
    if (listener >= 0)
        return;
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("relay cannot listen on " + path + ": " + std::strerror(errno));
    }
    listener = fd;
    // The loop may be polling a set built without this listener; waking it makes it rebuild the
    // set.
    wake();
}

void PcscRelay::stop()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (listener < 0)
        return;
    stopRequested = true;
    wake();
    // Waiting releases the mutex, which the loop needs to carry out the request. On return the
    // socket file is gone and the open connections are closed.
    changed.wait(lock, [this] { return !stopRequested; });
}

void PcscRelay::loop()
{
    struct Pair {
        int client;
        int service;
    };
    std::vector<Pair> pairs;
    auto closePair = [](const Pair &pair) {
        ::close(pair.client);
        ::close(pair.service);
    };
    for (;;) {
        int listening;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (quitting)
                break;
            if (stopRequested) {
                for (const Pair &pair : pairs)
                    closePair(pair);
                pairs.clear();
                ::close(listener);
                ::unlink(path.c_str());
                listener = -1;
                stopRequested = false;
                changed.notify_all();
            }
            // Copied so that poll runs without the lock. The descriptor stays valid for the round
            // because only this thread closes it while the loop runs.
            listening = listener;
        }
        std::vector<pollfd> fds;
        fds.push_back({wakePipe[0], POLLIN, 0});
        if (listening >= 0)
            fds.push_back({listening, POLLIN, 0});
        // Pairs start at index 1 without a listener and at 2 with one. In the latter case the
        // service end of pair 1 is entry 2 + 2 * 1 + 1 = 5.
        const std::size_t firstPair = fds.size();
        for (const Pair &pair : pairs) {
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({pair.service, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        // Several wakes collapse into one round. The flags are set before the byte is written, so
        // the next pass sees them.
        if (fds[0].revents) {
            char buffer[64];
            while (::read(wakePipe[0], buffer, sizeof buffer) > 0) {
            }
        }
        if (listening >= 0 && fds[1].revents) {
            const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int service = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_un address = addressOf(PcscdSocket);
                if (service >= 0 && ::connect(service, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
                    pairs.push_back({client, service});
                    // Counted only once pcscd has accepted too; if it can't be reached, the client
                    // is closed and the count stays as it was.
                    accepted.fetch_add(1);
                } else {
                    ::close(client);
                    if (service >= 0)
                        ::close(service);
                }
            }
        }
        // Only the pairs polled this round; one accepted just now waits for the next.
        const std::size_t polled = (fds.size() - firstPair) / 2;
        // With two polled pairs and one new, fds holds 6 entries and (6 - 2) / 2 = 2, so the third
        // pair is carried over unread.
        std::vector<Pair> kept(pairs.begin() + polled, pairs.end());
        for (std::size_t i = 0; i < polled; ++i) {
            const Pair &pair = pairs[i];
            bool open = true;
            for (int side = 0; side < 2 && open; ++side) {
                const pollfd &entry = fds[firstPair + 2 * i + side];
                // Hang-ups and errors also set revents, without being asked for, and recv then
                // reports them as zero or a negative value. Either one, or a failed forward,
                // closes both ends.
                if (!entry.revents)
                    continue;
                char buffer[65536];
                const ssize_t got = ::recv(entry.fd, buffer, sizeof buffer, 0);
                const int peer = side == 0 ? pair.service : pair.client;
                open = got > 0 && writeAll(peer, buffer, got);
            }
            if (open)
                kept.push_back(pair);
            else
                closePair(pair);
        }
        pairs.swap(kept);
    }
    for (const Pair &pair : pairs)
        closePair(pair);
}

} // namespace tolvane::test
