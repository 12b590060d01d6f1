#pragma once

// The compiler cache of the install tests' builds of scripts/run-main.sh: the release build's test
// (as root) fills it and the desktop user's test (as a throw-away user, run after it) only reads
// it, so the second build compiles little. It lives outside the build tree, so a fresh clone's
// run finds what an earlier run cached; its keys hold paths relative to the checkout.

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test-support.h"

namespace tolvane::test {

inline const char *const SHARED_COMPILER_CACHE = "/var/tmp/tolvane-run-main-ccache";

// The cache folder, made by this user with mode 0755 when it is not there: /var/tmp is everyone's,
// so whatever already stands at the name is used only when it is a folder (not a link) of this
// user's that no one else can write. Empty otherwise, with *refusal saying why and what to do.
inline std::string sharedCompilerCacheFolder(std::string *refusal, const std::string &folder = SHARED_COMPILER_CACHE)
{
    // Exclusive: a name planted before this call fails it rather than being taken over.
    if (::mkdir(folder.c_str(), 0755) == 0) {
        // Readable by the desktop user's test whatever the umask; the descriptor cannot be a link.
        const int made = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made >= 0) {
            ::fchmod(made, 0755);
            ::close(made);
        }
    } else if (errno != EEXIST) {
        *refusal = "cannot make the compiler cache folder " + folder + ": " + std::strerror(errno);
        return std::string();
    }
    struct stat info {};
    std::string fault;
    if (::lstat(folder.c_str(), &info) != 0)
        fault = std::string("it cannot be read: ") + std::strerror(errno);
    else if (S_ISLNK(info.st_mode))
        fault = "it is a link";
    else if (!S_ISDIR(info.st_mode))
        fault = "it is not a folder";
    else if (info.st_uid != ::geteuid())
        fault = "it belongs to user id " + std::to_string(info.st_uid) + ", not to this user (" +
                std::to_string(::geteuid()) + ")";
    else if (info.st_mode & (S_IWGRP | S_IWOTH))
        fault = "others can write it";
    if (fault.empty())
        return folder;
    *refusal = "refusing the compiler cache folder " + folder + ": " + fault +
               "; anyone can make a name there, so a cache that may not be ours is not used. Remove it (rm -rf " +
               shellQuote(folder) + ") and run the test again.";
    return std::string();
}

// The variables, as "NAME=value ..." for env, that make a build of the checkout use the cache in
// folder: written by its owner, read only by anyone else (whose temporary files go to scratch).
inline std::string sharedCompilerCache(const std::string &checkout, const std::string &folder,
                                       const std::string &scratch = std::string())
{
    std::string variables = "CCACHE_DIR=" + shellQuote(folder) + " CCACHE_BASEDIR=" + shellQuote(checkout) +
                            " CCACHE_NOHASHDIR=1";
    if (scratch.empty())
        return variables + " CCACHE_UMASK=022";
    return variables + " CCACHE_READONLY=1 CCACHE_NOSTATS=1 CCACHE_TEMPDIR=" + shellQuote(scratch);
}

} // namespace tolvane::test
