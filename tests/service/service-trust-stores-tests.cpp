// The built service and scripts/uninstall.sh against the certificate stores of a private home:
// which of Chromium's stores gets the root, Firefox's sandboxed profile folders, a profile made
// after the first start, a start that finds every store trusting the root, and two starts at once.
// Every store is read back with certutil. A token module a store lists never runs in the service.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "service-process.h"

using namespace tolvane::test;

namespace {

const std::string ROOT_NAME = "Tolvane Localhost Root CA";
const std::string USER_ROOT = "User Root";

std::string listing(const std::string &folder)
{
    std::string output;
    runCommand("certutil -L -d " + shellQuote("sql:" + folder) + " 2>&1", &output);
    return output;
}

bool holdsRoot(const std::string &folder)
{
    return listing(folder).find(ROOT_NAME) != std::string::npos;
}

bool exists(const std::string &path)
{
    return QFileInfo::exists(QString::fromStdString(path));
}

// An empty-password store with a root of the user's own in it (that must stay).
void makeStore(const std::string &folder, const std::string &userRootPem)
{
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    std::string output;
    ASSERT_EQ(runCommand("certutil -N --empty-password -d " + shellQuote("sql:" + folder) + " 2>&1", &output), 0)
        << output;
    ASSERT_EQ(runCommand("certutil -A -d " + shellQuote("sql:" + folder) + " -n " + shellQuote(USER_ROOT) +
                             " -t C,, -i " + shellQuote(userRootPem) + " 2>&1",
                         &output),
              0)
        << output;
}

// A self-signed authority of the user's, by openssl.
std::string makeUserRoot(const TempDir &dir)
{
    const std::string pem = dir.file("user-root.pem");
    std::string output;
    EXPECT_EQ(runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
                         "-days 30 -subj /CN=User\\ Root -addext basicConstraints=critical,CA:TRUE -out " +
                             shellQuote(pem) + " 2>&1",
                         &output),
              0)
        << output;
    return pem;
}

// A Firefox profile folder and its profiles.ini as the packaging's Firefox writes them.
void makeProfile(const std::string &root, const std::string &name, const std::string &userRootPem)
{
    makeStore(root + "/" + name, userRootPem);
    const std::string list = root + "/profiles.ini";
    const QByteArray before = exists(list) ? readFile(list) : QByteArray("[General]\nStartWithLastProfile=1\nVersion=2\n\n");
    const int index = int(before.count("[Profile"));
    writeFile(list, before + "[Profile" + QByteArray::number(index) + "]\nName=" + QByteArray::fromStdString(name) +
                        "\nIsRelative=1\nPath=" + QByteArray::fromStdString(name) + "\nDefault=1\n\n");
}

// One start until it serves, then its end; its standard output (the installers' tool-run records).
std::string startOnce(const std::string &home, const std::vector<std::pair<std::string, std::string>> &environment = {})
{
    // The log holds the toolkit's records too (the trust tools' runs; its standard error repeats
    // them), after those of the earlier starts.
    const QString logPath = QString::fromStdString(home + "/Library/Logs/Tolvane/tolvane-service.log");
    const std::size_t earlier = QFile::exists(logPath) ? std::size_t(readFile(logPath.toStdString()).size()) : 0;
    ServiceProcess service(home, environment);
    EXPECT_TRUE(service.waitUntilServing()) << service.standardOutput() << service.log();
    EXPECT_TRUE(service.waitForLog("TolvaneService Started Successfully"));
    EXPECT_TRUE(service.waitForStoresChecked()) << service.standardOutput();
    const std::string log = service.log();
    return log.size() >= earlier ? log.substr(earlier) : log;
}

// scripts/uninstall.sh for the home, with an empty prefix of its own.
std::string uninstall(const std::string &home, const std::string &dataHome)
{
    std::string output;
    const int status = runCommand("env -u XDG_RUNTIME_DIR HOME=" + shellQuote(home) + " XDG_CONFIG_HOME=" +
                                      shellQuote(home + "/.config") + " XDG_DATA_HOME=" + shellQuote(dataHome) +
                                      " TOLVANE_PREFIX=" + shellQuote(home + "/tolvane-prefix") + " bash " +
                                      shellQuote(sourcePath("scripts/uninstall.sh")) + " 2>&1",
                                  &output);
    EXPECT_EQ(status, 0) << output;
    return output;
}

class ServiceTrustStores : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (runCommand("command -v certutil >/dev/null") != 0)
            TOOL_MISSING("certutil");
    }
};

} // namespace

