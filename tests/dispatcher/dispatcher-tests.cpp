// The port's dispatcher and the services of several users: each user's connections reach that
// user's own service and no other (each signing on a token of its own), a user without a service
// gets its connections closed, an accept without a free descriptor rests the listeners, a
// stopped service costs only its own user's connections, the services register again when the
// dispatcher restarts, and a registration of another protocol version is refused and told.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "service-process.h"
#include "softhsm-requests.h"
#include "test-users.h"
#include "velk-dispatch-protocol.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

const TestUser A{"tolvane-a", 61011};
const TestUser B{"tolvane-b", 61012};
const TestUser C{"tolvane-c", 61013};
// The dispatcher's own user, as systemd's dynamic user would be: no passwd entry, no privilege.
const uid_t DISPATCHER_UID = 61019;
// The open-file limit the dispatcher runs with: descriptors in flight count against it, so a
// stopped service that were handed without bound would soon stop every user's hand-over.
const int DISPATCHER_FILE_LIMIT = 64;
const char *const REGISTERED = "Dispatcher registration: registered with the dispatcher";

// A listening socket kept at a high descriptor, away from the numbers a child is given it at.
int keptHigh(int descriptor)
{
    const int high = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 100);
    ::close(descriptor);
    return high;
}

int listenTcp(int family, const char *host)
{
    const int descriptor = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t size;
    if (family == AF_INET) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(SERVICE_PORT);
        ::inet_pton(AF_INET, host, &v4.sin_addr);
        size = sizeof v4;
    } else {
        ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(SERVICE_PORT);
        ::inet_pton(AF_INET6, host, &v6.sin6_addr);
        size = sizeof v6;
    }
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr *>(&storage), size), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(descriptor, 1024), 0);
    return keptHigh(descriptor);
}

sockaddr_un localAddress(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

int listenLocal(const std::string &path)
{
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = localAddress(path);
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ::chmod(path.c_str(), 0666);
    EXPECT_EQ(::listen(descriptor, 128), 0);
    return keptHigh(descriptor);
}

// The dispatcher as its own unprivileged user with the open-file limit above: given the sockets
// as systemd passes them (LISTEN_FDS from descriptor 3 on, LISTEN_PID its own), or, with none,
// the arguments naming listeners of its own. Its records go to the file.
pid_t startDispatcher(const std::vector<int> &sockets, const std::vector<std::string> &arguments,
                      const std::string &records)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, records.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    for (std::size_t i = 0; i < sockets.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, sockets[i], int(3 + i));
    // The shell's process id is the dispatcher's: it and setpriv replace themselves.
    std::string line = "ulimit -n " + std::to_string(DISPATCHER_FILE_LIMIT) + " && ";
    if (!sockets.empty())
        line += "export LISTEN_FDS=" + std::to_string(sockets.size()) + " LISTEN_PID=$$ && ";
    line += "exec setpriv --reuid=" + std::to_string(DISPATCHER_UID) + " --regid=" + std::to_string(DISPATCHER_UID) +
            " --clear-groups " + shellQuote(binaryPath("dispatcher/tolvane-dispatch"));
    for (const std::string &argument : arguments)
        line += " " + shellQuote(argument);
    pid_t pid = -1;
    EXPECT_EQ(spawnProcess(&pid, "/bin/sh", {"-c", line}, {}, actions), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class Dispatched : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(users.file("run").c_str(), 0755);
        sockets = {listenTcp(AF_INET, "127.0.0.1"), listenTcp(AF_INET6, "::1"), listenLocal(registerPath())};
        dispatcher = startDispatcher(sockets, {}, records());
    }
    void TearDown() override
    {
        services.clear();
        stopDispatcher();
        for (int socket : sockets)
            ::close(socket);
    }

    std::string registerPath() const { return users.file("run/register"); }
    std::string records() const { return users.file("dispatcher-records.txt"); }
    std::string dispatcherRecords() const { return readFile(records()).toStdString(); }

    void stopDispatcher()
    {
        if (dispatcher > 0) {
            ::kill(dispatcher, SIGKILL);
            reapChild(dispatcher, PatientMs);
        }
        dispatcher = -1;
    }

    // Connections waiting in the queues of the listeners that `ss` finds with the filter (its
    // column of the receive queue: 1 for TCP, after the state; 2 for local sockets, after their kind).
    static int queued(const std::string &filter, int column)
    {
        std::string output;
        runCommand("ss -Hl " + filter, &output);
        int count = 0;
        for (const QString &line : QString::fromStdString(output).split('\n', Qt::SkipEmptyParts))
            count += line.simplified().section(' ', column, column).toInt();
        return count;
    }

    // The user's service, registered with the dispatcher, with more variables when given.
    ServiceProcess &registeredService(const TestUser &user,
                                      std::vector<std::pair<std::string, std::string>> environment = {})
    {
        environment.emplace_back("TOLVANE_TEST_REGISTER_SOCKET", registerPath());
        services.push_back(users.startService(user, environment));
        ServiceProcess &service = *services.back();
        EXPECT_TRUE(service.waitForLog(REGISTERED, 120000)) << service.standardOutput();
        return service;
    }

    // curl as the user, trusting only the root of the given service (none: no check, as any local
    // program can): the reply's objects, or an empty array when none came (the connection closed,
    // a certificate of another root).
    QJsonArray askAs(const TestUser &user, const ServiceProcess *service, const std::string &host,
                     const QJsonObject &request, int *status = nullptr) const
    {
        const std::string trust = service ? "--cacert " + shellQuote(serviceRootCertificate(*service)) : "-k";
        std::string output;
        const int exit = runCommand(users.commandAs(user, "curl -sS --max-time 60 " + trust + " " +
                                                             shellQuote("https://" + host + ":" +
                                                                        std::to_string(SERVICE_PORT) + "/?callback=cb&parameters=" +
                                                                        parametersOf(request))),
                                    &output);
        if (status)
            *status = exit;
        const std::size_t open = output.find("cb(");
        const std::size_t close = output.rfind(')');
        if (exit != 0 || open == std::string::npos || close == std::string::npos || close < open)
            return QJsonArray();
        return QJsonDocument::fromJson(QByteArray::fromStdString(output.substr(open + 3, close - open - 3))).array();
    }

    TestUsers users{{A, B, C}};
    std::vector<int> sockets;
    pid_t dispatcher = -1;
    std::vector<std::unique_ptr<ServiceProcess>> services;
};

