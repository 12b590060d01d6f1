// Trust in the user's shared NSS database and in Firefox profiles, on real databases made by
// certutil in a private HOME.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "localtls-environment.h"
#include "nss-test-support.h"
#include "qt-message-capture.h"
#include "velkmacfirefoxnssinstaller.h"
#include "velkmackeychaintrustinstaller.h"
#include "velkmaclocaltlscertificatemanager.h"
#include "velktruststorerecord.h"
#include "velktruststep.h"
#include "velktruststorerunner.h"

using namespace tolvane::test;

namespace {

const std::string NICKNAME = "Tolvane Localhost Root CA";

// A stand-in (a file named certutil) first on PATH, where a run of certutil by name would find
// it; PATH put back afterwards.
class CertutilProgram {
public:
    explicit CertutilProgram(const std::string &path) : saved_(qgetenv("PATH"))
    {
        qputenv("PATH", QFileInfo(QString::fromStdString(path)).path().toLocal8Bit() + ':' + saved_);
    }
    ~CertutilProgram() { qputenv("PATH", saved_); }
    CertutilProgram(const CertutilProgram &) = delete;
    CertutilProgram &operator=(const CertutilProgram &) = delete;

private:
    const QByteArray saved_;
};

class TrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TrustStoreRunner::setProgram(QStringLiteral(TOLVANE_TRUST_STORES_PROGRAM));
        const VelkMacLocalTlsCertificateManager::EnsureResult made = VelkMacLocalTlsCertificateManager().ensureCertificates();
        ASSERT_TRUE(made.ok) << made.error.toStdString();
        rootPem = made.rootCertificatePath;
        rootSha1 = sha1Of(rootPem.toStdString());
    }

    std::string nssdb() const { return environment.home() + "/.pki/nssdb"; }
    // Chromium's store in a home without ~/.pki/nssdb.
    std::string xdgNssdb() const { return environment.dir().file("data") + "/pki/nssdb"; }
    std::string profile(const std::string &name) const { return environment.home() + "/.mozilla/firefox/" + name; }

    LocalTlsEnvironment environment;
    QString rootPem;
    std::string rootSha1;
};

// A profile as Firefox makes it: its database, and its entry in the folder's profiles.ini.
void makeProfile(const std::string &folder, const std::string &name)
{
    createNssDatabase(folder + "/" + name);
    const std::string list = folder + "/profiles.ini";
    const QByteArray before = QFile::exists(QString::fromStdString(list)) ? readFile(list) : QByteArray();
    const int index = int(before.count("[Profile"));
    writeFile(list, before + "[Profile" + QByteArray::number(index) + "]\nName=" + QByteArray::fromStdString(name) +
                        "\nIsRelative=1\nPath=" + QByteArray::fromStdString(name) + "\n\n");
}

void makeLink(const std::string &target, const std::string &path)
{
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

} // namespace

TEST_F(TrustTest, WithoutADatabaseOneIsCreatedAndTheRootTrustedForTls)
{
    QtMessageCapture capture;
    VelkMacKeychainTrustInstaller installer;
    const auto result = installer.installRootCaToLoginKeychain(rootPem);
    ASSERT_TRUE(result.success) << result.error.toStdString() << "\n" << capture.dump().toStdString();
    // Made where Chromium makes its store in a home without ~/.pki/nssdb, and only there.
    EXPECT_EQ(QString::fromStdString(xdgNssdb()), result.loginKeychainPath);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(environment.home() + "/.pki")));
    EXPECT_EQ(0, result.deleteAttemptCount);
    EXPECT_TRUE(result.deletedSha1Hashes.isEmpty());
    EXPECT_FALSE(result.alreadyTrusted);
    // Made, read once, and the root added: nothing deleted.
    const QString database = QStringLiteral(" sql:") + QString::fromStdString(xdgNssdb());
    EXPECT_EQ(QStringList{QStringLiteral("[NssTrustStore][READ]") + database},
              capture.texts(QtInfoMsg).filter(QStringLiteral("[NssTrustStore][READ]")));
    EXPECT_EQ((QStringList{QStringLiteral("[NssTrustStore][WRITE] create") + database,
                           QStringLiteral("[NssTrustStore][WRITE] add") + database}),
              capture.texts(QtInfoMsg).filter(QStringLiteral("[NssTrustStore][WRITE]")));

    EXPECT_EQ(std::set<std::string>{rootSha1}, certificatesIn(xdgNssdb()));
    EXPECT_EQ("C,,", trustOf(xdgNssdb(), NICKNAME));
    int status = 0;
    const std::string verified =
        certutil("-V -d " + shellQuote("sql:" + xdgNssdb()) + " -n " + shellQuote(NICKNAME) + " -u L", &status);
    EXPECT_EQ(0, status) << verified;

    // A second run on the store that holds the root: one read, no certutil run at all.
    QtMessageCapture second;
    const auto again = installer.installRootCaToLoginKeychain(rootPem);
    ASSERT_TRUE(again.success) << again.error.toStdString();
    EXPECT_TRUE(again.alreadyTrusted);
    EXPECT_TRUE(again.deletedSha1Hashes.isEmpty());
    EXPECT_EQ(0, second.countContaining("[VelkMacKeychainTrustInstaller][SECURITY] Running:")) << second.dump().toStdString();
    EXPECT_EQ(std::set<std::string>{rootSha1}, certificatesIn(xdgNssdb()));

    // The same root no longer trusted for TLS is not "held": it is replaced.
    status = 0;
    certutil("-M -d " + shellQuote("sql:" + xdgNssdb()) + " -n " + shellQuote(NICKNAME) + " -t ,,", &status);
    ASSERT_EQ(0, status);
    const auto third = installer.installRootCaToLoginKeychain(rootPem);
    ASSERT_TRUE(third.success) << third.error.toStdString();
    EXPECT_FALSE(third.alreadyTrusted);
    EXPECT_EQ(QStringList{QString::fromStdString(rootSha1)}, third.deletedSha1Hashes);
    EXPECT_EQ("C,,", trustOf(xdgNssdb(), NICKNAME));
}

