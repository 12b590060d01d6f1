// The built service started with a private home: its local TLS material and trust on the first
// start and their reuse on the next, trust installed again until it once succeeded, a key made in
// memory when the material cannot be prepared, a busy port that ends the service, the crash record and the settings
// store that keeps no private key.

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <chrono>
#include <thread>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLockFile>
#include <QRegularExpression>

#include "service-process.h"

using namespace tolvane::test;

namespace {

const char *const ALL_FLAGS_SET = "macOS trust repair decision. shouldRepairTrust=1 rootCreatedOrRenewed=1 "
                                  "leafCreatedOrRenewed=1 forceFirefoxRepair=1";
// Every start looks at every store, whatever the material's flags say.
const char *const NO_FLAG_SET = "macOS trust repair decision. shouldRepairTrust=1 rootCreatedOrRenewed=0 "
                                "leafCreatedOrRenewed=0 forceFirefoxRepair=0";
const char *const ROOT_NAME = "Tolvane Localhost Root CA";
// The first record of each start, and the one written once the listener listens.
const char *const START_RECORD = "Preparing Tolvane macOS local TLS certificate context.";
const char *const SUCCESS_RECORD = "TolvaneService Started Successfully";
const char *const STORES_CHECKED_RECORD = "The stores' check ended. allTrusted=1";

// What certutil lists of the home's NSS database (the trust the service installed).
std::string nssListing(const ServiceProcess &service)
{
    std::string output;
    runCommand("certutil -L -d " + shellQuote(service.nssDatabase()), &output);
    return output;
}

// The certificate the listener serves, as openssl prints it.
std::string servedCertificate()
{
    std::string output;
    runCommand("openssl s_client -connect 127.0.0.1:16357 -servername localhost </dev/null 2>/dev/null | "
               "openssl x509 -noout -subject -issuer -startdate -enddate -ext subjectAltName -nameopt RFC2253",
               &output);
    return output;
}

std::string settingsText(const ServiceProcess &service)
{
    return readFile(service.settingsPath()).toStdString();
}

void expectNoKeyInSettings(const ServiceProcess &service)
{
    const std::string settings = settingsText(service);
    EXPECT_NE(settings.find("certBA="), std::string::npos) << settings;
    EXPECT_EQ(settings.find("keyBA"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("PRIVATE KEY"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(service.settingsPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The records of the service's last start: no flag set, every store read and none written.
void expectTrustSkippedAtTheLastStart(const ServiceProcess &service)
{
    // The root known, the stores are checked once the service listens.
    std::string log = service.log();
    const std::size_t last = log.rfind(START_RECORD);
    ASSERT_NE(last, std::string::npos);
    for (int i = 0; i < 3000 && log.find(STORES_CHECKED_RECORD, last) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = service.log();
    }
    ASSERT_NE(log.find(STORES_CHECKED_RECORD, last), std::string::npos) << log.substr(last);
    EXPECT_GT(log.find(STORES_CHECKED_RECORD, last), log.find(SUCCESS_RECORD, last)) << "after listening";
    EXPECT_NE(log.find(std::string(NO_FLAG_SET) + "\n", last), std::string::npos) << log.substr(last);
    EXPECT_NE(log.find("JSONP Service: macOS login keychain already trusts the root: " + service.nssFolder(), last),
              std::string::npos)
        << log.substr(last);
    EXPECT_EQ(log.find("trust installation succeeded", last), std::string::npos);
    // The installers' tool-run records go to the standard output, which holds this start's alone.
    EXPECT_EQ(storeWritesFrom(service.standardOutput(), 0), 0u) << service.standardOutput();
    EXPECT_NE(service.standardOutput().find("[VelkMacKeychainTrustInstaller][DONE] Root already trusted"), std::string::npos)
        << service.standardOutput();
}

class ServiceStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (runCommand("command -v certutil >/dev/null") != 0)
            TOOL_MISSING("certutil");
    }
};

} // namespace

TEST_F(ServiceStartup, FirstStartMakesMaterialAndTrustTheNextReusesThem)
{
    TempDir home;
    std::string firstLeaf;
    {
        ServiceProcess service(home.path());
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        EXPECT_TRUE(service.waitForLog("INFO [default] JSONP Service: TolvaneService Started Successfully"));
        const std::string log = service.log();
        EXPECT_NE(log.find(std::string("INFO [default] JSONP Service: ") + ALL_FLAGS_SET + "\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("JSONP Service: macOS login keychain trust installation succeeded. DeletedCount=0"),
                  std::string::npos);
        EXPECT_NE(log.find("JSONP Service: Firefox NSS injection succeeded"), std::string::npos);
        EXPECT_NE(log.find("JSONP Service: Leaf certificate and private key loaded successfully"), std::string::npos);
        EXPECT_NE(nssListing(service).find(ROOT_NAME), std::string::npos) << nssListing(service);

        // The listener serves the leaf of the files, which the root verifies (curl checks the name).
        std::string body;
        EXPECT_EQ(curlService(service, "https://127.0.0.1:16357/", &body), 0);
        firstLeaf = servedCertificate();
        EXPECT_NE(firstLeaf.find("subject=CN=local-api.tolvane.app"), std::string::npos) << firstLeaf;
        expectNoKeyInSettings(service);
        const std::string settings = settingsText(service);
        for (const char *pair : {"port=16357", "host=127.0.0.1", "minThreads=4", "maxThreads=100",
                                 "cleanupInterval=60000", "readTimeout=60000", "maxRequestSize=16000",
                                 "maxMultiPartSize=10000000", "trustedRootSha256="})
            EXPECT_NE(settings.find(pair), std::string::npos) << pair << "\n" << settings;
        EXPECT_NE(settings.find("[listener]"), std::string::npos);
    }
    {
        ServiceProcess service(home.path());
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        expectTrustSkippedAtTheLastStart(service);
        EXPECT_EQ(servedCertificate(), firstLeaf);
        // The settings are written after the listener listens; the start's record follows them.
        EXPECT_TRUE(service.waitForLog(SUCCESS_RECORD, 30000, 2));
        expectNoKeyInSettings(service);
    }
}

// A root whose trust installation failed is installed again at the next start, although the
// material is reused and no flag asks for it; once installed, later starts skip it.
TEST_F(ServiceStartup, TrustIsInstalledAgainUntilItOnceSucceeded)
{
    TempDir home;
    QDir().mkpath(QString::fromStdString(home.path() + "/.pki"));
    writeFile(home.path() + "/.pki/nssdb", "not a folder"); // the NSS database cannot be made
    {
        ServiceProcess service(home.path());
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        EXPECT_NE(service.log().find(ALL_FLAGS_SET), std::string::npos);
        EXPECT_NE(service.log().find("WARNING [default] JSONP Service: macOS login keychain trust installation failed: "),
                  std::string::npos)
            << service.log();
        EXPECT_EQ(settingsText(service).find("trustedRootSha256"), std::string::npos);
    }
    QFile::remove(QString::fromStdString(home.path() + "/.pki/nssdb"));
    {
        ServiceProcess service(home.path());
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        const std::string log = service.log();
        const std::size_t second = log.rfind(START_RECORD);
        EXPECT_NE(log.find("macOS trust repair decision. shouldRepairTrust=1 rootCreatedOrRenewed=0 "
                           "leafCreatedOrRenewed=0 forceFirefoxRepair=0",
                           second),
                  std::string::npos)
            << log.substr(second);
        EXPECT_NE(log.find("macOS login keychain trust installation succeeded.", second), std::string::npos);
        EXPECT_NE(nssListing(service).find(ROOT_NAME), std::string::npos);
    }
    {
        ServiceProcess service(home.path());
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        expectTrustSkippedAtTheLastStart(service);
    }
}

// A FIFO in place of a database's cert9.db held the start in certutil and the NSS library until
// their time-outs (10 s and 15 s per step): that database is skipped at once, with one warning
// naming it, and the profile of Firefox's other folder trusts the root.
TEST_F(ServiceStartup, AFifoInPlaceOfADatabaseFileHoldsNoStart)
{
    TempDir home;
    const std::string nssdb = home.path() + "/.pki/nssdb";
    const std::string held = home.path() + "/.mozilla/firefox/old.default-release";
    const std::string served = home.path() + "/.config/mozilla/firefox/new.default-esr";
    for (const std::string &database : {nssdb, held, served}) {
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(database)));
        std::string output;
        ASSERT_EQ(runCommand("certutil -N --empty-password -d sql:" + shellQuote(database), &output), 0) << output;
    }
    for (const std::string &database : {nssdb, held}) {
        ASSERT_EQ(::unlink((database + "/cert9.db").c_str()), 0);
        ASSERT_EQ(::mkfifo((database + "/cert9.db").c_str(), 0600), 0);
    }
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    // Not timed: a held open would end in a time-out, one of the warnings checked below.
    const std::string log = service.log();
    for (const std::string &database : {nssdb, held}) {
        std::size_t warnings = 0;
        for (const QString &line : QString::fromStdString(log).split(QLatin1Char('\n'))) {
            if (line.contains(QString::fromStdString(database)) &&
                (line.contains(QStringLiteral("WARNING")) || line.contains(QStringLiteral("ERROR"))))
                ++warnings;
        }
        EXPECT_EQ(warnings, 1u) << database << "\n" << log;
        EXPECT_NE(log.find("NSS database skipped: " + database + "/cert9.db is a FIFO"), std::string::npos) << log;
    }
    std::string listing;
    runCommand("certutil -L -d sql:" + shellQuote(served), &listing);
    EXPECT_NE(listing.find(ROOT_NAME), std::string::npos) << listing;
    EXPECT_EQ(settingsText(service).find("trustedRootSha256"), std::string::npos) << "the next start tries again";
}

// The tray manager may end the service at any moment: ended right after it installed the trust,
// it has already written down which root it trusts, and the next start installs nothing again.
TEST_F(ServiceStartup, TrustInstalledIsOnDiskWhenTheServiceEndsRightAfter)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    const std::string installed = "JSONP Service: Firefox NSS injection succeeded";
    for (const bool byHook : {true, false}) {
        SCOPED_TRACE(byHook ? "ended by the test hook right after the install"
                            : "SIGTERM as soon as the install's record is in the log");
        TempDir home;
        {
            std::vector<std::pair<std::string, std::string>> environment;
            if (byHook)
                environment.emplace_back("TOLVANE_TEST_END_AFTER_TRUST_INSTALL", "1");
            ServiceProcess service(home.path(), environment);
            if (byHook) {
                ASSERT_TRUE(waitUntil([&] { return !service.running(); }, 90000)) << service.log();
                EXPECT_EQ(service.standardOutput().find("HttpListener: "), std::string::npos) << "ended before listening";
            } else {
                ASSERT_TRUE(service.waitForLog(installed, 90000)) << service.log();
            }
            const int status = service.signalAndWait(SIGTERM); // by the hook: already ended
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
            EXPECT_NE(service.log().find(installed), std::string::npos) << service.log();

            std::string digest;
            ASSERT_EQ(runCommand("openssl x509 -in " + shellQuote(serviceRootCertificate(service)) +
                                     " -outform DER | sha256sum | cut -c1-64",
                                 &digest),
                      0);
            digest.erase(digest.find_last_not_of("\n") + 1);
            ASSERT_EQ(digest.size(), 64u) << digest;
            EXPECT_NE(settingsText(service).find("trustedRootSha256=" + digest + "\n"), std::string::npos)
                << settingsText(service);
        }
        ServiceProcess service(home.path());
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        expectTrustSkippedAtTheLastStart(service);
    }
#endif
}

// No key ships with the program: when the local material cannot be prepared the listener serves
// a certificate of the local leaf's form made at this start, and nothing is trusted or stored.
TEST_F(ServiceStartup, UnpreparableMaterialGivesACertificateMadeAtStart)
{
    TempDir home;
    QDir().mkpath(QString::fromStdString(home.path() + "/.local/share"));
    writeFile(home.path() + "/.local/share/tolvane-service-macosx", "not a folder");
    const std::time_t started = std::time(nullptr);
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    EXPECT_NE(service.log().find("ERROR [default] JSONP Service: Local TLS certificate preparation failed: "),
              std::string::npos)
        << service.log();
    EXPECT_EQ(service.log().find("trust repair decision"), std::string::npos);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(home.path() + "/.pki/nssdb")));

    const std::string served = servedCertificate();
    EXPECT_NE(served.find("subject=CN=local-api.tolvane.app"), std::string::npos) << served;
    EXPECT_NE(served.find("issuer=CN=Tolvane Localhost Root CA"), std::string::npos) << served;
    for (const char *name : {"DNS:localhost", "DNS:local-api.tolvane.app", "DNS:local.tolvane.app", "IP Address:127.0.0.1",
                             "IP Address:0:0:0:0:0:0:0:1"})
        EXPECT_NE(served.find(name), std::string::npos) << name << "\n" << served;
    const QRegularExpressionMatch notBefore =
        QRegularExpression("notBefore=(.*) GMT").match(QString::fromStdString(served));
    ASSERT_TRUE(notBefore.hasMatch()) << served;
    const QDateTime from = dateOf(notBefore.captured(0));
    from.isValid() ? void() : ADD_FAILURE() << notBefore.captured(1).toStdString();
    const qint64 fromSeconds = from.toSecsSinceEpoch();
    EXPECT_LE(std::llabs(fromSeconds - qint64(started)), 120);

    EXPECT_TRUE(service.waitForLog(SUCCESS_RECORD));
    expectNoKeyInSettings(service);
    std::string binary;
    EXPECT_NE(runCommand("grep -c 'PRIVATE KEY-----' " + shellQuote(binaryPath("service/tolvane-service-macosx")),
                         &binary),
              0)
        << "the program carries a key";
}

