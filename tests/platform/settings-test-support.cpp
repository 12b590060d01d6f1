/*
 * Helpers for the settings tests: whole-file reads and writes, a clock that moves by steps, and a
 * use run in a forked child. In the child, runInChild points warningPipe at the pipe and installs
 * toPipe as the sink. The parent waits for the child first and drains the pipe afterwards, so a
 * child's output has to fit in the pipe's buffer. The clock and the descriptor are plain globals,
 * so after a fork each process changes its own copy.
 */
#include "settings-test-support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <QFile>
#include <QFileInfo>

#include "test-support.h"
#include "velk-platform-settings.h"

namespace {

int warningPipe = -1;

} // namespace

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFileOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool waitForLockOwner(const QString &path)
{
    // Size counts rather than existence, as a lock file can exist before its owner is written into
    // it.
    for (int tries = 0; tries < tolvane::test::PatientMs / 10; ++tries) {
        if (QFileInfo(path).size() > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::chrono::steady_clock::time_point testNow;

std::chrono::steady_clock::time_point testClock()
{
    // Returns the time before the step: two readings in a row differ by 100 ms.
    const auto read = testNow;
    testNow += testClockStep;
    return read;
}

void toPipe(const QString &warning)
{
    // The newline ends each warning, which lets linesIn count them.
    const QByteArray line = warning.toUtf8() + '\n';
    (void)!::write(warningPipe, line.constData(), size_t(line.size()));
}

bool runInChild(const std::function<bool()> &use, int timeoutMilliseconds, std::string *warnings)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        warningPipe = fds[1];
        velk::platform::setSettingsWarningSink(toPipe);
        ::_exit(use() ? 0 : 1);
    }
    ::close(fds[1]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    int status = -1;
    bool ended = false;
    // With WNOHANG, waitpid gives 0 while the child still runs, so the loop ends on its exit or at
    // the deadline.
    while (!(ended = ::waitpid(child, &status, WNOHANG) == child) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
        warnings->append(buffer, size_t(got));
    ::close(fds[0]);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::size_t linesIn(const std::string &text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}