TEST_F(TrustTest, StaleRootsAndDuplicatesAreDeletedByHashAndOtherCertificatesStay)
{
    createNssDatabase(nssdb());
    const std::string database = shellQuote("sql:" + nssdb());
    const TempDir &dir = environment.dir();
    // Two stale roots under the nickname (one subject, so NSS keeps them together), one under
    // a nickname of its own, and somebody else's CA.
    for (const char *name : {"stale-1.pem", "stale-2.pem", "stale-3.pem"})
        makeSelfSignedCa(dir.file(name), NICKNAME);
    makeSelfSignedCa(dir.file("other.pem"), "Other Test CA");
    int status = 0;
    for (const auto &[nickname, file] : std::vector<std::pair<std::string, std::string>>{
             {NICKNAME, "stale-1.pem"}, {NICKNAME, "stale-2.pem"}, {"old tolvane", "stale-3.pem"}, {"Other Test CA", "other.pem"}}) {
        const std::string output = certutil("-A -d " + database + " -n " + shellQuote(nickname) + " -t C,, -i " +
                                                shellQuote(dir.file(file)),
                                            &status);
        ASSERT_EQ(0, status) << output;
    }
    const std::set<std::string> stale{sha1Of(dir.file("stale-1.pem")), sha1Of(dir.file("stale-2.pem")),
                                      sha1Of(dir.file("stale-3.pem"))};
    ASSERT_EQ(4u, certificatesIn(nssdb()).size());

    VelkMacKeychainTrustInstaller installer;
    const auto result = installer.installRootCaToLoginKeychain(rootPem);
    ASSERT_TRUE(result.success) << result.error.toStdString();
    EXPECT_EQ(3, result.deleteAttemptCount);
    std::set<std::string> deleted;
    for (const QString &hash : result.deletedSha1Hashes)
        deleted.insert(hash.toStdString());
    EXPECT_EQ(stale, deleted);
    EXPECT_EQ((std::set<std::string>{rootSha1, sha1Of(dir.file("other.pem"))}), certificatesIn(nssdb()));
    EXPECT_EQ("C,,", trustOf(nssdb(), NICKNAME));
}

TEST_F(TrustTest, AMissingPemRunsNoToolAndKeepsBothPaths)
{
    TempDir tools;
    const std::string log = tools.file("runs.log");
    writeFile(tools.file("certutil"), QByteArray::fromStdString("#!/bin/sh\necho \"$*\" >> " + log + "\n"));
    QFile::setPermissions(QString::fromStdString(tools.file("certutil")), QFile::ReadOwner | QFile::ExeOwner);
    CertutilProgram program(tools.file("certutil"));

    VelkMacKeychainTrustInstaller installer;
    const auto result = installer.installRootCaToLoginKeychain(QStringLiteral("/nonexistent/root.pem"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(QStringLiteral("Root CA PEM file not found: /nonexistent/root.pem"), result.error);
    EXPECT_EQ(QStringLiteral("/nonexistent/root.pem"), result.rootCaPemPath);
    EXPECT_EQ(QString::fromStdString(xdgNssdb()), result.loginKeychainPath);

    VelkMacFirefoxNssInstaller firefox;
    const auto firefoxResult = firefox.installRootCaToFirefoxProfiles(QStringLiteral("/nonexistent/root.pem"));
    EXPECT_FALSE(firefoxResult.success);
    EXPECT_EQ(QStringLiteral("Root CA PEM not found: /nonexistent/root.pem"), firefoxResult.error);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(log)));
}

// A user's token module listed in a store (~/.pki/nssdb or a Firefox profile) that crashes, never
// returns or is slow when initialised: the store is opened without loading it, the root goes in
// at the first run and is found at the next, and the module list stays as the user left it.
TEST_F(TrustTest, NoModuleAStoreListsIsLoaded)
{
    const TempDir &dir = environment.dir();
    const std::string module = TOLVANE_TEST_PKCS11_MODULE;
    const std::string events = dir.file("module-events");
    setenv("TOLVANE_TEST_PKCS11_EVENTS", events.c_str(), 1);
    for (const char *fault : {"C_Initialize crash", "C_Initialize hang", "C_Initialize sleep 3"}) {
        for (const bool firefox : {false, true}) {
            SCOPED_TRACE(std::string(fault) + (firefox ? " in a Firefox profile" : " in ~/.pki/nssdb"));
            const std::string store = firefox ? profile("m.default") : nssdb();
            runCommand("rm -rf " + shellQuote(store));
            createNssDatabase(store);
            listModuleInDatabase(store, module);
            const QByteArray moduleList = readFile(store + "/pkcs11.txt");
            setenv("TOLVANE_TEST_PKCS11_FAULT", fault, 1);
            for (const int run : {1, 2}) {
                SCOPED_TRACE(run);
                const bool success = firefox
                                         ? VelkMacFirefoxNssInstaller().installRootCaToFirefoxProfiles(rootPem).success
                                         : VelkMacKeychainTrustInstaller().installRootCaToLoginKeychain(rootPem).success;
                EXPECT_TRUE(success);
            }
            unsetenv("TOLVANE_TEST_PKCS11_FAULT");
            const std::string copy = copyWithoutModuleList(dir, store);
            EXPECT_EQ(std::set<std::string>{rootSha1}, certificatesIn(copy));
            EXPECT_EQ(firefox ? "CT,C,C" : "C,,", trustOf(copy, NICKNAME));
            EXPECT_EQ(moduleList, readFile(store + "/pkcs11.txt"));
        }
    }
    // The slow module would have noted its return here.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(events))) << readFile(events).toStdString();
    unsetenv("TOLVANE_TEST_PKCS11_EVENTS");
}

