#pragma once

// The compiler cache of the install tests' builds of scripts/run-main.sh: the release build's test
// (as root) fills it and the desktop user's test (as a throw-away user, run after it) only reads
// it, so the second build compiles little. It lives outside the build tree, so a fresh clone's
// run finds what an earlier run cached; its keys hold paths relative to the checkout.

#include <string>

#include <sys/stat.h>

#include <QDir>

#include "test-support.h"

namespace tolvane::test {

inline std::string sharedCompilerCacheFolder()
{
    const std::string folder = "/var/tmp/tolvane-run-main-ccache";
    QDir().mkpath(QString::fromStdString(folder));
    ::chmod(folder.c_str(), 0755);
    return folder;
}

// The variables, as "NAME=value ..." for env, that make a build of the checkout use the cache:
// written by its owner, read only by anyone else (whose temporary files go to scratch).
inline std::string sharedCompilerCache(const std::string &checkout, const std::string &folder = sharedCompilerCacheFolder(),
                                       const std::string &scratch = std::string())
{
    std::string variables = "CCACHE_DIR=" + shellQuote(folder) + " CCACHE_BASEDIR=" + shellQuote(checkout) +
                            " CCACHE_NOHASHDIR=1";
    if (scratch.empty())
        return variables + " CCACHE_UMASK=022";
    return variables + " CCACHE_READONLY=1 CCACHE_NOSTATS=1 CCACHE_TEMPDIR=" + shellQuote(scratch);
}

} // namespace tolvane::test
