// The programs scripts/run-main.sh builds and installs carry none of the test builds' seams, even
// from a build/release tree that was once configured with them: no environment name of a seam
// (TOLVANE_TEST_..., or the portal's routing for its stand-in, TOLVANE_PORTAL_...) is in the
// installed files. The script runs in a checkout of its own made of
// links to this one, so its build/release is the test's; the test build's programs show that the
// scan finds the names where the seams are compiled in.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "shared-compiler-cache.h"
#include "test-support.h"

using namespace tolvane::test;

namespace {

// Each name of a test build's environment hook the file holds.
std::set<std::string> seamNamesIn(const std::string &path)
{
    const QByteArray bytes = readFile(path);
    std::set<std::string> names;
    for (const char *prefix : {"TOLVANE_TEST_", "TOLVANE_PORTAL_"}) {
        for (int at = bytes.indexOf(prefix); at >= 0; at = bytes.indexOf(prefix, at + 1)) {
            int end = at + int(qstrlen(prefix));
            while (end < bytes.size() && ((bytes[end] >= 'A' && bytes[end] <= 'Z') || bytes[end] == '_'))
                ++end;
            names.insert(bytes.mid(at, end - at).toStdString());
        }
    }
    return names;
}

std::string joined(const std::set<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += name + " ";
    return text;
}

// A checkout whose entries lead to this one's, less build/ and with a scripts/ of its own: the
// main script with the helpers it sources, the removal script the Debian package carries, and a
// package step with nothing to do (the test's machine is set up).
void makeCheckout(const std::string &checkout)
{
    const QDir source(QString::fromStdString(sourcePath(".")));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(checkout + "/scripts")));
    for (const QString &entry : source.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (entry == QLatin1String("build") || entry == QLatin1String("scripts"))
            continue;
        const QString link = QString::fromStdString(checkout) + QLatin1Char('/') + entry;
        if (!QFileInfo(link).isSymLink()) {
            ASSERT_TRUE(QFile::link(source.filePath(entry), link)) << link.toStdString();
        }
    }
    for (const char *name : {"run-main.sh", "running-programs.sh", "uninstall.sh"}) {
        const QString script = QString::fromStdString(checkout + "/scripts/" + name);
        if (!QFileInfo(script).isSymLink()) {
            ASSERT_TRUE(QFile::link(QString::fromStdString(sourcePath(std::string("scripts/") + name)), script));
        }
    }
    writeFile(checkout + "/scripts/install-deps.sh", "exit 0\n");
}

} // namespace

TEST(ReleaseBuild, ATestBuildsProgramsCarryTheSeamsNames)
{
#if !TOLVANE_TREE_HAS_SEAMS
    GTEST_SKIP() << "this tree is built without TOLVANE_TEST_SEAMS";
#endif
    const struct {
        const char *program;
        const char *name;
    } expected[] = {
        {TOLVANE_MANAGER_PROGRAM, "TOLVANE_TEST_BUS_HOLD"},
        {TOLVANE_MANAGER_PROGRAM, "TOLVANE_TEST_SERVICE_WORKER_UNSTARTABLE"},
        {TOLVANE_MANAGER_PROGRAM, "TOLVANE_PORTAL_PRODUCTION_HOST"},
        {TOLVANE_MANAGER_PROGRAM, "TOLVANE_PORTAL_TEST_HOST"},
        {TOLVANE_MANAGER_PROGRAM, "TOLVANE_PORTAL_CA_FILE"},
        {TOLVANE_SERVICE_PROGRAM, "TOLVANE_TEST_FIXED_CLOCK"},
        {TOLVANE_SERVICE_PROGRAM, "TOLVANE_TEST_SLOT_HOLD"},
        {TOLVANE_HOST_PROGRAM, "TOLVANE_TEST_FIXED_CLOCK"},
    };
    for (const auto &[program, name] : expected)
        EXPECT_EQ(seamNamesIn(program).count(name), 1u) << program << ": " << joined(seamNamesIn(program));
}

TEST(ReleaseBuild, TheMainScriptsProgramsCarryNoSeamFromATreeOnceConfiguredWithThem)
{
    // Kept between runs, as a user's build/release is, so that a later run builds little.
    const std::string checkout = binaryPath("tests/install/release-checkout");
    makeCheckout(checkout);
    if (::testing::Test::HasFatalFailure())
        return;
    const std::string tree = checkout + "/build/release";
    std::string output;
    const std::string launcher =
        runCommand("command -v ccache") == 0
            ? " -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
            : "";
    ASSERT_EQ(runCommand("cmake -S " + shellQuote(checkout) + " -B " + shellQuote(tree) +
                             " -G Ninja -DTOLVANE_TEST_SEAMS=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF" +
                             launcher,
                         &output),
              0)
        << output;

    std::string refusal;
    const std::string cache = sharedCompilerCacheFolder(&refusal);
    ASSERT_FALSE(cache.empty()) << refusal;
    TempDir dir;
    const std::string prefix = dir.file("prefix");
    output.clear();
    ASSERT_EQ(runCommand("env TOLVANE_BUILD_ONLY=1 TOLVANE_PREFIX=" + shellQuote(prefix) + " HOME=" +
                             shellQuote(dir.path()) + " " + sharedCompilerCache(checkout, cache) + " bash " +
                             shellQuote(checkout + "/scripts/run-main.sh"),
                         &output),
              0)
        << output;

    // Every file the installation wrote, as it recorded it.
    int scanned = 0;
    int programs = 0;
    for (const QByteArray &line : readFile(tree + "/install_manifest.txt").split('\n')) {
        if (line.isEmpty())
            continue;
        const std::string file = line.toStdString();
        ASSERT_EQ(file.rfind(prefix + "/", 0), 0u) << file;
        EXPECT_EQ(joined(seamNamesIn(file)), "") << file;
        ++scanned;
        if (file.rfind(prefix + "/bin/", 0) == 0)
            ++programs;
    }
    EXPECT_EQ(programs, 5) << "the five programs (the service's module host and store program among them)";
    EXPECT_EQ(scanned, 8) << "the five programs, the menu entry, its icon and the start at login";
}