// Another program on the port: the service says why and ends with the status the manager knows,
// never claiming a successful start. A fresh home makes its TLS material first, hence the long wait.
TEST_F(ServiceStartup, BusyPortEndsTheServiceWithItsOwnStatus)
{
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(SERVICE_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    ServiceProcess service;
    EXPECT_TRUE(waitUntil([&] { return !service.running(); }, 90000)) << service.log();
    // Already ended: this only reads the status kept.
    const int status = service.signalAndWait(SIGKILL);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const std::string log = service.log();
    EXPECT_NE(log.find("ERROR [default] JSONP Service: Cannot listen on 127.0.0.1:16357: "), std::string::npos)
        << log;
    EXPECT_EQ(log.find(SUCCESS_RECORD), std::string::npos) << log;
    EXPECT_NE(service.standardOutput().find("HttpListener: Cannot bind on port 16357"), std::string::npos);
    ::close(blocker);
}

TEST_F(ServiceStartup, CrashSignalsLeaveOneRecordAndEndTheProcess)
{
    for (const int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(signal);
        ServiceProcess service;
        ASSERT_TRUE(service.waitUntilServing());
        const int status = service.signalAndWait(signal);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        const std::string record = "ERROR [default] Catastrophic error occurred with signal " + std::to_string(signal) + "\n";
        const std::string log = service.log();
        ASSERT_GE(log.size(), record.size());
        EXPECT_EQ(log.substr(log.size() - record.size()), record) << log.substr(log.size() > 400 ? log.size() - 400 : 0);
    }
}

namespace {

// A state of the settings store's files made by the user, or a program with the user's rights,
// before a start.
struct StoreState {
    const char *name;
    // Started once before, so that this start finds its material and trust (no hold).
    bool warm;
    // Makes the state beside the settings file; returns what the warning names.
    std::function<std::string(const std::string &settings)> make;
};

void PrintTo(const StoreState &state, std::ostream *out)
{
    *out << state.name;
}

void makeFifo(const std::string &path)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

std::string fifoAtTheLock(const std::string &settings)
{
    makeFifo(settings + ".write-lock");
    return settings + ".write-lock is a FIFO";
}

const StoreState STORE_STATES[] = {
    {"FifoAtTheLock", false, fifoAtTheLock},
    {"FolderAtTheLock", false,
     [](const std::string &settings) {
         EXPECT_TRUE(QDir().mkdir(QString::fromStdString(settings + ".write-lock")));
         return settings + ".write-lock is a folder";
     }},
    {"FifoAtTheLockOnAWarmStart", true, fifoAtTheLock},
    {"FifoAtTheSettingsFile", false,
     [](const std::string &settings) {
         QFile::remove(QString::fromStdString(settings));
         makeFifo(settings);
         return settings + " is a FIFO";
     }},
};

class ServiceStoreStates : public ServiceStartup, public ::testing::WithParamInterface<StoreState> {};

} // namespace

// The start listens and answers within a bound, says once which file keeps its settings from
// being saved, and SIGTERM ends it at once; the file is left as it is.
TEST_P(ServiceStoreStates, TheStartListensSaysWhatToRemoveAndEnds)
{
    const StoreState &state = GetParam();
    TempDir home;
    if (state.warm) {
        ServiceProcess service(home.path());
        ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
        ASSERT_TRUE(service.waitForLog(SUCCESS_RECORD));
    }
    const std::string settings = home.path() + "/.config/com.velk.tolvane/TolvaneJSONPService.conf";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home.path() + "/.config/com.velk.tolvane")));
    const std::string named = state.make(settings);
    if (HasFailure())
        return;

    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput() << service.log();
    const QJsonArray reply = askService(service, {{"action", "initialize"}, {"transactionUUID", "tx-store"}});
    ASSERT_EQ(reply.size(), 1);
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0");
    const std::string warning = "WARNING [default] JSONP Service: Settings store " + settings +
                                " is not saved in this run: " + named;
    EXPECT_EQ(countOf(service.log(), warning), 1u) << service.log();
    EXPECT_NE(service.log().find("remove it"), std::string::npos);
    const int status = service.signalAndWait(SIGTERM, 15000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    struct stat info {};
    EXPECT_EQ(::lstat(named.substr(0, named.rfind(" is ")).c_str(), &info), 0) << "left as it was";
}

