// Arbitrary bytes on the channel between the service and a token module's host process, read by
// both ends: as the replies of a host (the service's reader: the frames, each reply's outcome and
// value, and the slots, certificates and signature a reply carries, each under its bound), and as
// the requests of a service (the host's serving loop, without a module: every request's fields
// are read before anything reaches one). Each side answers what it cannot read with a failure,
// never with a crash or an allocation sized by the input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <easylogging++.h>

#include "velk-module-host-frames.h"
#include "velk-module-host-records.h"
#include "velk-module-host-serve.h"

namespace modulehost = velk::kxsigner::modulehost;

namespace {

// No module is loaded from here: an Initialize request finds nothing at this path.
const char *const ABSENT_MODULE = "/nonexistent/tolvane-fuzz-module.so";
const char *const LIBRARY = "fuzzmodule";

void check(bool condition)
{
    if (!condition)
        abort();
}

// The input, whole, in one end of a socket pair whose writing side is then shut: a reader at the
// other end meets the input's end as a closed channel, never a wait.
struct Channel {
    explicit Channel(const uint8_t *data, size_t size, const QByteArray &first = QByteArray())
    {
        check(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
        check(first.isEmpty() || modulehost::writeFrame(ends[1], first));
        size_t done = 0;
        while (done < size) {
            const ssize_t sent = ::send(ends[1], data + done, size - done, MSG_NOSIGNAL);
            check(sent > 0);
            done += size_t(sent);
        }
        check(::shutdown(ends[1], SHUT_WR) == 0);
    }
    ~Channel()
    {
        if (ends[0] >= 0)
            ::close(ends[0]);
        ::close(ends[1]);
    }
    // The reader's end was closed by whoever read it.
    void readerClosed() { ends[0] = -1; }
    int reader() const { return ends[0]; }
    int peer() const { return ends[1]; }
    int ends[2] = {-1, -1};
};

// One reply as the service reads it: the outcome and value, then the payload of each operation.
void readReply(const QByteArray &frame)
{
    std::uint64_t version = 0;
    (void)modulehost::helloVersion(frame, &version);
    const QString driverPath = QString::fromLatin1(ABSENT_MODULE);
    for (int payload = 0; payload < 3; ++payload) {
        modulehost::FrameReader reader(frame);
        std::uint8_t outcome = 0;
        std::uint64_t value = 0;
        if (!reader.byte(&outcome) || !reader.number(&value))
            return;
        if (payload == 0) {
            std::vector<velk::kxsigner::pkcs11::PKCS11Card> cards;
            if (modulehost::readCards(&reader, driverPath, LIBRARY, &cards)) {
                check(cards.size() <= size_t(modulehost::LONGEST_LIST));
                for (const auto &card : cards) {
                    // The module's path and name are the reader's own, never the host's.
                    check(card.driverPath == driverPath && card.library == LIBRARY);
                    check(card.terminal.size() <= size_t(modulehost::LONGEST_TEXT));
                    check(card.tokenLabel.size() <= size_t(modulehost::LONGEST_TEXT));
                }
            }
        } else if (payload == 1) {
            std::vector<velk::x509::Certificate> certificates;
            if (modulehost::readCertificates(&reader, &certificates))
                check(certificates.size() <= size_t(modulehost::LONGEST_LIST));
        } else {
            QByteArray signature;
            if (reader.bytes(&signature, modulehost::LONGEST_SIGNATURE))
                check(signature.size() <= modulehost::LONGEST_SIGNATURE);
            else
                check(!reader.ok());
        }
    }
}

// The input as the replies of a host.
void readAsReplies(const uint8_t *data, size_t size)
{
    Channel channel(data, size);
    QByteArray frame;
    size_t consumed = 0;
    for (;;) {
        const modulehost::ReadResult read = modulehost::readFrame(channel.reader(), &frame, -1);
        if (read != modulehost::ReadResult::Frame) {
            check(read == modulehost::ReadResult::Closed || read == modulehost::ReadResult::Malformed);
            break;
        }
        consumed += 4 + size_t(frame.size());
        check(consumed <= size && std::uint32_t(frame.size()) <= modulehost::LONGEST_FRAME);
        readReply(frame);
    }
}

// The replies wait in the socket until the host has served every request: this many at most, so
// that they fit in its buffer and the host never waits for a reader.
constexpr int MOST_REQUESTS = 32;

// How much of the input holds the first MOST_REQUESTS frames (all of it when it holds fewer).
size_t servedPart(const uint8_t *data, size_t size)
{
    size_t at = 0;
    for (int frames = 0; frames < MOST_REQUESTS; ++frames) {
        if (size - at < 4)
            return size;
        const std::uint32_t length = (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
                                     (std::uint32_t(data[at + 2]) << 8) | std::uint32_t(data[at + 3]);
        if (length > size - at - 4)
            return size;
        at += 4 + length;
    }
    return at;
}

// The input as the requests of a service that said its hello, served by a host without a module:
// the host's hello, then one well-formed reply to every request, a failure.
void serveAsRequests(const uint8_t *data, size_t size)
{
    Channel channel(data, servedPart(data, size), modulehost::helloFrame());
    // The host shuts and closes its end when the requests end.
    check(modulehost::serveModule(channel.reader(), QString::fromLatin1(ABSENT_MODULE), LIBRARY) == 0);
    channel.readerClosed();
    QByteArray reply;
    std::uint64_t version = 0;
    check(modulehost::readFrame(channel.peer(), &reply, -1) == modulehost::ReadResult::Frame);
    check(modulehost::helloVersion(reply, &version) && version == modulehost::PROTOCOL_VERSION);
    while (modulehost::readFrame(channel.peer(), &reply, -1) == modulehost::ReadResult::Frame) {
        modulehost::FrameReader reader(reply);
        std::uint8_t outcome = 0;
        std::uint64_t value = 0;
        check(reader.byte(&outcome) && reader.number(&value));
        check(outcome <= std::uint8_t(modulehost::Outcome::ThrewUnsigned));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    readAsReplies(data, size);
    serveAsRequests(data, size);
    return 0;
}
