// scripts/make-deb.sh and the checkout it packs: a packaged file that differs from the commit (a
// user's trial row in the smart-card configuration) is refused by name, with the command that
// shows the change, unless --with-local-changes says to pack it as it is. A checkout of the test's
// own, committed with git; the tree is only its CMakeCache.txt, so the refusal that follows
// (no package configuration) shows that the comparison passed.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "test-support.h"

using namespace tolvane::test;

namespace {

void writeWithFolders(const std::string &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
    writeFile(path, content);
}

TEST(MakeDeb, APackagedFileThatDiffersFromTheCommitIsRefusedByNameUnlessToldOtherwise)
{
    const struct {
        const char *what;
        const char *edited;
        const char *arguments;
        bool refused;
    } cases[] = {
        {"the checkout as committed", nullptr, "", false},
        {"a trial row in the smart-card configuration", "resources/smartcard-config.xml", "", true},
        {"an edited removal script", "scripts/uninstall.sh", "", true},
        {"an edited changelog", "packaging/changelog.Debian", "", true},
        {"an edit of a file the package does not carry", "README.md", "", false},
        {"a trial row packed on purpose", "resources/smartcard-config.xml", "--with-local-changes", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string checkout = dir.file("checkout");
        for (const char *file : {"resources/smartcard-config.xml", "packaging/changelog.Debian", "scripts/uninstall.sh",
                                 "scripts/running-programs.sh", "README.md"})
            writeWithFolders(checkout + "/" + file, "as committed\n");
        std::string said;
        ASSERT_EQ(runCommand("cd " + shellQuote(checkout) +
                                 " && git init -q && git add -A && git -c user.name=t -c user.email=t@t.invalid commit -qm c",
                             &said),
                  0)
            << said;
        if (c.edited)
            writeWithFolders(checkout + "/" + c.edited, "as committed\n<row>trial</row>\n");
        writeWithFolders(dir.file("tree/CMakeCache.txt"), QByteArray::fromStdString("CMAKE_HOME_DIRECTORY:INTERNAL=" + checkout + "\n"));
        said.clear();
        EXPECT_EQ(runCommand("bash " + shellQuote(sourcePath("scripts/make-deb.sh")) + " --tree " +
                                 shellQuote(dir.file("tree")) + " --output " + shellQuote(dir.file("out")) + " " +
                                 c.arguments,
                             &said),
                  1)
            << said;
        if (c.refused) {
            EXPECT_NE(said.find("differ from the commit: " + checkout + "/" + c.edited + ";"), std::string::npos) << said;
            EXPECT_NE(said.find("git -C " + checkout + " diff HEAD -- " + checkout + "/" + c.edited), std::string::npos)
                << said;
            EXPECT_NE(said.find("--with-local-changes"), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find("has no package configuration"), std::string::npos) << said;
        }
    }
}

} // namespace
