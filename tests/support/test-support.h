#pragma once

#include <QByteArray>
#include <QString>
#include <string>

namespace tolvane::test {

// A fresh folder under $TMPDIR, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; stdout and stderr together go to *output when given.
// Returns the command's exit status (or -1 when it could not be run).
int runCommand(const std::string &command, std::string *output = nullptr);

QByteArray readFile(const std::string &path);
void writeFile(const std::string &path, const QByteArray &data);

// A tool the set-up script installs is missing: a failure in the test command (CI, or
// TOLVANE_REQUIRE_TOOLS set by scripts/run-tests.sh), a skip when run by hand. Use as
//   if (!toolPresent(...)) { TOOL_MISSING(...); }
bool toolsRequired();
#define TOOL_MISSING(what)                                                     \
    do {                                                                       \
        if (::tolvane::test::toolsRequired())                                  \
            FAIL() << (what) << " is missing (scripts/install-deps.sh installs it)"; \
        GTEST_SKIP() << (what) << " is not installed";                         \
    } while (0)

// Quotes a word for /bin/sh.
std::string shellQuote(const std::string &word);

// Absolute path below the source tree / build tree.
std::string sourcePath(const std::string &relative);
std::string binaryPath(const std::string &relative);

} // namespace tolvane::test