QJsonObject initialize(const std::string &transaction)
{
    return QJsonObject{{"action", "initialize"}, {"transactionUUID", QString::fromStdString(transaction)}};
}

std::string transactionOf(const QJsonArray &reply)
{
    return reply.isEmpty() ? std::string() : reply[0].toObject().value("transactionUUID").toString().toStdString();
}

// The user's own SoftHSM2 token: a copy of the fixture's token of that label in a folder the user
// owns, and a configuration naming only it. The configuration's path, for SOFTHSM2_CONF.
std::string ownToken(const SoftHsmFixture &hsm, const TestUsers &users, const TestUser &user, const std::string &label)
{
    const std::string folder = users.home(user) + "/softhsm";
    EXPECT_EQ(runCommand("mkdir -p " + shellQuote(folder + "/tokens")), 0);
    int copied = 0;
    const QDir tokens(QString::fromStdString(hsm.directory() + "/tokens"));
    for (const QString &token : tokens.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // SoftHSM2 keeps the label, padded, in the token's own object file.
        if (!readFile(tokens.filePath(token + "/token.object").toStdString()).contains(QByteArray::fromStdString(label)))
            continue;
        EXPECT_EQ(runCommand("cp -a " + shellQuote(tokens.filePath(token).toStdString()) + " " +
                             shellQuote(folder + "/tokens/")),
                  0);
        ++copied;
    }
    EXPECT_EQ(copied, 1) << label;
    const std::string configuration = folder + "/softhsm2.conf";
    writeFile(configuration, QByteArray::fromStdString("directories.tokendir = " + folder +
                                                       "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n"
                                                       "slots.removable = false\nslots.mechanisms = ALL\n"
                                                       "library.reset_on_fork = false\n"));
    const std::string id = std::to_string(user.uid);
    EXPECT_EQ(runCommand("chown -R " + id + ":" + id + " " + shellQuote(folder)), 0);
    return configuration;
}

