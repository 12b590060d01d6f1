/*
 * Drives the simulator over a Unix stream socket, then waits on PC/SC until a change has reached
 * pcscd. Requests go through CardSimulator::request, which sends one compact JSON line over a
 * fresh connection, reads one line back and turns a reply without a true "ok" into an exception.
 * insert, remove and resetAll follow their request with waitForReaders, so a test that connects
 * afterwards meets the state it asked for. No socket or PC/SC context outlives a call.
 */
#include "card-simulator-client.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <winscard.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Also the size of the arrays in waitForReaders, so a list of readers passed there must not be
// longer.
constexpr int kReaderCount = 6;
constexpr std::chrono::seconds kReplyTimeout(30);
constexpr std::chrono::seconds kPcscTimeout(30);
// Checked after each read, so a reply can run over by at most one 16384-byte buffer before it is
// refused.
constexpr int kMaxReply = 64 * 1024 * 1024;

// Indexed by reader number. PC/SC finds readers by name, so these strings have to equal what pcscd
// reports.
const char *const kReaderNames[kReaderCount] = {
    "Tolvane Virtual Reader 00 00", "Tolvane Virtual Reader 00 01",
    "SafeNet eToken 5110 00 00", "SafeNet eToken 5110 00 01",
    "Tolvane TRV-320 Reader 00 00", "Tolvane TRV-320 Reader 00 01",
};

std::string controlSocketPath()
{
    const char *value = std::getenv("TOLVANE_SIMULATOR_SOCKET");
    // A variable that is set but empty counts as unset.
    return value && *value ? value : "/tmp/tolvane-card-simulator.sock";
}