// Chromium reads ~/.pki/nssdb once it is there, else the store below the data folder, which its
// first TLS connection makes: the service trusts the root in the one Chromium reads, never makes
// ~/.pki/nssdb beside the other, and uninstall.sh takes the root out of both.
TEST_F(ServiceTrustStores, TheRootGoesIntoTheStoreChromiumReads)
{
    const struct {
        const char *what;
        bool shared;          // ~/.pki/nssdb there before the start
        bool xdg;             // the data folder's store there before the start
        bool dataHomeElsewhere; // XDG_DATA_HOME names a folder other than ~/.local/share
        bool sharedServed;    // the root expected in ~/.pki/nssdb, else in the data folder's store
    } rows[] = {
        {"no store", false, false, false, false},
        {"only ~/.pki/nssdb", true, false, false, true},
        {"only the XDG store", false, true, false, false},
        {"both", true, true, false, true},
        {"XDG_DATA_HOME set, no store", false, false, true, false},
        {"XDG_DATA_HOME set, a store there", false, true, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir home;
        const std::string userRoot = makeUserRoot(home);
        const std::string dataHome = row.dataHomeElsewhere ? home.path() + "/data" : home.path() + "/.local/share";
        const std::string shared = home.path() + "/.pki/nssdb";
        const std::string xdg = dataHome + "/pki/nssdb";
        if (row.shared)
            makeStore(shared, userRoot);
        if (row.xdg)
            makeStore(xdg, userRoot);
        startOnce(home.path(), {{"XDG_DATA_HOME", dataHome}});

        const std::string served = row.sharedServed ? shared : xdg;
        const std::string other = row.sharedServed ? xdg : shared;
        EXPECT_TRUE(holdsRoot(served)) << served << "\n" << listing(served);
        EXPECT_EQ(exists(other), row.shared && row.xdg) << other << ": made beside the store Chromium reads";
        if (exists(other)) {
            EXPECT_FALSE(holdsRoot(other)) << listing(other);
        }
        if (row.dataHomeElsewhere) {
            EXPECT_FALSE(exists(home.path() + "/.local/share/pki")) << "the default data folder's store";
        }
        for (const std::string &store : {shared, xdg}) {
            if (exists(store) && (store == shared ? row.shared : row.xdg)) {
                EXPECT_NE(listing(store).find(USER_ROOT), std::string::npos) << store;
            }
        }

        const std::string removal = uninstall(home.path(), dataHome);
        for (const std::string &store : {shared, xdg}) {
            if (!exists(store))
                continue;
            EXPECT_FALSE(holdsRoot(store)) << store << "\n" << removal;
            if (store == shared ? row.shared : row.xdg) {
                EXPECT_NE(listing(store).find(USER_ROOT), std::string::npos) << store;
            }
        }
        EXPECT_NE(removal.find("\"" + ROOT_NAME + "\" from " + served + "\n"), std::string::npos) << removal;
    }
}

// Flathub's and Snap's Firefox keep their profiles in the sandboxes' folders; a profile made
// after the first start gets the root at the next; a start that finds every store holding the
// root writes none of them.
TEST_F(ServiceTrustStores, SandboxedAndLaterProfilesGetTheRootAndAHeldRootCostsNoWrite)
{
    TempDir home;
    const std::string userRoot = makeUserRoot(home);
    const std::vector<std::string> roots = {
        home.path() + "/.var/app/org.mozilla.firefox/.mozilla/firefox",
        home.path() + "/.var/app/org.mozilla.firefox/config/mozilla/firefox",
        home.path() + "/snap/firefox/common/.mozilla/firefox",
    };
    std::vector<std::string> profiles;
    for (const std::string &root : roots) {
        makeProfile(root, "sandboxed.default", userRoot);
        profiles.push_back(root + "/sandboxed.default");
    }
    // A link to a profile of another folder: that profile is served once.
    ASSERT_EQ(::symlink(profiles[0].c_str(), (roots[2] + "/linked.default").c_str()), 0);

    const std::string first = startOnce(home.path());
    for (const std::string &profile : profiles) {
        EXPECT_TRUE(holdsRoot(profile)) << profile << "\n" << first;
        EXPECT_NE(listing(profile).find(USER_ROOT), std::string::npos) << profile;
        EXPECT_EQ(storeWritesFrom(first, 0, profile), 1u) << "one addition, nothing to delete: " << profile;
    }
    EXPECT_EQ(storeWritesFrom(first, 0, roots[2] + "/linked.default"), 0u);

    const std::string later = home.path() + "/.config/mozilla/firefox/later.default-esr";
    makeProfile(home.path() + "/.config/mozilla/firefox", "later.default-esr", userRoot);
    const std::string second = startOnce(home.path());
    const std::size_t secondStart = 0;
    EXPECT_TRUE(holdsRoot(later)) << second.substr(secondStart);
    EXPECT_EQ(storeWritesFrom(second, secondStart), 1u) << second.substr(secondStart);
    EXPECT_EQ(storeWritesFrom(second, secondStart, later), 1u);

    const std::string third = startOnce(home.path());
    const std::size_t thirdStart = 0;
    EXPECT_EQ(storeWritesFrom(third, thirdStart), 0u) << third.substr(thirdStart);
    EXPECT_NE(third.find("JSONP Service: Firefox NSS profiles already trust the root. Profiles=4", thirdStart),
              std::string::npos)
        << third.substr(thirdStart);

    const std::string removal = uninstall(home.path(), home.path() + "/.local/share");
    profiles.push_back(later);
    for (const std::string &profile : profiles) {
        EXPECT_FALSE(holdsRoot(profile)) << profile << "\n" << removal;
        EXPECT_NE(listing(profile).find(USER_ROOT), std::string::npos) << profile;
    }
    EXPECT_EQ(removal.find("linked.default"), std::string::npos) << "the profile is handled once\n" << removal;
}

// The service's settings with the line of the stores' record changed by the edit.
void editStoresRecord(const std::string &settingsPath, const std::function<std::string(const std::string &)> &edit)
{
    const std::string settings = readFile(settingsPath).toStdString();
    const std::size_t begin = settings.find("\ntrustedStores=");
    ASSERT_NE(begin, std::string::npos) << settings;
    const std::size_t end = settings.find('\n', begin + 1);
    const std::string line = settings.substr(begin + 1, end - begin - 1);
    writeFile(settingsPath, QByteArray::fromStdString(settings.substr(0, begin + 1) + edit(line) + settings.substr(end)));
}

// A start reads again only a store that is new or changed since the last start: one left as it
// was is not opened, one whose root was taken out with certutil and a profile made since get the
// root; a record that is missing, damaged, of another root or too long makes the start read every
// store, and the next start reads none again.
TEST_F(ServiceTrustStores, AStartReadsOnlyTheStoresNewOrChangedSinceTheLastOne)
{
    TempDir home;
    const std::string userRoot = makeUserRoot(home);
    const std::string firefox = home.path() + "/.mozilla/firefox";
    const std::string shared = home.path() + "/.pki/nssdb";
    makeStore(shared, userRoot);
    makeProfile(firefox, "a.default-release", userRoot);
    makeProfile(firefox, "b.default-release", userRoot);
    std::vector<std::string> stores = {shared, firefox + "/a.default-release", firefox + "/b.default-release"};
    std::string settingsPath;
    std::string log; // of every start so far
    // This start's records alone (its standard output), once it serves.
    const auto start = [&home, &settingsPath, &log] {
        ServiceProcess service(home.path());
        EXPECT_TRUE(service.waitUntilServing()) << service.standardOutput() << service.log();
        EXPECT_TRUE(service.waitForLog("TolvaneService Started Successfully"));
        EXPECT_TRUE(service.waitForStoresChecked()) << service.standardOutput();
        settingsPath = service.settingsPath();
        log = service.log();
        return service.standardOutput();
    };
    const auto expectEveryStoreTrusts = [&stores] {
        for (const std::string &store : stores) {
            EXPECT_TRUE(holdsRoot(store)) << store << "\n" << listing(store);
            EXPECT_NE(listing(store).find(USER_ROOT), std::string::npos) << store;
        }
    };

    const std::string first = start();
    for (const std::string &store : stores)
        EXPECT_EQ(storeWritesFrom(first, 0, store), 1u) << store << "\n" << first;
    expectEveryStoreTrusts();

    const std::string unchanged = start();
    EXPECT_EQ(storeReadsFrom(unchanged, 0), 0u) << unchanged;
    EXPECT_EQ(storeWritesFrom(unchanged, 0), 0u) << unchanged;
    EXPECT_NE(log.find("JSONP Service: Firefox NSS profiles already trust the root. Profiles=2",
                       log.rfind("JSONP Service: Preparing")),
              std::string::npos)
        << log;

    std::string output;
    ASSERT_EQ(runCommand("certutil -D -d " + shellQuote("sql:" + stores[1]) + " -n " + shellQuote(ROOT_NAME) + " 2>&1",
                         &output),
              0)
        << output;
    ASSERT_FALSE(holdsRoot(stores[1]));
    makeProfile(firefox, "c.default-release", userRoot);
    stores.push_back(firefox + "/c.default-release");
    const std::string changed = start();
    for (const std::string &store : {stores[1], stores[3]}) {
        EXPECT_GE(storeReadsFrom(changed, 0, store), 1u) << store << "\n" << changed;
        EXPECT_EQ(storeWritesFrom(changed, 0, store), 1u) << store << "\n" << changed;
    }
    for (const std::string &store : {stores[0], stores[2]})
        EXPECT_EQ(storeReadsFrom(changed, 0, store), 0u) << store << "\n" << changed;
    expectEveryStoreTrusts();

    std::string tooLong;
    // A record holds at most 2048 stores (a thousand Firefox profiles and more).
    for (int i = 0; i < 2048; ++i)
        tooLong += ", 28672 1 1 1 1 /nowhere/" + std::to_string(i);
    const struct {
        const char *what;
        std::function<std::string(const std::string &)> edit;
    } records[] = {
        {"no record", [](const std::string &) { return std::string(); }},
        {"not a list", [](const std::string &) { return std::string("trustedStores=damaged"); }},
        {"another root",
         [](const std::string &line) {
             return "trustedStores=" + std::string(64, '0') + line.substr(std::string("trustedStores=").size() + 64);
         }},
        {"a damaged entry", [](const std::string &line) { return line + ", 28672 1 1 x 1 /nowhere"; }},
        {"a relative folder", [](const std::string &line) { return line + ", 28672 1 1 1 1 nowhere"; }},
        {"more stores than a record holds", [&tooLong](const std::string &line) { return line + tooLong; }},
    };
    for (const auto &record : records) {
        SCOPED_TRACE(record.what);
        editStoresRecord(settingsPath, record.edit);
        const std::string damaged = start();
        for (const std::string &store : stores)
            EXPECT_EQ(storeReadsFrom(damaged, 0, store), 1u) << store << "\n" << damaged;
        EXPECT_EQ(storeWritesFrom(damaged, 0), 0u) << damaged;
        const std::string after = start();
        EXPECT_EQ(storeReadsFrom(after, 0), 0u) << after;
    }
    expectEveryStoreTrusts();
}

// The trust a store gives the root, read with certutil from a copy of its cert9.db and key4.db in
// a folder with no module list (so that certutil loads no module the store lists).
std::string rootTrustInCopy(const TempDir &dir, const std::string &store)
{
    const std::string copy = dir.file("copy-" + std::to_string(::rand()));
    runCommand("mkdir -p " + shellQuote(copy) + " && cp " + shellQuote(store + "/cert9.db") + " " +
               shellQuote(store + "/key4.db") + " " + shellQuote(copy));
    for (const QString &line : QString::fromStdString(listing(copy)).split(QLatin1Char('\n'))) {
        if (line.startsWith(QString::fromStdString(ROOT_NAME)))
            return line.mid(int(ROOT_NAME.size())).trimmed().toStdString();
    }
    return "not listed";
}

// A user's token module listed in a store for client certificates, that crashes, never returns or
// is slow when initialised, in ~/.pki/nssdb or in a Firefox profile: at a first start and later
// ones (one that finds the store as the last left it, one that reads it again, its database
// touched) the service serves, stays up, and the root is trusted in that store; the module never
// runs.
TEST_F(ServiceTrustStores, AModuleAStoreListsNeverRunsInTheService)
{
    const char *faults[] = {"C_Initialize crash", "C_Initialize hang", "C_Initialize sleep 3"};
    for (const char *fault : faults) {
        for (const bool firefox : {false, true}) {
            SCOPED_TRACE(std::string(fault) + (firefox ? " in a Firefox profile" : " in ~/.pki/nssdb"));
            TempDir home;
            const std::string userRoot = makeUserRoot(home);
            const std::string store =
                firefox ? home.path() + "/.mozilla/firefox/token.default" : home.path() + "/.pki/nssdb";
            if (firefox)
                makeProfile(home.path() + "/.mozilla/firefox", "token.default", userRoot);
            else
                makeStore(store, userRoot);
            const std::string moduleList = store + "/pkcs11.txt";
            writeFile(moduleList, readFile(moduleList) + "\nlibrary=" TOLVANE_TEST_PKCS11_MODULE "\nname=\"Token Module\"\n");
            const std::string events = home.file("module-events");
            const std::vector<std::pair<std::string, std::string>> environment = {
                {"TOLVANE_TEST_PKCS11_FAULT", fault}, {"TOLVANE_TEST_PKCS11_EVENTS", events}};
            const struct {
                const char *start;
                bool touched;
                int reads; // of the store; -1: the first start's, which vary with what it writes
            } starts[] = {{"first start", false, -1}, {"later start", false, 0}, {"later start, database touched", true, 1}};
            for (const auto &[start, touched, reads] : starts) {
                SCOPED_TRACE(start);
                if (touched) {
                    ASSERT_EQ(runCommand("touch " + shellQuote(store + "/cert9.db")), 0);
                }
                const auto begun = std::chrono::steady_clock::now();
                ServiceProcess service(home.path(), environment);
                ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput() << service.log();
                const auto listening = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - begun);
                std::cout << "time to listen, " << fault << (firefox ? ", Firefox profile, " : ", ~/.pki/nssdb, ")
                          << start << ": " << listening.count() << " ms" << std::endl;
                EXPECT_TRUE(service.waitForLog("TolvaneService Started Successfully"));
                EXPECT_TRUE(service.waitForStoresChecked()) << service.standardOutput();
                EXPECT_TRUE(service.running());
                if (reads >= 0) {
                    EXPECT_EQ(storeReadsFrom(service.standardOutput(), 0, store), std::size_t(reads))
                        << service.standardOutput();
                }
                EXPECT_EQ(rootTrustInCopy(home, store), firefox ? "CT,C,C" : "C,,");
                EXPECT_NE(listing(store).find(USER_ROOT), std::string::npos);
            }
            EXPECT_NE(readFile(moduleList).indexOf(TOLVANE_TEST_PKCS11_MODULE), -1) << "the module list stays";
            // The slow module notes here each C_Initialize that returned.
            EXPECT_FALSE(exists(events)) << readFile(events).toStdString();
        }
    }
}