// openssl's check of a detached CMS signature over the data with the certificate alone as the
// anchor of trust: it holds only for a signature made by that certificate's key.
bool verifiesWith(const TempDir &files, const QByteArray &signature, const QByteArray &data,
                  const std::string &certificate, std::string *output)
{
    static int made = 0;
    const std::string name = files.file("signature-" + std::to_string(++made));
    writeFile(name + ".der", signature);
    writeFile(name + ".data", data);
    return runCommand("openssl cms -verify -binary -inform DER -in " + shellQuote(name + ".der") + " -content " +
                          shellQuote(name + ".data") + " -CAfile " + shellQuote(certificate) +
                          " -partial_chain -purpose any -out /dev/null 2>&1",
                      output) == 0;
}

// With the dispatcher up and no service running, no user binds the port in any address form;
// then A and B sign at once, each on a token of its own, through both loopback addresses: each
// one's requests reach that user's own service (each checked with its own user's root only), each
// signature verifies with that user's own certificate and not the other's, and none of one user's
// requests reaches the other's log; C, with no service, gets its connection closed unanswered.
TEST_F(Dispatched, EachUsersConnectionsReachItsOwnServiceAndNoOther)
{
    EXPECT_EQ(users.bindsAs(C), "::1 1 EADDRINUSE\n:: 1 EADDRINUSE\n:: 0 EADDRINUSE\n0.0.0.0 None EADDRINUSE\n"
                                "127.0.0.1 None EADDRINUSE\n");
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    struct Signer {
        const TestUser &user;
        const HsmToken &token;
        const HsmCertificate &certificate;
        const char *transactions;
        ServiceProcess *service = nullptr;
    };
    Signer signerA{A, hsm.firstToken(), hsm.signerCertificate(), "user-a-transaction"};
    Signer signerB{B, hsm.secondToken(), hsm.otherCertificate(), "user-b-transaction"};
    for (Signer *signer : {&signerA, &signerB})
        signer->service = &registeredService(
            signer->user, {{"SOFTHSM2_CONF", ownToken(hsm, users, signer->user, signer->token.label)}});

    TempDir files;
    const auto signMany = [&](const Signer &signer, const Signer &other) {
        const int slot = softHsmSlotOfToken(signer.token.label);
        std::vector<std::string> faults;
        for (int round = 0; round < 5; ++round) {
            for (const char *host : {"127.0.0.1", "[::1]"}) {
                const std::string transaction = std::string(signer.transactions) + "-" + std::to_string(round) + "-" + host;
                const QByteArray data = QByteArray::fromStdString("Belge " + transaction + " \xc3\xa7\n");
                QJsonObject request = softHsmSigningRequest(hsm, slot, "signCAdES_BES", data, "job-S",
                                                            {{"isAttached", false},
                                                             {"pincode", QString::fromStdString(signer.token.userPin)},
                                                             {"certSerialNumber", QString::fromStdString(
                                                                                      signer.certificate.serialDecimal)}});
                request.insert("transactionUUID", QString::fromStdString(transaction));
                const QJsonArray reply = askAs(signer.user, signer.service, host, request);
                const QByteArray signature =
                    QByteArray::fromBase64(reply.isEmpty() ? QByteArray()
                                                           : reply[0].toObject().value("signature").toString().toLatin1());
                std::string own, others;
                if (transactionOf(reply) != transaction || responseCodeOf(reply) != "0" ||
                    !verifiesWith(files, signature, data, signer.certificate.certificatePath, &own) ||
                    verifiesWith(files, signature, data, other.certificate.certificatePath, &others))
                    faults.push_back(transaction + ": " + QJsonDocument(reply).toJson().toStdString() + own + others);
            }
        }
        return faults;
    };
    auto fromB = std::async(std::launch::async, signMany, std::cref(signerB), std::cref(signerA));
    const std::vector<std::string> faultsA = signMany(signerA, signerB);
    const std::vector<std::string> faultsB = fromB.get();
    EXPECT_TRUE(faultsA.empty()) << faultsA.front();
    EXPECT_TRUE(faultsB.empty()) << faultsB.front();

    int status = 0;
    EXPECT_TRUE(askAs(C, nullptr, "127.0.0.1", initialize("user-c"), &status).isEmpty());
    // curl: the TLS handshake met the connection's end (35), or nothing came back at all (52, 56).
    EXPECT_TRUE(status == 35 || status == 52 || status == 56) << status;
    EXPECT_NE(dispatcherRecords().find("closed a connection of user " + std::to_string(C.uid) +
                                       ": no service of that user is registered"),
              std::string::npos)
        << dispatcherRecords();

    // Each service signed its own user's ten requests; the other's never reached it.
    for (const Signer *signer : {&signerA, &signerB}) {
        const std::string log = signer->service->log();
        EXPECT_EQ(countOf(log, "KX Service: Action : signCAdES_BES"), 10u) << log;
        EXPECT_EQ(log.find("refused a connection"), std::string::npos) << log;
        const Signer &other = signer == &signerA ? signerB : signerA;
        EXPECT_EQ(log.find(other.transactions), std::string::npos) << log;
    }
}