class Socket {
public:
    // A failed socket() leaves fd_ at -1 with errno set; connectTo checks for it.
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Clamped at 0 because poll takes a negative timeout as a wait without end.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool connectTo(const Socket &socket, const std::string &path)
{
    sockaddr_un address{};
    // The terminating NUL has to fit as well, hence >= and not >.
    if (socket.fd() < 0 || path.size() >= sizeof address.sun_path) {
        // The caller builds its message from errno. No system call has failed for a path that is
        // too long, so a code is set by hand.
        errno = socket.fd() < 0 ? errno : ENAMETOOLONG;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int rv;
    do {
        rv = ::connect(socket.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (rv != 0 && errno == EINTR);
    return rv == 0;
}

// Expects a line that already ends in a newline. Returns the reply up to its first newline,
// without it; bytes after that are dropped with the connection.
QByteArray exchange(const QByteArray &line)
{
    const std::string path = controlSocketPath();
    Socket socket;
    if (!connectTo(socket, path))
        throw std::runtime_error("card simulator: cannot connect to " + path + ": " + std::strerror(errno));
    const char *data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        // send may take only part of the line, so the loop moves on by what was sent. MSG_NOSIGNAL
        // turns a closed peer into an EPIPE error; a SIGPIPE would end the test process.
        const ssize_t sent = ::send(socket.fd(), data, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            throw std::runtime_error(std::string("card simulator: send failed: ") + std::strerror(errno));
        data += sent;
        left -= sent;
    }
    QByteArray reply;
    // Runs from the end of sending. Each poll gets only what is left, so a signal or a partial
    // read does not restart the 30 seconds.
    const auto deadline = Clock::now() + kReplyTimeout;
    char buffer[16384];
    while (!reply.contains('\n')) {
        pollfd waiting{socket.fd(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            throw std::runtime_error("card simulator: no reply in time");
        const ssize_t received = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR)
            continue;
        // 0 means the peer has closed. Without a newline the reply is incomplete, so it is
        // discarded rather than returned.
        if (received <= 0)
            throw std::runtime_error("card simulator: connection closed before the reply");
        reply.append(buffer, static_cast<int>(received));
        if (reply.size() > kMaxReply)
            throw std::runtime_error("card simulator: reply too long");
    }
    return reply.left(reply.indexOf('\n'));
}

void checkReader(int reader)
{
    if (reader < 0 || reader >= kReaderCount)
        throw std::runtime_error("card simulator: no rig reader " + std::to_string(reader));
}

// Checks the range before anything is sent; a refusal by the simulator throws out of request.
QJsonObject readerRequest(const char *command, int reader)
{
    checkReader(reader);
    return CardSimulator::request(QJsonObject{{"command", command}, {"reader", reader}});
}

// Ties the context to a scope, so the throws in waitForReaders release it too. If the constructor
// throws, the destructor does not run, so only an established context is released.
class PcscContext {
public:
    PcscContext()
    {
        const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
        if (rv != SCARD_S_SUCCESS)
            throw std::runtime_error(std::string("card simulator: no PC/SC context: ") + pcsc_stringify_error(rv));
    }
    ~PcscContext() { SCardReleaseContext(context_); }
    PcscContext(const PcscContext &) = delete;
    PcscContext &operator=(const PcscContext &) = delete;
    SCARDCONTEXT get() const { return context_; }

private:
    SCARDCONTEXT context_ = 0;
};

// Waits until pcscd reports every listed reader present with the wanted ATR, or empty.
void waitForReaders(const QList<int> &readers, bool present, const QByteArray &atr = QByteArray())
{
    PcscContext context;
    const auto deadline = Clock::now() + kPcscTimeout;
    // szReader keeps a pointer into these strings, so they must live and stay unchanged as long as
    // the states are in use.
    std::string names[kReaderCount];
    SCARD_READERSTATE states[kReaderCount];
    const int count = readers.size();
    for (int i = 0; i < count; ++i) {
        names[i] = kReaderNames[readers[i]];
        states[i] = SCARD_READERSTATE{};
        states[i].szReader = names[i].c_str();
        // With UNAWARE the first call returns the current state at once, so a reader that is
        // already as wanted needs no further event.
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    for (;;) {
        // Waits 250 ms at most, or less near the end: with 100 ms left it waits 100. A timeout is
        // no failure here, it only leads to another look at the states and the deadline.
        const LONG rv = SCardGetStatusChange(context.get(), static_cast<DWORD>(std::min(remainingMs(deadline), 250)),
                                             states, static_cast<DWORD>(count));
        if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT))
            throw std::runtime_error(std::string("card simulator: SCardGetStatusChange: ") + pcsc_stringify_error(rv));
        bool done = true;
        for (int i = 0; i < count; ++i) {
            const DWORD event = states[i].dwEventState;
            bool reached;
            if (present) {
                // An empty ATR accepts any card. Otherwise length and bytes must both match, so a
                // different card still being reported does not end the wait.
                const bool sameAtr = atr.isEmpty()
                    || (states[i].cbAtr == static_cast<DWORD>(atr.size())
                        && std::memcmp(states[i].rgbAtr, atr.constData(), static_cast<size_t>(atr.size())) == 0);
                // PRESENT is also set for a card that does not answer; MUTE rules that one out.
                reached = (event & SCARD_STATE_PRESENT) && !(event & SCARD_STATE_MUTE) && sameAtr;
            } else {
                reached = (event & SCARD_STATE_EMPTY) != 0;
            }
            done = done && reached;
            // Hands the state just seen back as the known one, so the next call sleeps until
            // something differs. Left at UNAWARE, each call would return at once and the loop
            // would spin.
            states[i].dwCurrentState = event & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        }
        if (done)
            return;
        // Tested after the states, so a change seen in the last round still counts.
        if (Clock::now() >= deadline) {
            std::string which;
            for (int i = 0; i < count; ++i)
                which += (which.empty() ? "" : ", ") + names[i];
            throw std::runtime_error(std::string("card simulator: pcscd did not report ")
                                     + (present ? "the card present" : "the reader empty") + " in time: " + which);
        }
    }
}

} // namespace

// Any failure gives false, an "ok" that is not true included. A peer that accepts the connection
// but stays silent holds this call for the full reply timeout.
bool CardSimulator::isRunning()
{
    try {
        request(QJsonObject{{"command", "ping"}});
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

QJsonObject CardSimulator::request(const QJsonObject &command)
{
    // Compact JSON holds no raw line breaks, and one inside a string is escaped, so the appended
    // newline is the only one and ends the request.
    const QByteArray line = QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n';
    const QByteArray reply = exchange(line);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw std::runtime_error("card simulator: unreadable reply: " + reply.left(200).toStdString());
    const QJsonObject object = document.object();
    // A missing or non-boolean "ok" reads as false and is treated as a refusal.
    if (!object.value("ok").toBool()) {
        throw std::runtime_error("card simulator: " + command.value("command").toString().toStdString() + ": "
                                 + object.value("error").toString().toStdString());
    }
    return object;
}

void CardSimulator::insert(int reader, const QJsonObject &card)
{
    checkReader(reader);
    // pcscd has to see the old card leave, or it keeps the old card's state
    if (state(reader).value("present").toBool())
        remove(reader);
    const QJsonObject reply = request(QJsonObject{{"command", "insert"}, {"reader", reader}, {"card", card}});
    // If the reply names no ATR, the array is empty and any answering card ends the wait.
    waitForReaders({reader}, true, QByteArray::fromHex(reply.value("atr").toString().toLatin1()));
}

void CardSimulator::remove(int reader)
{
    readerRequest("remove", reader);
    waitForReaders({reader}, false);
}

QJsonArray CardSimulator::apduLog(int reader)
{
    return readerRequest("log", reader).value("log").toArray();
}

void CardSimulator::clearLog(int reader)
{
    readerRequest("clearLog", reader);
}

// A reply without "state" gives an empty object, which insert reads as an empty reader. apduLog
// likewise gives an empty array.
QJsonObject CardSimulator::state(int reader)
{
    return readerRequest("state", reader).value("state").toObject();
}

QByteArray CardSimulator::readFile(int reader, const QString &path)
{
    checkReader(reader);
    const QJsonObject reply = request(QJsonObject{{"command", "readFile"}, {"reader", reader}, {"path", path}});
    return QByteArray::fromHex(reply.value("data").toString().toLatin1());
}

void CardSimulator::resetAll()
{
    request(QJsonObject{{"command", "resetAll"}});
    QList<int> readers;
    for (int i = 0; i < kReaderCount; ++i)
        readers << i;
    // All readers share one deadline, and each must be empty in the same round.
    waitForReaders(readers, false);
}

QString rigReaderName(int reader)
{
    checkReader(reader);
    return QString::fromLatin1(kReaderNames[reader]);
}

std::vector<std::string> loggedCommands(int reader)
{
    std::vector<std::string> commands;
    for (const QJsonValue &entry : CardSimulator::apduLog(reader))
        commands.push_back(entry.toObject().value("c").toString().toUpper().toStdString());
    return commands;
}

// The comparison is case-sensitive, which is why loggedCommands converts to upper case. "00A4"
// counts "00A40400" but not "00A"; an empty prefix counts every command.
int countCommands(const std::vector<std::string> &commands, const std::string &prefix)
{
    int count = 0;
    for (const std::string &command : commands) {
        if (command.compare(0, prefix.size(), prefix) == 0)
            ++count;
    }
    return count;
}

} // namespace tolvane::test