// The processes the service started that still run (its store program while it works).
std::string childrenOf(pid_t pid)
{
    std::string children;
    for (const QString &task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        children += readFile("/proc/" + std::to_string(pid) + "/task/" + task.toStdString() + "/children").toStdString();
    return children;
}

// Firefox profiles "a.default", "b.held" and the third named, each with a root of the user's;
// returns their folder.
std::string makeThreeProfiles(const TempDir &home, const char *third)
{
    const std::string userRoot = makeUserRoot(home);
    const std::string firefox = home.path() + "/.mozilla/firefox";
    for (const char *name : {"a.default", "b.held", third})
        makeProfile(firefox, name, userRoot);
    return firefox;
}

// One store whose open does not return (held through the store program's seam, as a database on a
// network home that does not answer): with a new root, the other stores get it and the service
// listens once that store's bound passed; the held store is tried again a while later, and gets
// the root once it answers. With the root known, the service listens at once and serves while the
// held store is read. Once a trust step ends, no store program is left.
TEST_F(ServiceTrustStores, AStoreThatDoesNotAnswerHoldsNeitherTheOthersNorTheService)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    TempDir home;
    const std::string firefox = makeThreeProfiles(home, "c.default");
    const std::string held = firefox + "/b.held";
    const std::string release = home.file("release");
    const int boundMs = 2000;
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"TOLVANE_TEST_HOLD_STORE", held},
        {"TOLVANE_TEST_HOLD_STORE_RELEASE", release},
        {"TOLVANE_TEST_STORE_BOUND_MS", std::to_string(boundMs)},
        {"TOLVANE_TEST_TRUST_RETRY_MS", "1000"}};
    {
        SCOPED_TRACE("a new root");
        ServiceProcess service(home.path(), environment);
        ASSERT_TRUE(service.waitUntilServing()) << service.log();
        const std::string log = service.log();
        // The held store's bound passed before the service listened, and only that one's.
        const std::size_t left = log.find("[TrustStoreRunner] not done within 2 s: " + held);
        ASSERT_NE(left, std::string::npos) << log;
        EXPECT_LT(left, log.find("HttpListener: Listening")) << log;
        EXPECT_EQ(countOf(log, "[TrustStoreRunner] not done within"), 1u) << log;
        EXPECT_TRUE(holdsRoot(firefox + "/a.default"));
        EXPECT_TRUE(holdsRoot(firefox + "/c.default"));
        EXPECT_TRUE(holdsRoot(service.nssFolder()));
        EXPECT_FALSE(holdsRoot(held));
        // Tried again while the service serves: left again while it still does not answer.
        ASSERT_TRUE(service.waitForLog("The stores' check ended. allTrusted=0", 30000)) << service.log();
        EXPECT_EQ(childrenOf(service.pid()), "") << "no store program once the step ended";
        writeFile(release, "");
        ASSERT_TRUE(service.waitForLog("The stores' check ended. allTrusted=1", 30000)) << service.log();
        EXPECT_TRUE(holdsRoot(held)) << listing(held);
        EXPECT_NE(listing(held).find(USER_ROOT), std::string::npos);
        EXPECT_EQ(childrenOf(service.pid()), "");
        EXPECT_TRUE(service.running());
    }
    {
        SCOPED_TRACE("the root known, the held store changed since");
        QFile::remove(QString::fromStdString(release));
        std::string output;
        ASSERT_EQ(runCommand("certutil -D -d " + shellQuote("sql:" + held) + " -n " + shellQuote(ROOT_NAME) + " 2>&1",
                             &output),
                  0)
            << output;
        const std::string logPath = home.path() + "/Library/Logs/Tolvane/tolvane-service.log";
        const std::string read = "[NssTrustStore][READ] sql:" + held;
        const std::string checked = "The stores' check ended";
        const std::size_t readsBefore = countOf(readFile(logPath).toStdString(), read);
        const std::size_t checksBefore = countOf(readFile(logPath).toStdString(), checked);
        // A bound that lasts the test: the store stays held until it is released.
        std::vector<std::pair<std::string, std::string>> patient = environment;
        patient[2].second = "60000";
        ServiceProcess service(home.path(), patient);
        ASSERT_TRUE(service.waitUntilServing()) << service.log();
        EXPECT_EQ(countOf(service.log(), checked), checksBefore) << "not before listening";
        // Serving while the held store is being read.
        ASSERT_TRUE(service.waitForLog(read, 30000, readsBefore + 1)) << service.log();
        std::string body;
        EXPECT_EQ(curlService(service, "https://127.0.0.1:16357/", &body), 0);
        EXPECT_NE(childrenOf(service.pid()), "") << "the store program works";
        // The readiness window's record names the store being read, and the service.
        const std::string beingRead = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() + "/tolvane-service-store-being-read";
        EXPECT_EQ(std::to_string(service.pid()) + "\n" + held + "\n", readFile(beingRead).toStdString());
        writeFile(release, "");
        ASSERT_TRUE(service.waitForLog(checked, 30000, checksBefore + 1)) << service.log();
        EXPECT_NE(service.log().find("The stores' check ended. allTrusted=1", service.log().rfind(read)), std::string::npos);
        EXPECT_TRUE(holdsRoot(held));
        EXPECT_EQ(childrenOf(service.pid()), "");
        EXPECT_FALSE(exists(beingRead)) << "no store is read";
        // Every store was opened in the store program: no NSS library in the service's process.
        const std::string maps = readFile("/proc/" + std::to_string(service.pid()) + "/maps").toStdString();
        for (const char *library : {"libnss3", "libsoftokn3", "libnssutil3"})
            EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
#endif
}

