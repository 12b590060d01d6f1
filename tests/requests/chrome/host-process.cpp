/*
 * Runs a child program with its standard input and output on pipes, so a test can talk to it and
 * look into its state. Bytes leave through send(), while incoming ones gather in received_, from
 * which readReply() cuts whole frames and wait() hands out what is left. In input_, output_, pid_
 * and status_ the value -1 means closed, not started or not yet collected, and the cleanup relies
 * on that. Several inspection methods read the child's /proc entries, so they need Linux and a
 * child not yet reaped.
 */
#include "host-process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonParseError>

namespace tolvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as "wait for ever".
int remainingMilliseconds(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Reads to the end instead of asking for the size first, since files under /proc report a size of
// zero. A file that cannot be opened gives an empty string.
std::string readWhole(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

} // namespace

std::string lengthHeader(std::uint32_t length)
{
    // Lowest byte first whatever the machine's own order: 300 (0x12C) becomes 2C 01 00 00.
    std::string header(4, '\0');
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return header;
}

std::string frame(const std::string &text)
{
    return lengthHeader(static_cast<std::uint32_t>(text.size())) + text;
}

std::string taskMessage(const std::string &innerText)
{
    // Base64 contains no quote or backslash, so the result can be pasted into the JSON without
    // escaping. The inner text is not checked, so it need not be valid JSON.
    const QByteArray task = QByteArray::fromStdString(innerText).toBase64();
    return "{\"task\":\"" + task.toStdString() + "\"}";
}

std::string taskMessage(const QJsonObject &request)
{
    return taskMessage(QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString());
}

QJsonArray parseReply(const std::string &reply)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply), &error);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << "reply is no JSON: " << reply.substr(0, 300);
    EXPECT_TRUE(document.isArray()) << reply.substr(0, 300);
    return document.array();
}

::testing::AssertionResult isErrorReply(const std::string &reply, const std::string &code, const std::string &job,
                                        const std::string &transaction)
{
    // The reply is compared as text, so spacing and key order count too.
    const std::string head = "[{\"responseCode\": \"" + code + "\",\"nonce\": \"";
    std::string tail = "\"";
    if (!job.empty())
        tail += ",\"jobUUID\": \"" + job + "\"";
    tail += ",\"transactionUUID\": \"" + transaction + "\"}]";
    constexpr std::size_t nonceLength = 141;
    // The size test must come first: with a shorter reply, the subtraction that locates the tail
    // would wrap around.
    bool shaped = reply.size() == head.size() + nonceLength + tail.size() && reply.compare(0, head.size(), head) == 0 &&
                  reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0;
    if (shaped) {
        const std::string nonce = reply.substr(head.size(), nonceLength);
        shaped = nonce[0] >= '2' && nonce[0] <= '9' &&
                 std::all_of(nonce.begin(), nonce.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    }
    if (shaped)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not the error reply " << code << "/" << job << "/"
                                         << transaction.substr(0, 40) << ": " << reply.substr(0, 400);
}

HostProcess::HostProcess() : HostProcess(Options{}) {}

HostProcess::HostProcess(const Options &options)
{
    start(options);
}

HostProcess::~HostProcess()
{
    if (input_ >= 0)
        ::close(input_);
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled. Waiting after the kill also ensures that the error file is
    // complete before it is read below.
    if (pid_ > 0 && status_ == -1) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0)
        ::close(output_);
    // In the sanitizer build the host reports its faults on standard error.
    const std::string errors = standardError();
    for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
}

std::string HostProcess::defaultProgram()
{
    return TOLVANE_HOST_PROGRAM;
}

void HostProcess::start(const Options &options)
{
    // A host that has ended must fail the test, not kill it.
    std::signal(SIGPIPE, SIG_IGN);

    int toHost[2];
    int fromHost[2];
    // Close-on-exec keeps our pipe ends out of the child. If it inherited the write end of its own
    // input, it would never see that input end. The dup2 copies on 0 and 1 do not carry the flag
    // and stay open.
    if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    ::fcntl(toHost[1], F_SETFL, ::fcntl(toHost[1], F_GETFL) | O_NONBLOCK);

    std::vector<std::pair<std::string, std::string>> overrides = options.environment;
    overrides.emplace_back("HOME", home_.path());
    const std::string program = options.program.empty() ? defaultProgram() : options.program;

    const std::string errorPath = home_.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toHost[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromHost[1], 1);
    // A file needs no reader, so the host cannot block on a full error pipe.
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = spawnProcess(&pid_, program, options.arguments, overrides, actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toHost[0]);
    ::close(fromHost[1]);
    input_ = toHost[1];
    output_ = fromHost[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
}

// Does one poll and at most one read. Timeout, end of output and error all give false. With
// output_ at -1, poll() ignores the entry and the full timeout passes.
bool HostProcess::fillOutput(int timeoutMilliseconds)
{
    pollfd entry{output_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMilliseconds) <= 0)
        return false;
    char buffer[65536];
    const ssize_t count = ::read(output_, buffer, sizeof buffer);
    if (count <= 0)
        return false;
    received_.append(buffer, static_cast<std::size_t>(count));
    return true;
}

