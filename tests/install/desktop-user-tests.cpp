// scripts/run-main.sh run by a desktop user who is not root, as a throw-away user with a copy of
// the checkout of its own: it asks for the missing packages through sudo (or, without sudo, names
// the command to run as root), asks for no test tool, stops at a build tree it cannot write and
// names what to do, and otherwise builds and installs the programs into that user's prefix,
// owned by that user. Stand-ins for sudo and dpkg-query record what was asked (every package
// reads as missing, and nothing is installed). Needs root to make the user, as CI runs.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QList>

#include "shared-compiler-cache.h"
#include "test-support.h"

using namespace tolvane::test;

namespace {

// The rig's tools: never asked for by the main job.
const char *const TEST_TOOLS[] = {"nginx", "vsmartcard-vpcd", "chromium", "wrk", "softhsm2", "xvfb", "xmlsec1",
                                  "trayer", "nodejs", "libgtest-dev", "libbenchmark-dev", "clang", "opensc"};
// What the build and the programs cannot do without.
const char *const NEEDED[] = {"qtbase5-dev", "libssl-dev", "libpcsclite-dev", "pcscd",
                              "cmake", "ninja-build", "libxml2-dev"};
const char *const PROGRAMS[] = {"tolvane-management", "tolvane-service-macosx", "tolvane-pkcs11-host",
                                "tolvane-trust-stores", "tolvane-bes-macosx"};

// A user made for the test and removed with its home at the end.
class ThrowAwayUser {
public:
    ThrowAwayUser(std::string name, const std::string &home) : name_(std::move(name))
    {
        std::string output;
        made_ = runCommand("useradd -m -d " + shellQuote(home) + " -s /bin/bash " + shellQuote(name_), &output) == 0;
        if (const passwd *entry = made_ ? ::getpwnam(name_.c_str()) : nullptr)
            uid_ = entry->pw_uid;
        error_ = output;
    }
    ~ThrowAwayUser()
    {
        if (made_)
            runCommand("pkill -KILL -u " + shellQuote(name_) + "; userdel -r " + shellQuote(name_));
    }
    ThrowAwayUser(const ThrowAwayUser &) = delete;
    ThrowAwayUser &operator=(const ThrowAwayUser &) = delete;

    bool made() const { return made_ && uid_ != uid_t(-1); }
    const std::string &error() const { return error_; }
    const std::string &name() const { return name_; }
    uid_t uid() const { return uid_; }

private:
    std::string name_;
    bool made_ = false;
    uid_t uid_ = uid_t(-1);
    std::string error_;
};

uid_t ownerOf(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : uid_t(-1);
}

// The words of the recorded lines (package names among them).
std::set<std::string> wordsOf(const QByteArray &text)
{
    std::set<std::string> words;
    for (const QByteArray &word : text.simplified().split(' '))
        words.insert(word.toStdString());
    return words;
}

} // namespace