// With the root known, one store whose database cannot even be looked at (held through a seam in
// the service's own look, as a home on a network file system that does not answer) and another
// changed since: the service serves, the changed store gets the root back, the check ends with its
// record once the held store's bound passed, and the held store is looked at again and found.
TEST_F(ServiceTrustStores, AStoreThatCannotBeLookedAtHoldsNeitherTheCheckNorTheOthers)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    TempDir home;
    const std::string firefox = makeThreeProfiles(home, "c.changed");
    const std::string held = firefox + "/b.held";
    const std::string changed = firefox + "/c.changed";
    {
        ServiceProcess first(home.path());
        ASSERT_TRUE(first.waitUntilServing()) << first.log();
    }
    ASSERT_TRUE(holdsRoot(changed));
    std::string output;
    ASSERT_EQ(runCommand("certutil -D -d " + shellQuote("sql:" + changed) + " -n " + shellQuote(ROOT_NAME) + " 2>&1",
                         &output),
              0)
        << output;
    const std::string release = home.file("release");
    const std::string logPath = home.path() + "/Library/Logs/Tolvane/tolvane-service.log";
    const std::string failed = "The stores' check ended. allTrusted=0";
    const std::string trusted = "The stores' check ended. allTrusted=1";
    const std::size_t failedBefore = countOf(readFile(logPath).toStdString(), failed);
    const std::size_t trustedBefore = countOf(readFile(logPath).toStdString(), trusted);
    ServiceProcess service(home.path(), {{"TOLVANE_TEST_HOLD_STORE_LOOK", held},
                                         {"TOLVANE_TEST_HOLD_STORE_RELEASE", release},
                                         {"TOLVANE_TEST_STORE_BOUND_MS", "2000"},
                                         {"TOLVANE_TEST_TRUST_RETRY_MS", "1000"}});
    ASSERT_TRUE(service.waitUntilServing()) << service.log();
    ASSERT_TRUE(service.waitForLog(failed, 60000, failedBefore + 1)) << service.log();
    EXPECT_NE(service.log().find("[TrustStep] not read within 2 s: " + held), std::string::npos) << service.log();
    EXPECT_TRUE(holdsRoot(changed)) << listing(changed);
    std::string body;
    EXPECT_EQ(curlService(service, "https://127.0.0.1:16357/", &body), 0);
    writeFile(release, "");
    ASSERT_TRUE(service.waitForLog(trusted, 60000, trustedBefore + 1)) << service.log();
    EXPECT_TRUE(holdsRoot(held));
    EXPECT_TRUE(service.running());