void HostProcess::send(const std::string &bytes)
{
    ASSERT_GE(input_, 0) << "the host's input is closed";
    std::size_t written = 0;
    while (written < bytes.size()) {
        // Keep reading replies while writing, so that neither side blocks on a full pipe.
        pollfd entries[2] = {{input_, POLLOUT, 0}, {output_, POLLIN, 0}};
        // The limit applies to each wait, not to the whole message, so a slow host that keeps
        // making progress does not fail.
        ASSERT_GT(::poll(entries, 2, 60000), 0) << "the host stopped reading";
        if (entries[1].revents & POLLIN)
            fillOutput(0);
        if (entries[0].revents & (POLLERR | POLLHUP)) {
            ADD_FAILURE() << "the host closed its input after " << written << " bytes";
            return;
        }
        if (entries[0].revents & POLLOUT) {
            // The descriptor is non-blocking, so a message larger than the free space is written
            // in part and the loop goes on from there. On EAGAIN or EINTR nothing was written and
            // the same bytes are tried again.
            const ssize_t count = ::write(input_, bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno != EAGAIN && errno != EINTR) {
                ADD_FAILURE() << "write to the host failed: " << std::strerror(errno);
                return;
            }
            if (count > 0)
                written += static_cast<std::size_t>(count);
        }
    }
}

// Looks at the buffer before reading, as one read may bring several frames. An incomplete frame
// stays in received_ for the next call.
std::optional<std::string> HostProcess::readReply(int timeoutMilliseconds)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        if (received_.size() >= 4) {
            // Rebuilds the length from the highest byte down: 2C 01 00 00 gives 300, so 304 bytes
            // must be buffered. A length of zero yields an empty string, which differs from
            // nullopt.
            std::uint32_t length = 0;
            for (int i = 3; i >= 0; --i)
                length = (length << 8) | static_cast<unsigned char>(received_[i]);
            if (received_.size() >= 4 + static_cast<std::size_t>(length)) {
                std::string text = received_.substr(4, length);
                received_.erase(0, 4 + static_cast<std::size_t>(length));
                return text;
            }
        }
        if (!fillOutput(remainingMilliseconds(deadline)))
            return std::nullopt;
    }
}

QJsonArray HostProcess::ask(const QJsonObject &request)
{
    // Replies are matched by order alone, so an earlier reply left unread would be returned here
    // instead.
    sendMessage(taskMessage(request));
    const std::optional<std::string> reply = readReply();
    if (!reply) {
        ADD_FAILURE() << "no reply";
        return {};
    }
    return parseReply(*reply);
}

int HostProcess::finish(std::string *output, int timeoutMilliseconds)
{
    if (input_ >= 0) {
        ::close(input_);
        // Marks the end as closed, so that neither a second finish() nor the destructor closes a
        // descriptor number that may be in use again.
        input_ = -1;
    }
    return wait(output, timeoutMilliseconds);
}

void HostProcess::closeOutput()
{
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
}

int HostProcess::wait(std::string *output, int timeoutMilliseconds)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    // Drains the output before reaping, since a host blocked on a full pipe would never exit.
    // Draining and reaping share one deadline.
    while (output_ >= 0 && remainingMilliseconds(deadline) > 0 && fillOutput(remainingMilliseconds(deadline))) {
    }
    // These are raw bytes: frames not yet taken by readReply() still carry their length headers.
    if (output)
        output->append(received_);
    received_.clear();
    // A child can be reaped only once, so later calls return the stored status.
    if (status_ == -1) {
        bool killed = false;
        status_ = reapChild(pid_, remainingMilliseconds(deadline), &killed);
        if (killed)
            ADD_FAILURE() << "the host did not end in time";
    }
    return status_;
}

int HostProcess::pendingInput() const
{
    int count = 0;
    // On Linux this request also works on the write end of a pipe and counts the bytes not yet
    // read.
    if (input_ < 0 || ::ioctl(input_, FIONREAD, &count) != 0)
        return 0;
    return count;
}

void HostProcess::waitUntilIdle(int timeoutMilliseconds) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    // A single sample could catch a brief sleep in the middle of work, so three in a row are
    // required, 20 ms apart; a miss starts the count again.
    int sleepingInARow = 0;
    while (sleepingInARow < 3 && remainingMilliseconds(deadline) > 0) {
        const std::string stat = readWhole("/proc/" + std::to_string(pid_) + "/stat");
        // The program name stands in parentheses and may itself hold spaces or ")", so the last
        // one is sought. In "812 (my app) S 1" it is at index 11 and the state at 13. An
        // unreadable file gives '?', which never counts as idle.
        const std::size_t close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        sleepingInARow = pendingInput() == 0 && state == 'S' ? sleepingInARow + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sleepingInARow, 3) << "the host did not settle";
}

int HostProcess::openDescriptors() const
{
    const std::string path = "/proc/" + std::to_string(pid_) + "/fd";
    DIR *directory = ::opendir(path.c_str());
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(directory)) {
        // Skips "." and ".."; the other entries are descriptor numbers.
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    return count;
}

std::string HostProcess::descriptorTarget(int descriptor) const
{
    const std::string path = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(descriptor);
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    // readlink() adds no terminating null, so the string is built from the returned length.
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

long long HostProcess::statusBytes(const std::string &key) const
{
    std::istringstream status(readWhole("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The colon keeps a key from matching a longer name. For "VmHWM:  5120 kB", stoll skips
        // the blanks, stops at the unit and gives 5120, hence 5242880 bytes.
        if (line.rfind(key + ":", 0) == 0)
            return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
    return -1;
}

std::string HostProcess::logPath() const
{
    return home_.file("Library/Logs/Tolvane/tolvane-bes.log");
}

std::string HostProcess::log() const
{
    return readWhole(logPath());
}

std::string HostProcess::standardError() const
{
    return readWhole(home_.file("stderr.txt"));
}

} // namespace tolvane::test