TEST(DesktopUser, RunMainBuildsAndInstallsAsTheUserAskingOnlyForWhatTheProgramsNeed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a throw-away user needs root (CI runs as root)";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir.file("home");
    const ThrowAwayUser user("tolvane-t" + std::to_string(::getpid()), home);
    ASSERT_TRUE(user.made()) << user.error();

    // The checkout as the user would have it: a copy of its own, less the build trees.
    const std::string checkout = dir.file("checkout");
    std::string output;
    ASSERT_EQ(runCommand("mkdir " + shellQuote(checkout) + " && tar -C " + shellQuote(sourcePath(".")) +
                             " --exclude=./build --exclude=./.git -cf - . | tar -C " + shellQuote(checkout) +
                             " -xf - && chown -R " + shellQuote(user.name()) + ": " + shellQuote(checkout),
                         &output),
              0)
        << output;

    // The stand-ins, one folder with sudo and one without.
    const std::string asked = dir.file("dpkg-query-asked"), sudoRan = dir.file("sudo-ran");
    const std::string withSudo = dir.file("with-sudo"), withoutSudo = dir.file("without-sudo");
    for (const std::string &folder : {withSudo, withoutSudo}) {
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
        writeFile(folder + "/dpkg-query", "#!/bin/sh\n# every package reads as missing\necho \"$*\" >> " +
                                              QByteArray::fromStdString(shellQuote(asked)) + "\nexit 1\n");
        ASSERT_EQ(::chmod((folder + "/dpkg-query").c_str(), 0755), 0);
    }
    writeFile(withSudo + "/sudo", "#!/bin/sh\necho \"$*\" >> " + QByteArray::fromStdString(shellQuote(sudoRan)) +
                                      "\nexit 0\n");
    ASSERT_EQ(::chmod((withSudo + "/sudo").c_str(), 0755), 0);
    for (const std::string &record : {asked, sudoRan}) {
        writeFile(record, "");
        ASSERT_EQ(::chmod(record.c_str(), 0666), 0);
    }

    // The release build's compiler cache when the user can reach it (else one of the user's own),
    // with this process's locale: the cache's keys hold it.
    std::string refusal;
    std::string cache = sharedCompilerCacheFolder(&refusal);
    ASSERT_FALSE(cache.empty()) << refusal;
    std::string scratch = home + "/ccache-tmp";
    if (runCommand("runuser -u " + shellQuote(user.name()) + " -- test -r " + shellQuote(cache)) != 0) {
        cache = home + "/ccache";
        scratch.clear();
    }
    std::string locale;
    for (const char *name : {"LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) {
        if (qEnvironmentVariableIsSet(name))
            locale += std::string(" ") + name + "=" + shellQuote(qgetenv(name).toStdString());
    }
    const auto asUser = [&](const std::string &path, const std::string &command) {
        return "cd / && runuser -u " + shellQuote(user.name()) + " -- env -i HOME=" + shellQuote(home) +
               " USER=" + shellQuote(user.name()) + " PATH=" + shellQuote(path + ":/usr/bin:/bin") + locale + " " +
               sharedCompilerCache(checkout, cache, scratch) + " TOLVANE_BUILD_ONLY=1 " + command;
    };
    const std::string runMain = "bash " + shellQuote(checkout + "/scripts/run-main.sh");

    // Without sudo: it stops and names the one command to run as root.
    if (runCommand("command -v sudo") != 0) {
        output.clear();
        EXPECT_EQ(runCommand(asUser(withoutSudo, runMain), &output), 1) << output;
        EXPECT_NE(output.find("as root, run:\n  apt-get update && apt-get install -y --no-install-recommends "),
                  std::string::npos)
            << output;
        for (const char *package : NEEDED)
            EXPECT_NE(output.find(std::string(" ") + package), std::string::npos) << package << "\n" << output;
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(checkout + "/build"))) << output;
    }

    // A build tree left by a run as root: named, with what to do.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(checkout + "/build/release")));
    writeFile(checkout + "/build/release/CMakeCache.txt", "");
    output.clear();
    EXPECT_EQ(runCommand(asUser(withSudo, runMain), &output), 1) << output;
    EXPECT_NE(output.find(checkout + "/build is root's"), std::string::npos) << output;
    EXPECT_NE(output.find("chown -R " + user.name() + ": " + checkout + "/build"), std::string::npos) << output;
    EXPECT_EQ(readFile(sudoRan), "") << "nothing is installed for a run that cannot build";
    ASSERT_TRUE(QDir(QString::fromStdString(checkout + "/build")).removeRecursively());

    // With sudo: the packages are asked for through it, then the user's build and prefix.
    writeFile(asked, "");
    output.clear();
    ASSERT_EQ(runCommand(asUser(withSudo, "cmake -S " + shellQuote(checkout) + " -B " +
                                              shellQuote(checkout + "/build/release") +
                                              " -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache"
                                              " -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DTOLVANE_BUILD_TESTS=OFF"
                                              " -DTOLVANE_BUILD_BENCH=OFF"),
                         &output),
              0)
        << output;
    output.clear();
    ASSERT_EQ(runCommand(asUser(withSudo, runMain), &output), 0) << output;
    const std::string bin = home + "/.local/tolvane/bin";
    EXPECT_NE(output.find("programs:    " + bin + "/ "), std::string::npos) << output;
    for (const char *program : PROGRAMS) {
        EXPECT_TRUE(QFileInfo(QString::fromStdString(bin + "/" + program)).isExecutable()) << program;
        EXPECT_EQ(ownerOf(bin + "/" + program), user.uid()) << program;
    }
    EXPECT_EQ(ownerOf(home + "/.local/tolvane"), user.uid());
    EXPECT_EQ(ownerOf(checkout + "/build/release/CMakeCache.txt"), user.uid());

    // What was asked for: the packages the main job checks, all of them through sudo at once.
    std::set<std::string> checked;
    for (const QByteArray &line : readFile(asked).split('\n')) {
        if (!line.isEmpty())
            checked.insert(line.split(' ').last().toStdString());
    }
    const QList<QByteArray> sudoLines = readFile(sudoRan).trimmed().split('\n');
    ASSERT_EQ(sudoLines.size(), 2) << readFile(sudoRan).toStdString();
    EXPECT_TRUE(sudoLines[0].endsWith("apt-get update -qq")) << sudoLines[0].toStdString();
    const std::string install = " apt-get install -y -qq --no-install-recommends ";
    const int at = sudoLines[1].indexOf(install.c_str());
    ASSERT_GE(at, 0) << sudoLines[1].toStdString();
    const std::set<std::string> installed = wordsOf(sudoLines[1].mid(at + int(install.size())));
    EXPECT_EQ(installed, checked);
    for (const char *package : NEEDED)
        EXPECT_EQ(installed.count(package), 1u) << package;
    for (const char *tool : TEST_TOOLS)
        EXPECT_EQ(checked.count(tool), 0u) << tool << " is a test tool";
}
