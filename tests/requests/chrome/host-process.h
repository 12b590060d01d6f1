#pragma once

// Drives a native-messaging host program through its pipes, as a browser does: frames
// requests, reads framed replies, ends its input and collects its exit status. Each host
// gets a private home folder (its log lands there) and its standard error in a file.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "test-support.h"

namespace tolvane::test {

// Four-byte little-endian length, then the text.
std::string frame(const std::string &text);
std::string lengthHeader(std::uint32_t length);

// The outer message of a command request: {"task":"<Base64 of the request's compact JSON>"}.
std::string taskMessage(const QJsonObject &request);
std::string taskMessage(const std::string &innerText);

// The reply text parsed as a JSON array; an empty array (and a test failure) when it is none.
QJsonArray parseReply(const std::string &reply);

// The host's own error reply, byte for byte but its fresh nonce: code, nonce, job (only when
// not empty), transaction.
::testing::AssertionResult isErrorReply(const std::string &reply, const std::string &code, const std::string &job,
                                        const std::string &transaction);

class HostProcess {
public:
    struct Options {
        std::string program;                 // the built host when empty
        std::vector<std::string> arguments;  // after the program name
        std::vector<std::pair<std::string, std::string>> environment; // set on top of ours
    };

    HostProcess();
    explicit HostProcess(const Options &options);
    ~HostProcess(); // kills a host still running
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    static std::string defaultProgram();

    void send(const std::string &bytes);
    void sendMessage(const std::string &text) { send(frame(text)); }

    // The text of the next framed reply; nullopt when the output ends or nothing whole
    // arrives within the time.
    std::optional<std::string> readReply(int timeoutMilliseconds = 60000);
    // Sends the request in a task message and returns the parsed reply array.
    QJsonArray ask(const QJsonObject &request);

    // Ends the host's input, waits for it to end and returns its wait status; whatever it
    // still wrote to its output is appended to *output.
    int finish(std::string *output = nullptr, int timeoutMilliseconds = 60000);
    // Stops reading the host's output, as a browser that has gone away.
    void closeOutput();
    // Waits for the end without touching the input.
    int wait(std::string *output = nullptr, int timeoutMilliseconds = 60000);

    pid_t pid() const { return pid_; }
    // Bytes still in the request pipe, not yet read by the host.
    int pendingInput() const;
    // Waits until the host has read everything sent and sits blocked.
    void waitUntilIdle(int timeoutMilliseconds = 30000) const;
    // Entries of /proc/<pid>/fd.
    int openDescriptors() const;
    // Where descriptor n of the host points (readlink of /proc/<pid>/fd/n).
    std::string descriptorTarget(int descriptor) const;
    // A "kB" value of /proc/<pid>/status (VmSize, VmHWM, ...), in bytes.
    long long statusBytes(const std::string &key) const;

    const std::string &home() const { return home_.path(); }
    std::string logPath() const;
    std::string log() const;            // empty while the log file does not exist
    std::string standardError() const;

private:
    void start(const Options &options);
    bool fillOutput(int timeoutMilliseconds);

    TempDir home_;
    pid_t pid_ = -1;
    int input_ = -1;  // our end of the host's standard input
    int output_ = -1; // our end of the host's standard output
    std::string received_;
    int status_ = -1;
};

} // namespace tolvane::test