INSTANTIATE_TEST_SUITE_P(Store, ServiceStoreStates, ::testing::ValuesIn(STORE_STATES),
                         [](const ::testing::TestParamInfo<StoreState> &info) { return info.param.name; });

// Another process keeps the settings lock: the start's write waits for it a few seconds only, then
// listens with its settings unsaved, naming the holder.
TEST_F(ServiceStartup, ASettingsLockAnotherProcessKeepsNeverKeepsTheStartOrItsEnd)
{
    TempDir home;
    const std::string settings = home.path() + "/.config/com.velk.tolvane/TolvaneJSONPService.conf";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home.path() + "/.config/com.velk.tolvane")));
    QLockFile held(QString::fromStdString(settings + ".write-lock"));
    ASSERT_TRUE(held.tryLock(1000));
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput() << service.log();
    const QJsonArray reply = askService(service, {{"action", "initialize"}, {"transactionUUID", "tx-held"}});
    ASSERT_EQ(reply.size(), 1);
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0");
    EXPECT_EQ(countOf(service.log(), "WARNING [default] JSONP Service: Settings store " + settings +
                                         " is not saved in this run: " + settings + ".write-lock is held by process " +
                                         std::to_string(::getpid())),
              1u)
        << service.log();
    const int status = service.signalAndWait(SIGTERM, 15000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

namespace {

// Another process keeps the local TLS folder's lock through a start (a service stopped with Ctrl-Z
// during its own start, or one that is slow).
struct HeldFolderRow {
    const char *name;
    bool stopped;        // the holder is stopped (SIGSTOP)
    bool materialBefore; // an earlier start left complete material
    bool letsGo;         // the holder lets go once the start says that it waits
};

const HeldFolderRow HELD_FOLDER_ROWS[] = {
    {"StoppedHolderCompleteMaterial", true, true, false},
    {"RunningHolderCompleteMaterial", false, true, false},
    {"StoppedHolderNoMaterial", true, false, false},
    {"RunningHolderNoMaterial", false, false, false},
    {"HolderLetsGoDuringTheWait", false, false, true},
    {"StoppedHolderLetsGoDuringTheWait", true, true, true},
};

// Each file of the folder with its content and change time: what a start wrote shows.
std::map<std::string, std::string> folderState(const std::string &folder)
{
    std::map<std::string, std::string> state;
    for (const QFileInfo &entry : QDir(QString::fromStdString(folder)).entryInfoList(QDir::Files | QDir::Hidden)) {
        struct stat info {};
        ::lstat(QFile::encodeName(entry.filePath()).constData(), &info);
        state[entry.fileName().toStdString()] = readFile(entry.filePath().toStdString()).toStdString() + "@" +
                                                 std::to_string(info.st_mtim.tv_sec) + "." +
                                                 std::to_string(info.st_mtim.tv_nsec);
    }
    return state;
}

char processStateOf(pid_t pid)
{
    const QByteArray stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const int close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() ? stat.at(close + 2) : 0;
}

class ServiceHeldFolder : public ServiceStartup, public ::testing::WithParamInterface<HeldFolderRow> {};

} // namespace

// The start says at once who holds the lock and whether it is stopped, waits a bounded time, then
// serves the material on disk without writing, or ends with its own status when there is none; a
// lock let go during the wait is taken.
TEST_P(ServiceHeldFolder, TheStartNamesTheHolderWaitsBoundedAndNeverMakesASecondRoot)
{
    const HeldFolderRow &row = GetParam();
    TempDir home;
    const std::string folder = home.path() + "/.local/share/tolvane-service-macosx/LocalTLS";
    if (row.materialBefore) {
        ServiceProcess first(home.path());
        ASSERT_TRUE(first.waitUntilServing(90000)) << first.log();
    }
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    const auto before = folderState(folder);
    FileLockHolder holder(folder, 600000);
    ASSERT_TRUE(holder.holding());
    // Gone before the holder: a stopped holder could not let go.
    const struct Continued {
        pid_t pid;
        ~Continued()
        {
            if (pid > 0)
                ::kill(pid, SIGCONT);
        }
    } continued{row.stopped ? holder.pid() : -1};
    if (row.stopped) {
        ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
        ASSERT_TRUE(waitUntil([&] { return processStateOf(holder.pid()) == 'T'; }, 30000));
    }
    // The holder is a fork of this test program.
    const std::string named = "process " + std::to_string(holder.pid()) + " (tolvane-service-startup-tests), " +
                              (row.stopped ? "stopped" : "running");
    const std::string waiting = "WARNING [default] JSONP Service: Waiting up to 15 s for the local TLS folder " +
                                folder + ", locked by " + named + "\n";
    const std::string ended = "stayed locked by " + named;

    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitForLog(waiting, 90000)) << service.log();
    // Standard error has the same line (a terminal shows it; here a file), written after the log's.
    const std::string shown = waiting.substr(std::string("WARNING [default] ").size());
    EXPECT_TRUE(waitUntil([&] { return service.standardOutput().find(shown) != std::string::npos; }, PatientMs))
        << service.standardOutput();

    if (row.letsGo) {
        if (row.stopped)
            ::kill(holder.pid(), SIGCONT);
        EXPECT_TRUE(holder.release());
        ASSERT_TRUE(service.waitUntilServing(90000)) << service.log();
        const std::string log = service.log();
        EXPECT_EQ(log.find(ended), std::string::npos) << log;
        // The start went on under the lock: the trust is checked and the material is there.
        EXPECT_NE(log.find(row.materialBefore ? NO_FLAG_SET : ALL_FLAGS_SET), std::string::npos) << log;
        if (row.materialBefore)
            EXPECT_EQ(folderState(folder), before);
        else
            EXPECT_EQ(folderState(folder).size(), 3u);
        return;
    }

    if (row.materialBefore) {
        ASSERT_TRUE(service.waitUntilServing(90000)) << service.log();
        const std::string log = service.log();
        const std::size_t used = log.find("WARNING [default] JSONP Service: Local TLS folder locked by " + named +
                                          ": the material on disk is used as it is, and no store or file is "
                                          "written at this start\n");
        EXPECT_NE(used, std::string::npos) << log;
        EXPECT_LT(log.find(waiting), used);
        EXPECT_EQ(folderState(folder), before);
        EXPECT_EQ(storeWritesFrom(service.standardOutput(), 0), 0u) << service.standardOutput();
        EXPECT_EQ(log.find("macOS trust repair decision.", log.rfind(START_RECORD)), std::string::npos);
        // The leaf served is the one on disk.
        std::string onDisk;
        ASSERT_EQ(runCommand("openssl x509 -noout -subject -issuer -startdate -enddate -ext subjectAltName "
                             "-nameopt RFC2253 -in " + shellQuote(folder + "/tolvane-localhost-leaf.pem"),
                             &onDisk),
                  0);
        EXPECT_EQ(servedCertificate(), onDisk);
    } else {
        EXPECT_TRUE(waitUntil([&] { return !service.running(); }, 90000)) << service.log();
        // Already ended: this only reads the status kept.
        const int status = service.signalAndWait(SIGKILL);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), velk::localservice::SERVICE_EXIT_TLS_FOLDER_LOCKED);
        const std::string log = service.log();
        const std::size_t cannot = log.find("ERROR [default] JSONP Service: Cannot start: the local TLS folder " +
                                            folder + " stayed locked by " + named + " and its material is not complete");
        EXPECT_NE(cannot, std::string::npos) << log;
        EXPECT_LT(log.find(waiting), cannot);
        EXPECT_EQ(log.find(SUCCESS_RECORD), std::string::npos);
        EXPECT_EQ(folderState(folder), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Holder, ServiceHeldFolder, ::testing::ValuesIn(HELD_FOLDER_ROWS),
                         [](const ::testing::TestParamInfo<HeldFolderRow> &info) { return info.param.name; });

