#pragma once

// The channel between the service and a module's host process: one request frame, one reply
// frame, each a 4-byte big-endian length and that many bytes. Either side reads the other as it
// would any outside input: a length above LONGEST_FRAME ends the channel before any allocation,
// and every field is read with a bound.

#include <chrono>
#include <cstdint>
#include <string>

#include <QByteArray>

namespace velk::kxsigner::modulehost {

// A certificate list of a full token stays far below.
constexpr std::uint32_t LONGEST_FRAME = 4 * 1024 * 1024;

// The frames' protocol. Each side's first frame is a hello naming it (Operation::Hello, then
// the version as a number); a side that meets another version, or no hello, ends the channel
// with a record naming both. A running service may meet a newer host program after an upgrade.
constexpr std::uint64_t PROTOCOL_VERSION = 2;
// The longest either side waits for the other's hello.
constexpr std::chrono::seconds HELLO_BOUND{10};

enum class Operation : std::uint8_t {
    Initialize = 1,          // load and C_Initialize once; later calls report the first success
    ListSlots = 2,           // the token-present slots
    ListCertificates = 3,    // the certificates of one slot
    OpenSigning = 4,         // a signing cycle's session on a slot
    SigningCertificate = 5,  // that cycle's certificate by serial number
    SignDigest = 6,          // that cycle's signature (the PIN crosses here)
    Hello = 7,               // the first frame each way: the sender's PROTOCOL_VERSION
};

// How the host's call ended, first in every reply.
enum class Outcome : std::uint8_t {
    Returned = 0,       // the value is the call's result
    ThrewInt = 1,       // the value is a response code thrown as an int
    ThrewUnsigned = 2,  // the value is a PKCS#11 code thrown as an unsigned long
};

// Builds one frame's bytes. The bytes are cleared when it goes: a PIN may be among them.
class FrameWriter {
public:
    ~FrameWriter();
    FrameWriter &byte(std::uint8_t value);
    FrameWriter &number(std::uint64_t value);
    FrameWriter &bytes(const QByteArray &value);
    FrameWriter &text(const std::string &value);
    const QByteArray &frame() const { return frame_; }

private:
    FrameWriter &bytes(const char *data, std::size_t size);
    void reserveFor(std::size_t more);
    QByteArray frame_;
};

// Reads one frame's fields in order; a field past the end or longer than its bound fails and
// every later read fails too.
class FrameReader {
public:
    explicit FrameReader(const QByteArray &frame) : frame_(frame) {}
    bool byte(std::uint8_t *value);
    bool number(std::uint64_t *value);
    bool bytes(QByteArray *value, int longest);
    bool text(std::string *value, int longest);
    bool ok() const { return ok_; }

private:
    bool take(int size, const char **at);
    const QByteArray &frame_;
    int at_ = 0;
    bool ok_ = true;
};

enum class ReadResult { Frame, Closed, TimedOut, Malformed };

// Writes the frame whole (no SIGPIPE: a closed peer is a false return).
bool writeFrame(int fd, const QByteArray &frame);

// Reads one frame into *frame; waits at most timeoutMs, for ever when it is negative.
ReadResult readFrame(int fd, QByteArray *frame, int timeoutMs);
// The same, and Closed as soon as the process of endedFd (its pidfd) has ended with nothing left
// to read: a helper the process started may hold the channel's other end open.
ReadResult readFrame(int fd, QByteArray *frame, int timeoutMs, int endedFd);

// The hello frame of this side, and the version a received frame's hello names (false when the
// frame is no hello).
QByteArray helloFrame();
bool helloVersion(const QByteArray &frame, std::uint64_t *version);

// Clears a buffer that held a secret.
void clearBytes(QByteArray *bytes);

} // namespace velk::kxsigner::modulehost
