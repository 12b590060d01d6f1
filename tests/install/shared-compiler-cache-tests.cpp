// The install tests' shared compiler cache sits in /var/tmp, where anyone can make a name first:
// it is made there by an exclusive mkdir (0755 whatever the umask), and what already stands at
// the name is used only when it is a folder of this user's that no one else can write. Anything
// else is refused with a message naming it, and left exactly as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "shared-compiler-cache.h"
#include "test-support.h"

using namespace tolvane::test;

namespace {

struct stat statOf(const std::string &path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

} // namespace

TEST(SharedCompilerCache, IsMadeByThisUserOrRefusedWhenAnythingElseStandsAtItsName)
{
    TempDir dir;
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const uid_t nobody = 65534;
    enum Stands { Nothing, OwnFolder, GroupWritable, LinkToOwnFolder, File, OthersFolder };
    const struct {
        const char *what;
        Stands stands;
        const char *refused; // the reason named, or null when the folder is used
    } cases[] = {
        {"nothing: made", Nothing, nullptr},
        {"a folder of this user's, 0755", OwnFolder, nullptr},
        {"a folder of this user's that its group can write", GroupWritable, "others can write it"},
        {"a link to a folder of this user's", LinkToOwnFolder, "it is a link"},
        {"a file", File, "it is not a folder"},
        {"another user's folder", OthersFolder, "belongs to user id"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder = dir.file(std::string("cache-") + std::to_string(int(c.stands)));
        switch (c.stands) {
        case Nothing:
            break;
        case OwnFolder:
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            break;
        case GroupWritable:
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
            break;
        case LinkToOwnFolder:
            ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
            break;
        case File:
            writeFile(folder, "planted");
            break;
        case OthersFolder:
            if (::geteuid() != 0) {
                folder = "/usr"; // root's, for a user who cannot give a folder away
                break;
            }
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
            break;
        }
        struct stat before {};
        if (c.stands != Nothing)
            before = statOf(folder);
        const struct stat elsewhereBefore = statOf(elsewhere);

        const mode_t umask = ::umask(077); // a root with a strict umask still shares the cache
        std::string refusal;
        const std::string used = sharedCompilerCacheFolder(&refusal, folder);
        ::umask(umask);

        const struct stat after = statOf(folder);
        if (!c.refused) {
            EXPECT_EQ(used, folder) << refusal;
            EXPECT_TRUE(S_ISDIR(after.st_mode));
            EXPECT_EQ(after.st_uid, ::geteuid());
            EXPECT_EQ(after.st_mode & 07777, 0755u);
            continue;
        }
        EXPECT_EQ(used, "");
        EXPECT_NE(refusal.find(folder), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(c.refused), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("rm -rf"), std::string::npos) << refusal;
        // Left as it stood, and nothing followed through a link.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(statOf(elsewhere).st_mode, elsewhereBefore.st_mode);
    }
}