// A settings write under the hold after the trust install that does not end (stood in by the
// test-build hook): SIGTERM is delivered once the hold's few seconds are over.
TEST_F(ServiceStartup, SigtermIsHeldAtMostAFewSecondsAroundTheTrustWrite)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    ServiceProcess service(std::string(), {{"TOLVANE_TEST_STALL_TRUST_WRITE", "1"}});
    ASSERT_TRUE(service.waitForLog("JSONP Service: Test hold: the settings write stalls", 90000)) << service.log();
    const int status = service.signalAndWait(SIGTERM, 15000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(service.log().find(SUCCESS_RECORD), std::string::npos);
#endif
}

namespace {

// A path the service's start reads, in the state a program with the user's rights left there.
struct PathRow {
    const char *path; // below the home
    PathState state;
    // The level and text of the one record that names the path, the path following it.
    const char *record;
};

const char *const ROOT_PEM = ".local/share/tolvane-service-macosx/LocalTLS/tolvane-localhost-root-ca.pem";
const char *const STORE = ".config/com.velk.tolvane/TolvaneJSONPService.conf";
const char *const STORE_LOCK = ".config/com.velk.tolvane/TolvaneJSONPService.conf.write-lock";
const char *const MATERIAL_REMADE = "WARNING [default] JSONP Service: Local TLS material made anew: ";
const char *const NOT_SAVED = "WARNING [default] JSONP Service: Settings store ";

// The FIFO and the folder at the lock and the FIFO at the store file are rows of the table above.
const PathRow PATH_ROWS[] = {
    {ROOT_PEM, PathState::Fifo, MATERIAL_REMADE},
    {ROOT_PEM, PathState::Folder, "ERROR [default] JSONP Service: Local TLS certificate preparation failed: "},
    {ROOT_PEM, PathState::Socket, MATERIAL_REMADE},
    {ROOT_PEM, PathState::DanglingLink, MATERIAL_REMADE},
    {ROOT_PEM, PathState::LinkToDevZero, MATERIAL_REMADE},
    {ROOT_PEM, PathState::Oversized, MATERIAL_REMADE},
    {STORE_LOCK, PathState::Socket, NOT_SAVED},
    {STORE_LOCK, PathState::DanglingLink, NOT_SAVED},
    {STORE_LOCK, PathState::LinkToDevZero, NOT_SAVED},
    {STORE_LOCK, PathState::HeldLock, NOT_SAVED},
    {STORE_LOCK, PathState::TouchedLock, NOT_SAVED},
    {STORE, PathState::Socket, NOT_SAVED},
    {STORE, PathState::LinkToDevZero, NOT_SAVED},
    {STORE, PathState::Oversized, NOT_SAVED},
};

void PrintTo(const PathRow &row, std::ostream *out)
{
    *out << row.path << " " << nameOf(row.state);
}

class ServicePathStates : public ServiceStartup, public ::testing::WithParamInterface<PathRow> {};

std::vector<std::string> linesWith(const std::string &text, const std::string &part)
{
    std::vector<std::string> lines;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        const std::size_t begin = text.rfind('\n', at) + 1;
        lines.push_back(text.substr(begin, text.find('\n', at) - begin));
        at = text.find('\n', at);
        if (at == std::string::npos)
            break;
    }
    return lines;
}

} // namespace