// B's service stopped while B's own program opens 500 connections and keeps reopening those
// closed: every one of A's requests meanwhile is answered, since B's service holds at most its
// own few handed connections; the records of B's closed connections stay bounded in rate; B's
// service, continued, serves again.
TEST_F(Dispatched, AStoppedServiceCostsOnlyItsOwnUsersConnections)
{
    ServiceProcess &serviceA = registeredService(A);
    ServiceProcess &serviceB = registeredService(B);
    ASSERT_EQ(::kill(serviceB.pid(), SIGSTOP), 0);

    const int seconds = 20;
    const auto floodFrom = std::chrono::steady_clock::now();
    auto flooding = std::async(std::launch::async, [&] {
        return users.floodScript(B, "--flood 500 --seconds " + std::to_string(seconds + 4));
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const QJsonObject asked =
        users.floodScript(A, "--ask --seconds " + std::to_string(seconds) + " --cafile " +
                                 shellQuote(serviceRootCertificate(serviceA)) + " --patience " +
                                 std::to_string(PatientMs / 1000));
    const QJsonObject flood = flooding.get();
    const auto floodSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodFrom).count();

    const QJsonArray answers = asked.value("answers").toArray();
    EXPECT_GE(answers.size(), seconds) << QJsonDocument(asked).toJson().toStdString();
    for (const QJsonValue &answer : answers)
        EXPECT_EQ(answer.toString().toStdString(), "HTTP/1.1 200 OK");
    EXPECT_GE(flood.value("opened").toInt(), 500) << QJsonDocument(flood).toJson().toStdString();
    const std::string records = dispatcherRecords();
    const std::string closedB = "closed a connection of user " + std::to_string(B.uid);
    EXPECT_NE(records.find(closedB), std::string::npos) << records;
    EXPECT_LE(countOf(records, closedB), std::size_t(2 + floodSeconds / 10)) << records;

    ASSERT_EQ(::kill(serviceB.pid(), SIGCONT), 0);
    // Once it has taken the connections handed to it while it stood still (its own user's, the
    // flood's), B's connections reach it again.
    QJsonArray reply;
    EXPECT_TRUE(waitUntil(
        [&] {
            reply = askAs(B, &serviceB, "127.0.0.1", initialize("user-b-again"));
            return !reply.isEmpty();
        },
        PatientMs))
        << dispatcherRecords();
    EXPECT_EQ(transactionOf(reply), "user-b-again");
    EXPECT_EQ(responseCodeOf(reply), "0");
}

// Every descriptor of the dispatcher's open-file limit in use, while C's connection waits: the
// listeners rest between tries instead of waking the loop at once, again and again. At most each
// listener's try per pause fails, as the dispatcher's own count of failed accepts shows; once a
// descriptor may be had again, C's connection is taken (and closed: C has no service) and A served.
TEST_F(Dispatched, WithNoDescriptorFreeTheListenersRestBetweenTries)
{
    ServiceProcess &serviceA = registeredService(A);
    registeredService(B);
    const std::string pid = std::to_string(dispatcher);
    // As the dispatcher's own user, which may move its soft limit below the hard one.
    const std::string limit = "setpriv --reuid=" + std::to_string(DISPATCHER_UID) + " --regid=" +
                              std::to_string(DISPATCHER_UID) + " --clear-groups prlimit --pid " + pid + " --nofile=";
    const auto from = std::chrono::steady_clock::now();
    // A limit of the lowest descriptor number not in use leaves none free (those above it stay open).
    std::string open;
    ASSERT_EQ(runCommand("ls /proc/" + pid +
                             "/fd | sort -n | awk '$1 != NR - 1 { print NR - 1; gap = 1; exit } END { if (!gap) print NR }'", &open),
              0);
    std::string limited;
    ASSERT_EQ(runCommand(limit + std::to_string(std::stoi(open)) + ":" +
                             std::to_string(DISPATCHER_FILE_LIMIT) + " 2>&1",
                         &limited),
              0)
        << limited;
    int status = 0;
    auto asking =
        std::async(std::launch::async, [&] { return askAs(C, nullptr, "127.0.0.1", initialize("user-c"), &status); });
    // The first failure is recorded, the rest counted and told once the records' interval passed.
    const std::string summary = " more failed accepts not recorded one by one";
    EXPECT_TRUE(waitUntil([&] { return dispatcherRecords().find(summary) != std::string::npos; }, PatientMs))
        << dispatcherRecords();
    const auto pauses = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
                            .count() / 100 + 1;
    const std::string records = dispatcherRecords();
    EXPECT_NE(records.find("cannot accept a connection: Too many open files: the listeners wait until a descriptor "
                           "is freed or 100 ms pass"),
              std::string::npos)
        << records;
    const std::size_t told = records.find(summary);
    const long long heldBack = std::stoll(records.substr(records.rfind(": ", told) + 2));
    EXPECT_LE(heldBack + 1, 3 * pauses) << records;

    ASSERT_EQ(runCommand(limit + std::to_string(DISPATCHER_FILE_LIMIT)), 0);
    EXPECT_TRUE(asking.get().isEmpty());
    EXPECT_TRUE(status == 35 || status == 52 || status == 56) << status;
    EXPECT_NE(dispatcherRecords().find("closed a connection of user " + std::to_string(C.uid)), std::string::npos)
        << dispatcherRecords();
    EXPECT_EQ(transactionOf(askAs(A, &serviceA, "127.0.0.1", initialize("user-a-after"))), "user-a-after");
}

// The dispatcher killed and started again on the same sockets: both services register again
// and serve; the connections made while none ran waited in the sockets' queues.
TEST_F(Dispatched, TheServicesRegisterAgainWhenTheDispatcherRestarts)
{
    ServiceProcess &serviceA = registeredService(A);
    ServiceProcess &serviceB = registeredService(B);
    stopDispatcher();
    EXPECT_TRUE(serviceA.waitForLog("the dispatcher ended this service's registration: registering again"));
    EXPECT_TRUE(serviceB.waitForLog("the dispatcher ended this service's registration: registering again"));
    // Both services' new registrations and a connection of A wait in the kept sockets' queues.
    EXPECT_TRUE(waitUntil([&] { return queued("-x src " + registerPath(), 2) == 2; }, PatientMs));
    auto waiting = std::async(std::launch::async,
                              [&] { return askAs(A, &serviceA, "127.0.0.1", initialize("user-a-queued")); });
    EXPECT_TRUE(waitUntil([] { return queued("-t sport = :16357", 1) == 1; }, PatientMs));
    dispatcher = startDispatcher(sockets, {}, records());

    for (ServiceProcess *service : {&serviceA, &serviceB})
        EXPECT_TRUE(service->waitForLog(REGISTERED, PatientMs, 2)) << service->log();
    EXPECT_EQ(transactionOf(waiting.get()), "user-a-queued");
    for (const auto &[user, service] : {std::pair{A, &serviceA}, std::pair{B, &serviceB}}) {
        const std::string transaction = std::string(user.name) + "-after";
        EXPECT_EQ(transactionOf(askAs(user, service, "[::1]", initialize(transaction))), transaction);
    }
    EXPECT_TRUE(serviceA.running());
    EXPECT_TRUE(serviceB.running());
}

// What a registration says decides its answer, and the user comes from the socket alone: another
// version is refused (and told the dispatcher's), root is refused, a second registration of a
// user is refused while the first stays. Each refusal is recorded.
TEST_F(Dispatched, RegistrationsAreAnsweredByVersionAndUser)
{
    ServiceProcess &serviceA = registeredService(A);
    const std::string client = "/usr/bin/python3 -c " +
                               shellQuote("import socket, sys\n"
                                          "s = socket.socket(socket.AF_UNIX)\n"
                                          "s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b'\\n')\n"
                                          "try:\n"
                                          "    print(s.makefile().readline().strip())\n"
                                          "except ConnectionResetError:\n"
                                          "    print()\n") +
                               " " + shellQuote(registerPath()) + " ";
    const std::string current = "tolvane-register " + std::to_string(velk::dispatch::PROTOCOL_VERSION);
    const std::string next = "tolvane-register " + std::to_string(velk::dispatch::PROTOCOL_VERSION + 1);
    const struct {
        const char *what;
        std::string command;
        std::string answer;
        std::string record;
    } cases[] = {
        {"another version", users.commandAs(B, client + shellQuote(next)),
         "refused version " + std::to_string(velk::dispatch::PROTOCOL_VERSION),
         "refused a registration of user " + std::to_string(B.uid) + ": protocol version \"" +
             std::to_string(velk::dispatch::PROTOCOL_VERSION + 1) + "\""},
        {"root", client + shellQuote(current), "refused root", "refused a registration of user 0"},
        {"a second of one user", users.commandAs(A, client + shellQuote(current)), "refused registered",
         "refused a second registration of user " + std::to_string(A.uid) + ": the first stays"},
        // Longer than any line of the protocol: closed unanswered, the hello not kept.
        {"an endless hello", users.commandAs(B, client + shellQuote(std::string(4096, 'x'))), "", ""},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.what);
        std::string output;
        EXPECT_EQ(runCommand(each.command, &output), 0) << output;
        EXPECT_EQ(output, each.answer + "\n");
        if (!each.record.empty()) {
            EXPECT_TRUE(waitUntil([&] { return dispatcherRecords().find(each.record) != std::string::npos; },
                                  PatientMs))
                << dispatcherRecords();
        }
    }
    // The first registration stayed: A's connections still reach A's service.
    EXPECT_EQ(transactionOf(askAs(A, &serviceA, "127.0.0.1", initialize("user-a-still"))), "user-a-still");
}