#endif
}

// Two services started at once on a fresh home: the LocalTLS files, the stores and the settings
// name one root and one leaf, and the service that listens serves that leaf. The second waits for
// the first's step as long as it takes (test builds): a loaded machine's step may outlast the 15 s
// a start waits.
TEST_F(ServiceTrustStores, TwoStartsAtOnceAgreeOnOneRoot)
{
    const std::vector<std::pair<std::string, std::string>> patient{
        {"TOLVANE_TEST_TLS_FOLDER_WAIT_MS", std::to_string(tolvane::test::PatientMs)}};
    const int delaysMs[] = {0, 60, 130, 200, 270, 340, 400, 470, 530, 600};
    for (const int delayMs : delaysMs) {
        SCOPED_TRACE("second start " + std::to_string(delayMs) + " ms later");
        TempDir home;
        makeProfile(home.path() + "/.mozilla/firefox", "a.default-release", makeUserRoot(home));
        ASSERT_TRUE(waitUntil([] { return runCommand("ss -Hltn 'sport = :16357' | grep -q .") != 0; }, 30000))
            << "another program listens on 127.0.0.1:16357";
        auto first = std::make_unique<ServiceProcess>(home.path(), patient);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        auto second = std::make_unique<ServiceProcess>(home.path(), patient);
        // One of them listens; the other ends with the port's status.
        ASSERT_TRUE(waitUntil([&] { return !first->running() || !second->running(); }, 60000));
        ServiceProcess &listening = first->running() ? *first : *second;
        ServiceProcess &ended = first->running() ? *second : *first;
        const int status = ended.signalAndWait(0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << ended.log();
        // Both write the home's one output file: the port tells that the other listens.
        ASSERT_TRUE(waitUntil([] { return runCommand("ss -Hltn 'sport = :16357' | grep -q .") == 0; }, 60000))
            << listening.log();
        ASSERT_TRUE(listening.waitForLog("TolvaneService Started Successfully"));

        const std::string rootPem = serviceRootCertificate(listening);
        const std::string leafPem = listening.localTlsFolder() + "/tolvane-localhost-leaf.pem";
        std::string rootSha256;
        ASSERT_EQ(runCommand("openssl x509 -in " + shellQuote(rootPem) + " -outform DER | sha256sum | cut -c1-64",
                             &rootSha256),
                  0);
        rootSha256.erase(rootSha256.find_last_not_of('\n') + 1);
        std::string leafSha1;
        runCommand("openssl x509 -in " + shellQuote(leafPem) + " -noout -fingerprint -sha1", &leafSha1);
        // The settings name the files' root and leaf.
        const std::string settings = readFile(listening.settingsPath()).toStdString();
        EXPECT_NE(settings.find("trustedRootSha256=" + rootSha256 + "\n"), std::string::npos) << settings;
        std::string settingsLeaf;
        runCommand("sed -n 's/^certBA=\"\\{0,1\\}@ByteArray(\\(.*\\))\"\\{0,1\\}$/\\1/p' " + shellQuote(listening.settingsPath()) +
                       " | sed 's/\\\\n/\\n/g' | openssl x509 -noout -fingerprint -sha1",
                   &settingsLeaf);
        EXPECT_EQ(settingsLeaf, leafSha1) << settings;
        // The served leaf is the files' leaf and verifies against the files' root.
        std::string served;
        runCommand("openssl s_client -connect 127.0.0.1:16357 -CAfile " + shellQuote(rootPem) +
                       " -verify_return_error </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha1",
                   &served);
        EXPECT_EQ(served, leafSha1);
        // Each store holds that root, once.
        for (const std::string &store : {listening.nssFolder(), home.path() + "/.mozilla/firefox/a.default-release"}) {
            std::string inStore;
            runCommand("certutil -L -d " + shellQuote("sql:" + store) + " -n " + shellQuote(ROOT_NAME) +
                           " -a | openssl x509 -outform DER | sha256sum | cut -c1-64",
                       &inStore);
            inStore.erase(inStore.find_last_not_of('\n') + 1);
            EXPECT_EQ(inStore, rootSha256) << store << "\n" << listing(store);
        }
        second.reset();
        first.reset();
    }
}

// Headless Chromium run first in a fresh home makes its store below the data folder; Tolvane's
// start then trusts its root there: the status page loads without a certificate error, and the
// certificate the user put in that store is still in the store Chromium reads.
TEST_F(ServiceTrustStores, ChromiumThatRanFirstKeepsItsStoreAndTrustsTheService)
{
    const char *const chromium = "/usr/bin/chromium";
    if (::access(chromium, X_OK) != 0)
        TOOL_MISSING(chromium);
    TempDir home;
    const std::string environment = "env HOME=" + shellQuote(home.path()) + " XDG_CONFIG_HOME=" +
                                    shellQuote(home.path() + "/.config") + " XDG_DATA_HOME=" +
                                    shellQuote(home.path() + "/.local/share") + " ";
    const auto load = [&](const std::string &url, const std::string &name) {
        std::string dom;
        runCommand(environment + "timeout --kill-after=5 90 " + chromium +
                       " --headless --no-sandbox --disable-gpu --disable-background-networking"
                       " --disable-component-update --disable-sync --no-first-run --disable-quic --user-data-dir=" +
                       shellQuote(home.file("chromium-profile")) + " --dump-dom " + shellQuote(url) + " 2>" +
                       shellQuote(home.file("chromium-" + name + ".log")),
                   &dom);
        return dom;
    };
    // Chromium's first TLS connection, to a server of a certificate of its own.
    std::string pid;
    ASSERT_EQ(runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                             shellQuote(home.file("first-key.pem")) + " -out " + shellQuote(home.file("first.pem")) +
                             " -days 2 -subj /CN=localhost 2>/dev/null && { timeout 90 openssl s_server -accept "
                             "127.0.0.1:16358 -cert " +
                             shellQuote(home.file("first.pem")) + " -key " + shellQuote(home.file("first-key.pem")) +
                             " -www >/dev/null 2>&1 & echo $!; }",
                         &pid),
              0);
    // A loaded machine may take a while to start the server; a load before it listens makes no TLS
    // connection, so no store.
    ASSERT_TRUE(waitUntil([] { return runCommand("ss -Hltn 'sport = :16358' | grep -q .") == 0; }, PatientMs))
        << "openssl s_server did not listen";
    load("https://127.0.0.1:16358/", "first");
    ::kill(std::stoi(pid), SIGTERM);
    const std::string xdg = home.path() + "/.local/share/pki/nssdb";
    ASSERT_TRUE(exists(xdg + "/cert9.db")) << "Chromium made no store below the data folder";
    ASSERT_FALSE(exists(home.path() + "/.pki"));
    std::string output;
    ASSERT_EQ(runCommand("certutil -A -d " + shellQuote("sql:" + xdg) + " -n " + shellQuote(USER_ROOT) +
                             " -t C,, -i " + shellQuote(makeUserRoot(home)) + " 2>&1",
                         &output),
              0)
        << output;

    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    const std::string dom = load("https://127.0.0.1:16357/", "service");
    const std::string log = readFile(home.file("chromium-service.log")).toStdString();
    EXPECT_NE(dom.find("<title>Tolvane Local Service</title>"), std::string::npos) << dom << "\n" << log;
    EXPECT_EQ(log.find("ERR_CERT"), std::string::npos) << log;
    EXPECT_FALSE(exists(home.path() + "/.pki")) << "made beside the store Chromium reads";
    const std::string held = listing(xdg);
    EXPECT_NE(held.find(USER_ROOT), std::string::npos) << held;
    EXPECT_NE(held.find(ROOT_NAME), std::string::npos) << held;
}