TEST_F(TrustTest, EveryFirefoxProfileWithADatabaseTrustsTheRootInNameOrder)
{
    const TempDir &dir = environment.dir();
    createNssDatabase(profile("Alpha.default"));
    createNssDatabase(profile("beta.work"));
    createNssDatabase(profile(".hidden"));
    QDir().mkpath(QString::fromStdString(profile("Crash Reports")));
    // A profile folder elsewhere is not looked at.
    createNssDatabase(environment.home() + "/elsewhere/profile");
    // Alpha holds two stale roots under the nickname.
    makeSelfSignedCa(dir.file("stale-1.pem"), NICKNAME);
    makeSelfSignedCa(dir.file("stale-2.pem"), NICKNAME);
    int status = 0;
    for (const char *file : {"stale-1.pem", "stale-2.pem"}) {
        certutil("-A -d " + shellQuote("sql:" + profile("Alpha.default")) + " -n " + shellQuote(NICKNAME) +
                     " -t CT,C,C -i " + shellQuote(dir.file(file)),
                 &status);
        ASSERT_EQ(0, status);
    }

    QtMessageCapture capture;
    VelkMacFirefoxNssInstaller installer;
    const auto result = installer.installRootCaToFirefoxProfiles(rootPem);
    ASSERT_TRUE(result.success) << capture.dump().toStdString();
    ASSERT_EQ(2, result.profiles.size());
    EXPECT_EQ(QString::fromStdString(profile("Alpha.default")), result.profiles[0].profilePath);
    EXPECT_EQ(QString::fromStdString(profile("beta.work")), result.profiles[1].profilePath);
    for (const auto &entry : result.profiles) {
        EXPECT_TRUE(entry.ok);
        EXPECT_EQ(std::set<std::string>{rootSha1}, certificatesIn(entry.profilePath.toStdString()));
        EXPECT_EQ("CT,C,C", trustOf(entry.profilePath.toStdString(), NICKNAME));
    }
    // beta had no entry: nothing to delete, nothing to report.
    EXPECT_EQ(QString(), result.profiles[1].error);
    EXPECT_TRUE(capture.has(QtInfoMsg, QStringLiteral("[VelkMacFirefoxNssInstaller][INFO] Skipping profile without cert9.db: ") +
                                           QString::fromStdString(profile("Crash Reports"))));
    EXPECT_TRUE(capture.has(QtInfoMsg, "[VelkMacFirefoxNssInstaller][DONE] successCount= 2 totalProfiles= 2 overallSuccess= true"));
    EXPECT_EQ(std::set<std::string>{}, certificatesIn(profile(".hidden")));
    EXPECT_EQ(std::set<std::string>{}, certificatesIn(environment.home() + "/elsewhere/profile"));
}

// Firefox keeps new profiles below the configuration folder and older ones below the home: both
// folders are served, the configuration folder's first, and a profile reached a second time
// through a link is served once.
TEST_F(TrustTest, ProfilesOfBothFirefoxFoldersTrustTheRootEachOnce)
{
    const std::string home = environment.home();
    const std::string legacy = home + "/.mozilla/firefox";
    const struct {
        const char *what;
        const char *configHome; // XDG_CONFIG_HOME, in the home when not absolute; nullptr: unset
        std::string firefox;    // where the new profiles then are
        bool legacyIsLink;      // ~/.mozilla/firefox a link to that folder
    } cases[] = {
        {"no XDG_CONFIG_HOME", nullptr, home + "/.config/mozilla/firefox", false},
        {"an absolute XDG_CONFIG_HOME", "/xdg", home + "/xdg/mozilla/firefox", false},
        {"a relative XDG_CONFIG_HOME, ignored", "xdg", home + "/.config/mozilla/firefox", false},
        {"~/.mozilla/firefox a link to the new folder", nullptr, home + "/.config/mozilla/firefox", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *folder : {"/.config", "/xdg", "/.mozilla"})
            QDir(QString::fromStdString(home + folder)).removeRecursively();
        if (!c.configHome)
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", c.configHome[0] == '/' ? QByteArray::fromStdString(home + c.configHome)
                                                              : QByteArray(c.configHome));
        makeProfile(c.firefox, "new.default-esr");
        std::vector<std::string> served{c.firefox + "/new.default-esr"};
        std::string twice = legacy + "/new.default-esr";
        if (c.legacyIsLink) {
            makeLink(c.firefox, legacy);
        } else {
            makeProfile(legacy, "old.default-release");
            served.push_back(legacy + "/old.default-release");
            twice = legacy + "/twice";
            makeLink(c.firefox + "/new.default-esr", twice);
        }
        // The default folder's profiles stay alone when the variable names another.
        const std::string unused = home + "/.config/mozilla/firefox/unused.default";
        if (c.firefox != home + "/.config/mozilla/firefox")
            makeProfile(home + "/.config/mozilla/firefox", "unused.default");

        QtMessageCapture capture;
        VelkMacFirefoxNssInstaller installer;
        const auto result = installer.installRootCaToFirefoxProfiles(rootPem);
        ASSERT_TRUE(result.success) << capture.dump().toStdString();
        ASSERT_EQ(served.size(), std::size_t(result.profiles.size())) << capture.dump().toStdString();
        for (std::size_t i = 0; i < served.size(); ++i) {
            EXPECT_EQ(QString::fromStdString(served[i]), result.profiles[int(i)].profilePath);
            EXPECT_EQ(std::set<std::string>{rootSha1}, certificatesIn(served[i])) << served[i];
            EXPECT_EQ("CT,C,C", trustOf(served[i], NICKNAME)) << served[i];
        }
        EXPECT_TRUE(capture.has(QtInfoMsg, QStringLiteral("[VelkMacFirefoxNssInstaller][INFO] Skipping profile already handled: ") +
                                               QString::fromStdString(twice)))
            << capture.dump().toStdString();
        // One open and one addition per database.
        EXPECT_EQ(int(served.size()), capture.countContaining("[NssTrustStore][READ] sql:"));
        EXPECT_EQ(int(served.size()), capture.countContaining("[NssTrustStore][WRITE] add sql:"));
        EXPECT_EQ(0, capture.countContaining("[NssTrustStore][WRITE] delete"));
        if (c.firefox != home + "/.config/mozilla/firefox") {
            EXPECT_EQ(std::set<std::string>{}, certificatesIn(unused));
        }
    }
}

