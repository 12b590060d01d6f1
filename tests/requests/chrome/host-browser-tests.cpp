// A real browser talks to the host: headless Chromium with the test extension of
// tests/requests/chrome/extension, the host registered for it through a native-messaging manifest in a
// private profile. The extension asks for "initialize" and a certificate listing on a SoftHSM2
// token over one port and posts the replies to a receiver of this test.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "host-process.h"
#include "softhsm-fixture.h"
#include "xades-test-support.h"

extern char **environ;

using namespace tolvane::test;

namespace {

const char *const CHROMIUM = "/usr/bin/chromium";
const char *const HOST_NAME = "com.tolvane.bes";
// The whole record with its newline, as the test searches the log for it: first to wait until the
// host has seen its input end, then as an expectation.
const char *const CLOSE_RECORD = "TolvaneBEs : Close bit is received. Closing the application\n";

// The log lies below the HOME that Browser hands down. A file that is not there yet reads as
// empty, so the test can poll this while the host is still starting.
std::string hostLog(const std::string &home)
{
    QFile file(QString::fromStdString(home + "/Library/Logs/Tolvane/tolvane-bes.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Accepts HTTP requests on 127.0.0.1 until one POST arrives and hands back its body.
class ReportReceiver {
public:
    // Binds to port 0, as the address starts zeroed, so the kernel picks a free port and parallel
    // runs don't collide. getsockname then overwrites the address with the real one, which is
    // where port_ comes from.
    ReportReceiver()
    {
        // Close-on-exec keeps the browser, spawned later from this process, from inheriting the
        // listening socket.
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(socket_, 4) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    ~ReportReceiver() { ::close(socket_); }

    int port() const { return port_; }

    // Waits in slices of 200 ms and takes one connection at a time. A connection without a
    // complete POST gives no body and the loop goes on to the next. The deadline is checked
    // between connections, so one that stalls can overrun it by the waits inside serve.
    std::optional<std::string> receive(int timeoutMilliseconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{socket_, POLLIN, 0};
            if (::poll(&entry, 1, 200) <= 0)
                continue;
            const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::optional<std::string> body = serve(connection);
            ::close(connection);
            if (body)
                return body;
        }
        return std::nullopt;
    }

private:
    // Reads one request to its end, answers it, and returns the body if it was a POST. Nothing is
    // returned for another method, a peer that closes early, or a silence of ten seconds.
    static std::optional<std::string> serve(int connection)
    {
        std::string request;
        char buffer[65536];
        std::size_t headerEnd = std::string::npos;
        std::size_t wanted = 0;
        for (;;) {
            pollfd entry{connection, POLLIN, 0};
            if (::poll(&entry, 1, 10000) <= 0)
                return std::nullopt;
            const ssize_t count = ::read(connection, buffer, sizeof buffer);
            if (count <= 0)
                return std::nullopt;
            request.append(buffer, static_cast<std::size_t>(count));
            // The end of the headers is searched for in the whole text so far, as the blank line
            // may be split over two reads. Once found, it is not looked for again.
            if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
                // Header names are case-insensitive, so the search runs on a lowered copy and the
                // body stays as it was sent.
                std::string lower = request.substr(0, headerEnd);
                for (char &c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t field = lower.find("content-length:");
                // 15 is the length of "content-length:". stoul skips the space and stops at the
                // line's end, so "content-length: 42" gives 42. Without the field the body counts
                // as empty.
                wanted = field == std::string::npos ? 0 : std::stoul(lower.substr(field + 15));
            }
            // The 4 is the blank line's "\r\n\r\n". With headerEnd at 100 and 42 bytes wanted, the
            // request is complete at 146 bytes.
            if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + wanted)
                break;
        }
        const bool post = request.rfind("POST ", 0) == 0;
        // A browser may send a CORS preflight (OPTIONS) before its POST. The 204 allows the POST
        // from any origin, and receive then waits for the POST itself.
        const std::string answer = post ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                                        : "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
                                          "Access-Control-Allow-Methods: POST\r\nConnection: close\r\n\r\n";
        (void)!::write(connection, answer.data(), answer.size());
        if (!post)
            return std::nullopt;
        return request.substr(headerEnd + 4, wanted);
    }

    int socket_ = -1;
    int port_ = 0;
};

// Chromium in a process group of its own, ended with everything it started.
class Browser {
public:
    // Builds the argument and environment lists, then spawns the browser. HOME is replaced so that
    // what the browser starts, the host included, inherits the test's own home.
    Browser(const std::vector<std::string> &arguments, const std::string &home, const std::string &logFile)
    {
        std::vector<std::string> environment;
        for (char **entry = environ; *entry; ++entry) {
            if (std::strncmp(*entry, "HOME=", 5) != 0)
                environment.emplace_back(*entry);
        }
        environment.push_back("HOME=" + home);
        std::vector<std::string> words{CHROMIUM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        // These hold pointers into the strings of words and environment, so neither vector may
        // change from here until the spawn. Both lists end with a null pointer, as posix_spawn
        // requires.
        std::vector<char *> argv, envp;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        for (std::string &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added: descriptor 1 must already be the log when
        // it is copied to 2.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child leader of a new group whose id is its own pid, which is what
        // lets stop signal the group through -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned = ::posix_spawn(&pid_, CHROMIUM, &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0)
            throw std::runtime_error(std::string("cannot start chromium: ") + std::strerror(spawned));
    }

    ~Browser() { stop(); }

    // Asks the group to end, waits up to 200 times 50 ms, ten seconds, for the leader, then kills
    // what is left of the group. Setting pid_ to -1 makes a second call, such as the destructor's,
    // do nothing.
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, WNOHANG);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The id Chromium gives the unpacked extension in the folder, worked out as the README tells a
// newcomer: its shell line, run with EXTENSION naming the folder. Empty when the README has none.
std::string unpackedExtensionId(const std::string &folder)
{
    const std::string readme = readFile(sourcePath("README.md")).toStdString();
    // Matches a fenced sh block and captures its text. The text may hold no backtick, so a match
    // cannot run on into a later block.
    const std::regex block("```sh\n([^`]*)```");
    for (auto at = std::sregex_iterator(readme.begin(), readme.end(), block); at != std::sregex_iterator(); ++at) {
        const std::string commands = (*at)[1].str();
        // The README may have other shell blocks; the one wanted both hashes and uses the
        // EXTENSION variable.
        if (commands.find("sha256sum") == std::string::npos || commands.find("$EXTENSION") == std::string::npos)
            continue;
        std::string id;
        // The folder is passed through the environment and the block runs unedited, so a README
        // command that stops working fails the test. A failed command gives an empty id, which the
        // caller's pattern rejects.
        if (runCommand("EXTENSION=" + shellQuote(folder) + " bash -c " + shellQuote(commands), &id) != 0)
            return std::string();
        // The command's trailing newline has to go, as the id is matched whole and then put into
        // an origin.
        return QString::fromStdString(id).trimmed().toStdString();
    }
    return std::string();
}

} // namespace

// Setup has a fixed order: the token gives the slot and the receiver its port, both go into
// settings.js, and the extension's folder gives the id that the host's manifest must allow. Only
// then can the browser start.
TEST(HostInBrowser, ExtensionGetsInitializeAndCertificateListingFromTheHost)
{
    if (::access(CHROMIUM, X_OK) != 0)
        TOOL_MISSING(CHROMIUM);

    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    const int slot = softHsmSlotOfToken(hsm.firstToken().label);
    ASSERT_GE(slot, 0);

    TempDir dir;
    const std::string extension = dir.file("extension");
    const std::string profile = dir.file("profile");
    const std::string home = dir.file("home");
    for (const std::string &folder : {extension, profile + "/NativeMessagingHosts", home})
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    for (const char *file : {"manifest.json", "background.js"})
        writeFile(extension + "/" + file, readFile(sourcePath(std::string("tests/requests/chrome/extension/") + file)));

    // Listens before the browser exists, so an early report waits in the backlog instead of being
    // refused.
    ReportReceiver receiver;
    const QJsonObject listing{{"library", "softhsm2"}, {"slotId", QString::number(slot)}};
    // Written here rather than copied with the other two files, as the port and slot are known
    // only at run time.
    writeFile(extension + "/settings.js",
              "const HOST_NAME = '" + QByteArray(HOST_NAME) + "';\nconst REPORT_URL = 'http://127.0.0.1:" +
                  QByteArray::number(receiver.port()) + "/report';\nconst LISTING = " +
                  QJsonDocument(listing).toJson(QJsonDocument::Compact) + ";\n");
    const std::string extensionId = unpackedExtensionId(extension);
    // Chromium writes an id as 32 letters from a to p, one for each hexadecimal digit of a hash. A
    // wrong id would otherwise show up only as a refused connection to the host.
    ASSERT_TRUE(std::regex_match(extensionId, std::regex("[a-p]{32}")))
        << "no extension id from the README's command: '" << extensionId << "'";
    // Chromium connects an extension to the host only if its origin is listed here, with the
    // closing slash.
    const QJsonObject manifest{
        {"name", HOST_NAME},
        {"description", "Tolvane native-messaging host"},
        {"path", QString::fromStdString(HostProcess::defaultProgram())},
        {"type", "stdio"},
        {"allowed_origins", QJsonArray{QString::fromStdString("chrome-extension://" + extensionId + "/")}}};
    // Chromium finds a host by its file name, so this must be the manifest's name followed by
    // ".json".
    writeFile(profile + "/NativeMessagingHosts/" + HOST_NAME + ".json", QJsonDocument(manifest).toJson());

    // Declared outside the block so that it outlives the browser, which is ended at the closing
    // brace before the results are judged.
    std::optional<std::string> report;
    {
        // Some Chromium builds ignore --load-extension by default; the --disable-features switch
        // keeps it working. The private user-data-dir is also where the host's manifest is looked
        // up.
        Browser browser({"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                         "--disable-features=DisableLoadExtensionCommandLineSwitch", "--user-data-dir=" + profile,
                         "--load-extension=" + extension, "--disable-extensions-except=" + extension, "about:blank"},
                        home, dir.file("chromium.log"));
        // Two minutes cover the browser's start, the host's start and both requests.
        report = receiver.receive(120000);
        // The extension disconnects after its last reply: the host sees its input end.
        for (int i = 0; i < 200 && hostLog(home).find(CLOSE_RECORD) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(report) << "no report from the extension; chromium said:\n"
                        << readFile(dir.file("chromium.log")).right(4000).toStdString();

    // A body that is not JSON gives an empty object: it passes the check for an error, then fails
    // on the number of replies, with the body printed.
    const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(*report)).object();
    ASSERT_FALSE(result.contains("error")) << *report;
    const QJsonArray replies = result.value("replies").toArray();
    // One entry for each request, in the order asked. Each entry is itself an array of the
    // messages received for it.
    ASSERT_EQ(replies.size(), 2) << *report;

    const QJsonObject initialized = replies[0].toArray().at(0).toObject();
    EXPECT_EQ(initialized.value("responseCode").toString(), "0");
    EXPECT_EQ(initialized.value("transactionUUID").toString(), "browser-initialize");
    EXPECT_EQ(initialized.value("nonce").toString().size(), 141);
    EXPECT_FALSE(initialized.value("nonce2").toString().isEmpty());

    const QJsonArray certificates = replies[1].toArray();
    // One message for each certificate, and the expired one is expected too: the listing does not
    // filter by validity.
    ASSERT_EQ(certificates.size(), 2) << *report;
    QStringList listed;
    for (const QJsonValue &item : certificates) {
        EXPECT_EQ(item.toObject().value("responseCode").toString(), "0");
        EXPECT_EQ(item.toObject().value("transactionUUID").toString(), "browser-listSignerCertificatesAsJSON");
        listed << item.toObject().value("certificateHex").toString();
    }
    // toHex gives lower-case digits, so the host's hex must be lower case as well. The order of
    // the two certificates is left open.
    EXPECT_TRUE(listed.contains(QString::fromLatin1(hsm.signerCertificate().der.toHex())));
    EXPECT_TRUE(listed.contains(QString::fromLatin1(hsm.expiredCertificate().der.toHex())));

    // Read once the browser has been stopped. The wait above gives up quietly after its 200 tries,
    // so a host that did not log the close is caught by the last expectation.
    const std::string log = hostLog(home);
    EXPECT_NE(log.find("TolvaneBEs : Action : initialize\n"), std::string::npos) << log;
    EXPECT_NE(log.find("TolvaneBEs : Action : listSignerCertificatesAsJSON\n"), std::string::npos) << log;
    EXPECT_NE(log.find(CLOSE_RECORD), std::string::npos) << log;
}