namespace {

// The SHA-1 of every certificate the store lists under the nickname, read with certutil from a
// copy of the store (the live one stays untouched).
std::set<std::string> fingerprintsIn(const TempDir &dir, const std::string &store, const std::string &nickname)
{
    const std::string copy = dir.file("copy-" + std::to_string(std::hash<std::string>()(store)));
    runCommand("rm -rf " + shellQuote(copy) + " && cp -r " + shellQuote(store) + " " + shellQuote(copy));
    std::string pems;
    runCommand("certutil -L -d " + shellQuote("sql:" + copy) + " -n " + shellQuote(nickname) + " -a 2>/dev/null",
               &pems);
    std::set<std::string> found;
    for (std::size_t at = pems.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pems.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        const std::string one = dir.file("one.pem");
        writeFile(one, QByteArray::fromStdString(pems.substr(at, pems.find("-----END CERTIFICATE-----", at) + 26 - at)));
        std::string fingerprint;
        runCommand("openssl x509 -noout -fingerprint -sha1 -in " + shellQuote(one), &fingerprint);
        found.insert(fingerprint);
    }
    return found;
}

std::string fingerprintOf(const std::string &pem)
{
    std::string fingerprint;
    runCommand("openssl x509 -noout -fingerprint -sha1 -in " + shellQuote(pem), &fingerprint);
    return fingerprint;
}

} // namespace

