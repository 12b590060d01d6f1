#pragma once

// The compiler cache of the install tests' builds of scripts/run-main.sh: the release build's test
// (as root) fills it and the desktop user's test (as a throw-away user, run after it) reads it, so
// the second build compiles little. Any user may write it; its keys hold paths relative to the
// checkout, so a checkout elsewhere finds them.

#include <string>

#include <sys/stat.h>

#include <QDir>

#include "test-support.h"

namespace tolvane::test {

inline std::string sharedCompilerCacheFolder()
{
    const std::string folder = binaryPath("tests/install/run-main-ccache");
    QDir().mkpath(QString::fromStdString(folder));
    ::chmod(folder.c_str(), 0777);
    return folder;
}

// The variables, as "NAME=value ..." for env, that make a build of the checkout use the cache.
inline std::string sharedCompilerCache(const std::string &checkout, const std::string &folder = sharedCompilerCacheFolder())
{
    return "CCACHE_DIR=" + shellQuote(folder) + " CCACHE_UMASK=000 CCACHE_BASEDIR=" + shellQuote(checkout) +
           " CCACHE_NOHASHDIR=1";
}

} // namespace tolvane::test