// A file NSS opens in a store that is a FIFO, a socket or a device (itself or through a link), or
// a sparse giant, would hold certutil and the NSS library for ever, or feed them without end:
// that store is left as it is, at once, and named in the result; the others are served.
TEST_F(TrustTest, ADatabaseFileThatIsNoRegularFileSkipsThatDatabaseAtOnce)
{
    const std::string profiles = environment.home() + "/.config/mozilla/firefox";
    const TempDir &dir = environment.dir();
    ASSERT_EQ(::mkfifo(dir.file("elsewhere-fifo").c_str(), 0600), 0);
    const auto fifo = [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    const auto zero = [](const std::string &path) { makeLink("/dev/zero", path); };
    const auto sparse = [](const std::string &path) {
        writeFile(path, "");
        ASSERT_EQ(::truncate(path.c_str(), 1LL << 30), 0);
    };
    const char *const databaseBound = "larger than 268435456 bytes";
    const struct {
        const char *file;
        std::function<void(const std::string &)> make;
        const char *kind;
        bool withoutCert9 = false; // the legacy files count only then
    } cases[] = {
        {"cert9.db", fifo, "a FIFO"},
        {"key4.db", [](const std::string &path) { makeSocketFile(path); }, "a socket"},
        {"cert9.db", zero, "a device"},
        {"key4.db", [&dir](const std::string &path) { makeLink(dir.file("elsewhere-fifo"), path); }, "a FIFO"},
        {"cert9.db-journal", fifo, "a FIFO"},
        {"cert9.db-journal", zero, "a device"},
        {"cert9.db-journal", sparse, databaseBound},
        {"key4.db-wal", sparse, databaseBound},
        {"cert8.db", fifo, "a FIFO", true},
        {"cert8.db", zero, "a device", true},
        {"cert8.db", sparse, databaseBound, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.kind);
        QDir(QString::fromStdString(environment.home())).removeRecursively();
        createNssDatabase(nssdb());
        makeProfile(profiles, "a.good");
        makeProfile(profiles, "b.held");
        // A profile without cert9.db is no profile of today's Firefox: the legacy rows hold only
        // the shared store, and both profiles are served.
        std::vector<std::string> held{nssdb()};
        if (!c.withoutCert9)
            held.push_back(profiles + "/b.held");
        for (const std::string &folder : held) {
            const std::string path = folder + "/" + c.file;
            ::unlink(path.c_str());
            if (c.withoutCert9) {
                ASSERT_EQ(::unlink((folder + "/cert9.db").c_str()), 0);
            }
            c.make(path);
        }
        if (::testing::Test::HasFatalFailure())
            return;
        const QString why = QStringLiteral("/%1 is %2").arg(QLatin1String(c.file), QLatin1String(c.kind));

        QtMessageCapture capture;
        QElapsedTimer clock;
        clock.start();
        const auto user = VelkMacKeychainTrustInstaller().installRootCaToLoginKeychain(rootPem);
        const auto firefox = VelkMacFirefoxNssInstaller().installRootCaToFirefoxProfiles(rootPem);
        // Before the check, certutil or the library waited here until their time-outs (10 s and more),
        // which the errors below would name; an open that never ends is held for ever.
        EXPECT_LT(clock.elapsed(), PatientMs);
        EXPECT_FALSE(user.success);
        EXPECT_EQ(QStringLiteral("NSS database skipped: ") + QString::fromStdString(nssdb()) + why, user.error);
        EXPECT_EQ(0, capture.countContaining("[VelkMacKeychainTrustInstaller][SECURITY] Running:"));
        ASSERT_EQ(2, firefox.profiles.size());
        EXPECT_TRUE(firefox.profiles[0].ok);
        EXPECT_EQ(std::set<std::string>{rootSha1}, certificatesIn(profiles + "/a.good"));
        EXPECT_EQ(c.withoutCert9, firefox.success);
        if (c.withoutCert9) {
            EXPECT_EQ(std::set<std::string>{rootSha1}, certificatesIn(profiles + "/b.held"));
        } else {
            EXPECT_FALSE(firefox.profiles[1].ok);
            EXPECT_EQ(QStringLiteral("NSS database skipped: ") + QString::fromStdString(profiles + "/b.held") + why,
                      firefox.profiles[1].error);
        }
        if (!c.withoutCert9) {
            EXPECT_EQ(0, capture.countContaining(QString::fromStdString("sql:" + profiles + "/b.held")));
        }
        // The caller's warning names the database: nothing else warns of it.
        EXPECT_EQ(0, capture.texts(QtWarningMsg).filter(QStringLiteral("b.held")).size() +
                         capture.texts(QtCriticalMsg).filter(QStringLiteral("b.held")).size() +
                         capture.texts(QtWarningMsg).filter(QStringLiteral("nssdb")).size() +
                         capture.texts(QtCriticalMsg).filter(QStringLiteral("nssdb")).size())
            << capture.dump().toStdString();
        for (const std::string &folder : held) {
            struct stat info {};
            EXPECT_EQ(::lstat((folder + "/" + c.file).c_str(), &info), 0) << folder;
            EXPECT_TRUE(!S_ISREG(info.st_mode) || info.st_blocks < 64) << folder << ": left as it was";
        }
    }
}

// The module list beside a store (pkcs11.txt) is never read, as the stores are opened without it:
// one that is a FIFO, a device or a sparse giant refuses neither the shared store nor a profile,
// the root is trusted in both, and the list is left as it was.
TEST_F(TrustTest, AModuleListThatIsNoRegularFileRefusesNoStore)
{
    const std::string profiles = environment.home() + "/.config/mozilla/firefox";
    const TempDir &dir = environment.dir();
    const struct {
        const char *kind;
        std::function<void(const std::string &)> make;
        std::function<bool(const struct stat &)> leftAsItWas;
    } cases[] = {
        {"a FIFO", [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         [](const struct stat &info) { return S_ISFIFO(info.st_mode); }},
        {"a device", [](const std::string &path) { makeLink("/dev/zero", path); },
         [](const struct stat &info) { return S_ISLNK(info.st_mode); }},
        {"a sparse giant",
         [](const std::string &path) {
             writeFile(path, "");
             ASSERT_EQ(::truncate(path.c_str(), 1LL << 30), 0);
         },
         [](const struct stat &info) { return S_ISREG(info.st_mode) && info.st_size == (1LL << 30) && info.st_blocks < 64; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        QDir(QString::fromStdString(environment.home())).removeRecursively();
        createNssDatabase(nssdb());
        makeProfile(profiles, "a.default");
        const std::vector<std::string> stores{nssdb(), profiles + "/a.default"};
        for (const std::string &store : stores) {
            const std::string list = store + "/pkcs11.txt";
            ::unlink(list.c_str());
            c.make(list);
        }
        if (::testing::Test::HasFatalFailure())
            return;

        const auto user = VelkMacKeychainTrustInstaller().installRootCaToLoginKeychain(rootPem);
        const auto firefox = VelkMacFirefoxNssInstaller().installRootCaToFirefoxProfiles(rootPem);
        EXPECT_TRUE(user.success) << user.error.toStdString();
        EXPECT_TRUE(firefox.success) << firefox.error.toStdString();
        ASSERT_EQ(1, firefox.profiles.size());
        EXPECT_TRUE(firefox.profiles[0].ok) << firefox.profiles[0].error.toStdString();
        for (const std::string &store : stores) {
            SCOPED_TRACE(store);
            // Read from a copy: certutil would read the list.
            const std::string copy = copyWithoutModuleList(dir, store);
            EXPECT_EQ(std::set<std::string>{rootSha1}, certificatesIn(copy));
            EXPECT_EQ(store == nssdb() ? "C,," : "CT,C,C", trustOf(copy, NICKNAME));
            struct stat info {};
            ASSERT_EQ(::lstat((store + "/pkcs11.txt").c_str(), &info), 0);
            EXPECT_TRUE(c.leftAsItWas(info));
        }
    }
}

TEST_F(TrustTest, AFailingProfileDoesNotStopTheOthers)
{
    createNssDatabase(profile("a.first"));
    createNssDatabase(profile("b.second"));
    // b.second's certificate file is no database NSS can read.
    writeFile(profile("b.second") + "/cert9.db", QByteArray(4096, 'g'));

    QtMessageCapture capture;
    VelkMacFirefoxNssInstaller installer;
    const auto result = installer.installRootCaToFirefoxProfiles(rootPem);
    EXPECT_FALSE(result.success);
    ASSERT_EQ(2, result.profiles.size());
    EXPECT_TRUE(result.profiles[0].ok);
    EXPECT_FALSE(result.profiles[1].ok);
    EXPECT_TRUE(result.profiles[1].error.startsWith(QStringLiteral("Failed to read profile: ") +
                                                    QString::fromStdString(profile("b.second"))))
        << result.profiles[1].error.toStdString();
    EXPECT_TRUE(capture.has(QtWarningMsg, "[VelkMacFirefoxNssInstaller][WARN] Firefox NSS installation completed with partial failures."));
    EXPECT_TRUE(capture.has(QtInfoMsg, "[VelkMacFirefoxNssInstaller][DONE] successCount= 1 totalProfiles= 2 overallSuccess= false"));
}

TEST_F(TrustTest, FirefoxWithoutProfilesOrWithoutCertutil)
{
    {
        QtMessageCapture capture;
        VelkMacFirefoxNssInstaller installer;
        const auto result = installer.installRootCaToFirefoxProfiles(rootPem);
        EXPECT_TRUE(result.success);
        EXPECT_TRUE(result.profiles.isEmpty());
        EXPECT_TRUE(capture.has(QtInfoMsg, QStringLiteral("[VelkMacFirefoxNssInstaller][INFO] Firefox profile directory not found: ") +
                                               QString::fromStdString(environment.home() + "/.mozilla/firefox")));
        EXPECT_TRUE(capture.has(QtInfoMsg, "[VelkMacFirefoxNssInstaller][INFO] No Firefox NSS profiles found."));
        EXPECT_EQ(0, capture.countContaining("[CERTUTIL]"));
        EXPECT_EQ(0, capture.countContaining("[DONE]"));
    }
    // certutil is not needed: the profile is served through the NSS library.
    createNssDatabase(profile("a.default"));
    const std::string notExecutable = environment.dir().file("not-executable/certutil");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(environment.dir().file("not-executable"))));
    writeFile(notExecutable, "#!/bin/sh\n");
    for (const std::string &program : {std::string("/nonexistent/certutil"), notExecutable}) {
        CertutilProgram standIn(program);
        VelkMacFirefoxNssInstaller installer;
        const auto result = installer.installRootCaToFirefoxProfiles(rootPem);
        EXPECT_TRUE(result.success) << result.error.toStdString();
        ASSERT_EQ(1, result.profiles.size());
        EXPECT_TRUE(result.profiles[0].ok);
        EXPECT_EQ("CT,C,C", trustOf(profile("a.default"), NICKNAME));
    }
}

// A user database NSS cannot read: the search warns, no deletion is tried, the addition fails
// with the reason, and the file is left as it was.
TEST_F(TrustTest, AnUnreadableUserDatabaseIsReportedAndLeftAsItIs)
{
    createNssDatabase(nssdb());
    const std::string certificates = nssdb() + "/cert9.db";
    const QByteArray garbage(4096, 'g');
    writeFile(certificates, garbage);
    QtMessageCapture capture;
    VelkMacKeychainTrustInstaller installer;
    const auto result = installer.installRootCaToLoginKeychain(rootPem);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.error.startsWith(QStringLiteral("adding the trusted root failed: NSS database could not be opened: sql:") +
                                        QString::fromStdString(nssdb())))
        << result.error.toStdString();
    EXPECT_EQ(0, result.deleteAttemptCount);
    // One open, which fails: nothing is tried after it.
    EXPECT_EQ(1, capture.countContaining("[NssTrustStore][READ] sql:")) << capture.dump().toStdString();
    EXPECT_EQ(0, capture.countContaining("[NssTrustStore][WRITE]")) << capture.dump().toStdString();
    EXPECT_EQ(garbage, readFile(certificates));
}

// A replacement in a store of many certificates deletes the stale root alone and runs no
// certutil: the NSS library in the process does it all.
TEST_F(TrustTest, AReplacementRunsNoToolWhateverTheStoreHolds)
{
    createNssDatabase(nssdb());
    const std::string database = shellQuote("sql:" + nssdb());
    for (int i = 0; i < 12; ++i) {
        const std::string file = environment.dir().file("other-" + std::to_string(i) + ".pem");
        makeSelfSignedCa(file, "Other CA " + std::to_string(i));
        int status = 0;
        certutil("-A -d " + database + " -n " + shellQuote("Other CA " + std::to_string(i)) + " -t C,, -i " +
                     shellQuote(file),
                 &status);
        ASSERT_EQ(0, status);
    }
    makeSelfSignedCa(environment.dir().file("stale.pem"), NICKNAME);
    int status = 0;
    certutil("-A -d " + database + " -n " + shellQuote(NICKNAME) + " -t C,, -i " +
                 shellQuote(environment.dir().file("stale.pem")),
             &status);
    ASSERT_EQ(0, status);

    TempDir tools;
    const std::string log = tools.file("runs.log");
    writeFile(tools.file("certutil"), QByteArray::fromStdString("#!/bin/sh\necho \"$*\" >> " + log + "\nexit 1\n"));
    QFile::setPermissions(QString::fromStdString(tools.file("certutil")), QFile::ReadOwner | QFile::ExeOwner);
    CertutilProgram program(tools.file("certutil"));
    VelkMacKeychainTrustInstaller installer;
    const auto result = installer.installRootCaToLoginKeychain(rootPem);
    ASSERT_TRUE(result.success) << result.error.toStdString();
    EXPECT_EQ(QStringList{QString::fromStdString(sha1Of(environment.dir().file("stale.pem")))}, result.deletedSha1Hashes);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(log))) << readFile(log).toStdString();
    EXPECT_EQ(13u, certificatesIn(nssdb()).size());
    EXPECT_EQ("C,,", trustOf(nssdb(), NICKNAME));
}