// A root made before the root was limited to the local names (a CA for every name, as an older
// Tolvane made it and put in the stores) is replaced at the next start with no step of the user:
// the old one leaves every store it is in and the new one, limited, is there instead.
TEST_F(ServiceTrustStores, ARootForEveryNameIsReplacedInEveryStoreAtTheNextStart)
{
    TempDir home;
    const std::string userRoot = makeUserRoot(home);
    const std::string chromium = home.path() + "/.pki/nssdb";
    const std::string firefox = home.path() + "/.mozilla/firefox/older.default";
    makeStore(chromium, userRoot);
    makeProfile(home.path() + "/.mozilla/firefox", "older.default", userRoot);
    startOnce(home.path());

    // The older material: root, leaf and key file as an older start left them, its root in both stores.
    const std::string folder = home.path() + "/.local/share/tolvane-service-macosx/LocalTLS";
    const std::string older = home.file("older-root.pem");
    const std::string leaf = home.file("older-leaf.pem");
    std::string output;
    ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + shellQuote(older + ".key") +
                             " -days 90 -subj '/CN=" + ROOT_NAME +
                             "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                             " -out " + shellQuote(older) + " 2>&1",
                         &output),
              0)
        << output;
    writeFile(leaf + ".ext", "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,DNS:local-api.tolvane.app,"
                             "DNS:local.tolvane.app,IP:127.0.0.1,IP:::1\n");
    ASSERT_EQ(runCommand("openssl req -new -newkey rsa:2048 -nodes -keyout " + shellQuote(leaf + ".key") +
                             " -subj /CN=local-api.tolvane.app -out " + shellQuote(leaf + ".csr") + " 2>&1 && " +
                             "openssl x509 -req -in " + shellQuote(leaf + ".csr") + " -CA " + shellQuote(older) +
                             " -CAkey " + shellQuote(older + ".key") + " -set_serial 9 -days 80 -extfile " +
                             shellQuote(leaf + ".ext") + " -out " + shellQuote(leaf) + " 2>&1 && " +
                             "/usr/bin/python3 " + shellQuote(sourcePath("tests/service/localtls/keyfile.py")) +
                             " encrypt " + shellQuote(leaf + ".key") + " /etc/machine-id 12 > " +
                             shellQuote(folder + "/tolvane-localhost-leaf.key.enc"),
                         &output),
              0)
        << output;
    writeFile(folder + "/tolvane-localhost-root-ca.pem", readFile(older));
    writeFile(folder + "/tolvane-localhost-leaf.pem", readFile(leaf));
    for (const std::string &store : {chromium, firefox}) {
        ASSERT_EQ(runCommand("certutil -D -d " + shellQuote("sql:" + store) + " -n " + shellQuote(ROOT_NAME) +
                                 " 2>&1 && certutil -A -d " + shellQuote("sql:" + store) + " -n " +
                                 shellQuote(ROOT_NAME) + " -t C,, -i " + shellQuote(older) + " 2>&1",
                             &output),
                  0)
            << output;
        ASSERT_EQ(fingerprintsIn(home, store, ROOT_NAME), std::set<std::string>{fingerprintOf(older)});
    }

    const std::string start = startOnce(home.path());
    EXPECT_NE(start.find("The root is not limited to the local names"), std::string::npos) << start;
    const std::string renewed = folder + "/tolvane-localhost-root-ca.pem";
    EXPECT_NE(fingerprintOf(renewed), fingerprintOf(older));
    std::string constraints;
    runCommand("openssl x509 -noout -ext basicConstraints,nameConstraints -in " + shellQuote(renewed), &constraints);
    EXPECT_NE(constraints.find("CA:TRUE, pathlen:0"), std::string::npos) << constraints;
    EXPECT_NE(constraints.find("X509v3 Name Constraints: critical"), std::string::npos) << constraints;
    for (const std::string &store : {chromium, firefox}) {
        SCOPED_TRACE(store);
        EXPECT_EQ(fingerprintsIn(home, store, ROOT_NAME), std::set<std::string>{fingerprintOf(renewed)});
        EXPECT_NE(listing(store).find(USER_ROOT), std::string::npos);
    }
}