// A service refused for its version ends with its status and says why; one whose registration
// socket has no listener binds the port itself, as without a dispatcher.
TEST_F(Dispatched, AServiceRefusedForItsVersionSaysSoAndEnds)
{
    stopDispatcher();
    const std::string newer = users.file("run/newer");
    const int listener = listenLocal(newer);
    auto answering = std::async(std::launch::async, [listener] {
        const int registration = ::accept(listener, nullptr, nullptr);
        char hello[64] = {};
        const ssize_t size = ::recv(registration, hello, sizeof hello - 1, 0);
        const std::string answer =
            "refused version " + std::to_string(velk::dispatch::PROTOCOL_VERSION + 1) + "\n";
        (void)::send(registration, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(registration);
        return std::string(hello, size > 0 ? std::size_t(size) : 0);
    });
    const auto refused = users.startService(A, {{"TOLVANE_TEST_REGISTER_SOCKET", newer}});
    const int status = refused->waitForEnd(120000);
    EXPECT_EQ(answering.get(), "tolvane-register " + std::to_string(velk::dispatch::PROTOCOL_VERSION) + "\n");
    ASSERT_TRUE(WIFEXITED(status)) << refused->standardOutput();
    EXPECT_EQ(WEXITSTATUS(status), velk::localservice::SERVICE_EXIT_DISPATCHER_REFUSED);
    EXPECT_NE(refused->log().find("a newer Tolvane is installed: restart"), std::string::npos) << refused->log();
    ::close(listener);

    // The socket file stays, nothing listens on it, and the port is free.
    for (int socket : sockets)
        ::close(socket);
    sockets.clear();
    const auto alone = users.startService(A, {{"TOLVANE_TEST_REGISTER_SOCKET", newer}});
    EXPECT_TRUE(alone->waitUntilServing(120000)) << alone->standardOutput();
    EXPECT_NE(alone->log().find("nothing listens on " + newer + ": this service binds the port itself"),
              std::string::npos);
}

} // namespace