TEST_F(TrustTest, ADeleteThatReportsABadDatabaseInAnyCaseIsTolerated)
{
    createNssDatabase(profile("a.default"));
    CertutilProgram program(fakeCertutil(environment.dir(), " -D ", "echo 'certutil: sec_error_bad_database' >&2; exit 1"));
    VelkMacFirefoxNssInstaller installer;
    const auto result = installer.installRootCaToFirefoxProfiles(rootPem);
    EXPECT_TRUE(result.success);
    ASSERT_EQ(1, result.profiles.size());
    EXPECT_TRUE(result.profiles[0].ok);
    EXPECT_EQ("CT,C,C", trustOf(profile("a.default"), NICKNAME));
}

// A record of the stores that trusted the root, carried from one run of both installers to the
// next as the settings keep it: a store whose database stands as it stood is not read; one whose
// root was taken out, one whose database was put back by a copy or has a journal beside it is
// read (and the root added where it went); a record of another root reads every store.
TEST_F(TrustTest, ARecordSkipsTheStoresWhoseDatabaseStandsAsItStood)
{
    const std::string firefox = environment.home() + "/.mozilla/firefox";
    makeProfile(firefox, "a.default");
    makeProfile(firefox, "b.default");
    const std::string a = profile("a.default");
    const std::string b = profile("b.default");
    const std::string shared = xdgNssdb();
    const QString root = QStringLiteral("fingerprint of this root");
    const auto shell = [](const std::string &command) { ASSERT_EQ(runCommand(command), 0) << command; };
    const struct {
        const char *what;
        std::function<void(QStringList *record)> change;
        std::set<std::string> read;
    } runs[] = {
        {"no record", [](QStringList *) {}, {shared, a, b}},
        {"nothing changed", [](QStringList *) {}, {}},
        {"the root taken out of a",
         [&](QStringList *) {
             int status = 0;
             certutil("-D -d " + shellQuote("sql:" + a) + " -n " + shellQuote(NICKNAME), &status);
             ASSERT_EQ(status, 0);
         },
         {a}},
        {"b's database put back by a copy",
         [&](QStringList *) {
             shell("cp -p " + shellQuote(b + "/cert9.db") + " " + shellQuote(b + "/copy.db") + " && mv " +
                   shellQuote(b + "/copy.db") + " " + shellQuote(b + "/cert9.db"));
         },
         {b}},
        {"an empty journal beside a's database", [&](QStringList *) { writeFile(a + "/cert9.db-journal", ""); }, {a}},
        {"the journal gone, a not yet recorded again",
         [&](QStringList *) { QFile::remove(QString::fromStdString(a + "/cert9.db-journal")); }, {a}},
        {"a record of another root", [](QStringList *record) { (*record)[0] = QStringLiteral("another root"); },
         {shared, a, b}},
        {"nothing changed again", [](QStringList *) {}, {}},
    };
    // As the settings keep it between runs.
    QStringList kept;
    for (const auto &step : runs) {
        SCOPED_TRACE(step.what);
        step.change(&kept);
        TrustedStoreRecord record(root, kept);
        QtMessageCapture capture;
        EXPECT_TRUE(VelkMacKeychainTrustInstaller().installRootCaToLoginKeychain(rootPem, &record).success)
            << capture.dump().toStdString();
        EXPECT_TRUE(VelkMacFirefoxNssInstaller().installRootCaToFirefoxProfiles(rootPem, &record).success)
            << capture.dump().toStdString();
        std::set<std::string> read;
        const QString prefix = QStringLiteral("[NssTrustStore][READ] sql:");
        for (const QString &message : capture.containing(prefix))
            read.insert(message.mid(message.indexOf(prefix) + prefix.size()).toStdString());
        EXPECT_EQ(read, step.read);
        kept = record.toSettings();
        for (const std::string &store : {shared, a, b})
            EXPECT_EQ(std::set<std::string>{rootSha1}, certificatesIn(store)) << store;
    }
}

