#include "test-support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>

namespace tolvane::test {

TempDir::TempDir()
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tolvane-test-XXXXXX"));
    if (!dir.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    dir.setAutoRemove(false);
    path_ = dir.path().toStdString();
}

TempDir::~TempDir()
{
    QDir(QString::fromStdString(path_)).removeRecursively();
}

int runCommand(const std::string &command, std::string *output)
{
    const std::string full = "(" + command + ") 2>&1";
    FILE *pipe = popen(full.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output)
            output->append(buffer, n);
    }
    const int status = pclose(pipe);
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

QByteArray readFile(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path);
    return f.readAll();
}

void writeFile(const std::string &path, const QByteArray &data)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        throw std::runtime_error("cannot write " + path);
}

bool toolsRequired()
{
    const char *require = std::getenv("TOLVANE_REQUIRE_TOOLS");
    const char *ci = std::getenv("CI");
    return (require && *require && std::string(require) != "0") || (ci && std::string(ci) == "true");
}

std::string shellQuote(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string sourcePath(const std::string &relative)
{
    return std::string(TOLVANE_SOURCE_DIR) + "/" + relative;
}

std::string binaryPath(const std::string &relative)
{
    return std::string(TOLVANE_BINARY_DIR) + "/" + relative;
}

} // namespace tolvane::test