// Whatever stands at a path the start reads, the service listens within 15 s of its start (a
// lock is waited for 10 s at most), one record names the path, and SIGTERM ends it.
TEST_P(ServicePathStates, TheStartListensNamesThePathAndEnds)
{
    const PathRow &row = GetParam();
    TempDir home;
    // The material is there to be read from the second start on; the stores are read at every one.
    if (std::string(row.path) == ROOT_PEM) {
        ServiceProcess warm(home.path());
        ASSERT_TRUE(warm.waitUntilServing()) << warm.standardOutput();
        ASSERT_TRUE(warm.waitForLog(SUCCESS_RECORD));
    }
    ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(home.path() + "/" + STORE)).absolutePath()));
    const std::string path = home.path() + "/" + row.path;
    QFile::remove(QString::fromStdString(path));
    // A store of 1.5 GiB; anything else larger than its kind can be, 1 GiB.
    const PathStateMaker state(row.state, path, std::string(row.path) == STORE ? 3LL << 29 : 1LL << 30);
    ASSERT_TRUE(state.made()) << path;
    const std::string logPath = home.path() + "/Library/Logs/Tolvane/tolvane-service.log";
    const std::size_t earlier = QFile::exists(QString::fromStdString(logPath)) ? readFile(logPath).size() : 0;

    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput() << service.log();
    const std::string start = service.log().substr(earlier);
    std::vector<std::string> naming;
    for (const std::string &line : linesWith(start, path)) {
        // The local TLS steps' own detail records ("[VelkMac...]") name it on the way.
        if ((line.find(" WARNING ") != std::string::npos || line.find(" ERROR ") != std::string::npos) &&
            line.find("[VelkMac") == std::string::npos)
            naming.push_back(line);
    }
    ASSERT_EQ(naming.size(), 1u) << start;
    EXPECT_NE(naming[0].find(row.record), std::string::npos) << naming[0];
    EXPECT_EQ(start.find("held by process 0"), std::string::npos);
    // Asked trusting the root on disk; a folder there has the service serve one made in memory.
    if (row.state != PathState::Folder || std::string(row.path) != ROOT_PEM) {
        const QJsonArray reply = askService(service, {{"action", "initialize"}, {"transactionUUID", "tx-path"}});
        ASSERT_EQ(reply.size(), 1);
        EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0");
    }
    const int status = service.signalAndWait(SIGTERM, 5000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

INSTANTIATE_TEST_SUITE_P(Path, ServicePathStates, ::testing::ValuesIn(PATH_ROWS),
                         [](const ::testing::TestParamInfo<PathRow> &info) {
                             const std::string path = info.param.path;
                             const std::string name = path == ROOT_PEM ? "RootPem"
                                                      : path == STORE  ? "Store"
                                                                       : "StoreLock";
                             return name + nameOf(info.param.state);
                         });