namespace {

// Whether the process is asleep in an open, as a FIFO's writer waits for a reader.
bool waitingInOpen(pid_t pid)
{
    const auto read = [pid](const char *name) {
        QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray stat = read("stat");
    const int afterName = stat.lastIndexOf(')');
    const QByteArray call = read("syscall");
    return afterName > 0 && stat.mid(afterName + 2, 1) == "S" &&
           call.startsWith(QByteArray::number(SYS_openat) + ' ');
}

} // namespace

// A cert9.db that is a FIFO, put in a recorded store's place: its state is not told, so the store
// is read again and not noted, and the file is never opened: a program waiting to write to the
// FIFO is not let through by the check.
TEST_F(TrustTest, ARecordNeverOpensADatabaseThatIsNoRegularFile)
{
    const std::string folder = profile("a.default");
    createNssDatabase(folder);
    const QString root = QStringLiteral("fingerprint of this root");
    const QString store = QString::fromStdString(folder);
    const std::optional<TrustStoreFileState> recorded = trustStoreFileState(store);
    ASSERT_TRUE(recorded);
    TrustedStoreRecord first(root, QVariant());
    first.trusted(store, recorded);
    const QStringList kept = first.toSettings();
    ASSERT_EQ(kept.size(), 2);

    const std::string database = folder + "/cert9.db";
    ASSERT_EQ(::unlink(database.c_str()), 0);
    ASSERT_EQ(::mkfifo(database.c_str(), 0600), 0);
    const pid_t writer = ::fork();
    if (writer == 0)
        ::_exit(::open(database.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    ASSERT_GT(writer, 0);
    const bool waiting = waitUntil([&] { return waitingInOpen(writer); }, PatientMs);

    TrustedStoreRecord next(root, kept);
    EXPECT_FALSE(next.unchanged(store));
    EXPECT_FALSE(trustStoreFileState(store));
    next.trusted(store, recorded);
    EXPECT_TRUE(next.toSettings().isEmpty()) << next.toSettings().join('\n').toStdString();
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(waitingInOpen(writer)) << "the check opened the FIFO";

    // A reader of our own lets the writer go.
    ::close(::open(database.c_str(), O_RDONLY | O_NONBLOCK));
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The processes this test started that still run.
std::string childrenOfThisProcess()
{
    std::string children;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        children += readFile("/proc/self/task/" + task.toStdString() + "/children").toStdString();
    return children;
}

// The service and its store program each say their protocol version first. A program of another
// version (a package upgrade under a running service) is ended with a record naming both and is
// sent nothing but the hello; the program, given another version or no hello, serves nothing and
// says both versions.
TEST_F(TrustTest, AStoreProgramOfAnotherVersionIsEndedAndRefusesAParentWithoutTheHello)
{
    const TempDir &dir = environment.dir();
    const std::string heard = dir.file("heard");
    const std::string standIn = dir.file("tolvane-trust-stores-v2");
    // It outlives the service's SIGTERM, to write down all it was sent.
    writeFile(standIn, QByteArray::fromStdString("#!/bin/sh\ntrap '' TERM\necho 'hello 2'\ncat > " + shellQuote(heard) + "\n"));
    ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
    makeProfile(environment.home() + "/.mozilla/firefox", "a.other");
    TrustStoreRunner::setProgram(QString::fromStdString(standIn));
    const QVector<TrustStoreJob> jobs{{QString::fromStdString(profile("a.other"))}, {QString::fromStdString(nssdb())}};
    QVector<TrustStoreOutcome> outcomes;
    {
        TrustStoreRunner runner;
        outcomes = trustRootInStores(rootPem, jobs, nullptr, runner);
    }
    TrustStoreRunner::setProgram(QStringLiteral(TOLVANE_TRUST_STORES_PROGRAM));
    ASSERT_EQ(outcomes.size(), 2);
    for (const TrustStoreOutcome &outcome : outcomes) {
        EXPECT_TRUE(outcome.left);
        EXPECT_EQ(outcome.error.toStdString(), "the store program " + standIn +
                                                   " speaks protocol version 2, this service protocol version 1: it is ended");
    }
    EXPECT_TRUE(waitUntil([&] { return readFile(heard) == "hello 1\n"; }, PatientMs)) << readFile(heard).toStdString();
    EXPECT_EQ("", trustOf(profile("a.other"), NICKNAME));

    const struct {
        const char *input;
        const char *service;
    } parents[] = {{"root 00\\nstore user 00\\n", "no hello"}, {"hello 7\\nroot 00\\n", "protocol version 7"}};
    for (const auto &parent : parents) {
        SCOPED_TRACE(parent.input);
        std::string output;
        const int status = runCommand("printf '" + std::string(parent.input) + "' | " +
                                      shellQuote(TOLVANE_TRUST_STORES_PROGRAM) + "; echo \"status $?\"", &output);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, std::string("hello 1\ntolvane-trust-stores: this store program speaks protocol version 1, the service ") +
                              parent.service + ": it is not served\nstatus 2\n");
    }
}

// A store whose open does not return (held through the store program's seam; the short bound is
// that store's alone) is left once its bound passed, and the stores after it get the root from a
// new program; a store program that dies under a store (killed here) leaves that store alone as
// well. Either way no program is left when the run returns, and the store gets the root at the
// next run.
TEST_F(TrustTest, AStoreThatDoesNotAnswerIsLeftAndTheOthersGetTheRoot)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the store program killed" : "the bound passed");
        const std::string firefox = environment.dir().file(killed ? "killed" : "bound");
        for (const char *name : {"a.first", "b.held", "c.last"})
            makeProfile(firefox, name);
        const std::string held = firefox + "/b.held";
        const std::string release = firefox + "/release";
        qputenv("TOLVANE_TEST_HOLD_STORE", QByteArray::fromStdString(held));
        qputenv("TOLVANE_TEST_HOLD_STORE_RELEASE", QByteArray::fromStdString(release));
        const QVector<TrustStoreJob> jobs{{QString::fromStdString(firefox + "/a.first")},
                                          {QString::fromStdString(held)},
                                          {QString::fromStdString(firefox + "/c.last")}};
        QVector<TrustStoreOutcome> outcomes;
        {
            TrustStoreRunner runner(killed ? 60000 : 1500);
            std::thread killer;
            if (killed) {
                killer = std::thread([holding = release + ".holding"] {
                    // The program, once it says it holds the store (the stores before it may take
                    // any time on a loaded machine); the test's own process alone holds none.
                    for (int waited = 0; waited < PatientMs && ::access(holding.c_str(), F_OK) != 0; waited += 10)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    const std::string child = childrenOfThisProcess();
                    if (!child.empty())
                        ::kill(std::stoi(child), SIGKILL);
                });
            }
            outcomes = trustRootInStores(rootPem, jobs, nullptr, runner);
            if (killer.joinable())
                killer.join();
        }
        EXPECT_EQ(childrenOfThisProcess(), "") << "no store program after the run";
        ASSERT_EQ(3, outcomes.size());
        EXPECT_TRUE(outcomes[0].ok) << outcomes[0].error.toStdString();
        EXPECT_FALSE(outcomes[1].ok);
        EXPECT_TRUE(outcomes[1].left);
        EXPECT_EQ(killed ? QStringLiteral("the store program ended while it served ") + QString::fromStdString(held)
                         : QStringLiteral("not done within 1.5 s: ") + QString::fromStdString(held) +
                               QStringLiteral(", tried again later"),
                  outcomes[1].error);
        EXPECT_TRUE(outcomes[2].ok) << outcomes[2].error.toStdString();
        for (const std::string &store : {firefox + "/a.first", firefox + "/c.last"})
            EXPECT_EQ("CT,C,C", trustOf(store, NICKNAME)) << store;
        EXPECT_EQ("", trustOf(held, NICKNAME));

        writeFile(release, "");
        TrustStoreRunner again;
        const QVector<TrustStoreOutcome> later = trustRootInStores(rootPem, {jobs[1]}, nullptr, again);
        EXPECT_TRUE(later[0].ok) << later[0].error.toStdString();
        EXPECT_EQ("CT,C,C", trustOf(held, NICKNAME));
        qunsetenv("TOLVANE_TEST_HOLD_STORE");
        qunsetenv("TOLVANE_TEST_HOLD_STORE_RELEASE");
    }
#endif
}
