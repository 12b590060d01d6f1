#pragma once
// What the settings store tests share: variables set for a case, files read and written whole,
// and a use run in a child process whose warnings are collected.

#include <QByteArray>
#include <QtGlobal>
#include <QString>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Sets the variables for one case and puts the process's own back afterwards.
class VariablesSet {
public:
    VariablesSet(const std::vector<std::pair<const char *, const char *>> &values)
    {
        for (const auto &[name, value] : values) {
            saved_.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
            if (value)
                qputenv(name, value);
            else
                qunsetenv(name);
        }
    }
    ~VariablesSet()
    {
        for (const Saved &variable : saved_) {
            if (variable.set)
                qputenv(variable.name, variable.value);
            else
                qunsetenv(variable.name);
        }
    }
    VariablesSet(const VariablesSet &) = delete;
    VariablesSet &operator=(const VariablesSet &) = delete;

private:
    struct Saved {
        const char *name;
        bool set;
        QByteArray value;
    };
    std::vector<Saved> saved_;
};


void writeBytes(const QString &path, const QByteArray &bytes);
QByteArray readFileOf(const QString &path);
// Until a lock file names its owner.
bool waitForLockOwner(const QString &path);
// The warning sink of a child run by runInChild; in it, also what a use reports to the test.
void toPipe(const QString &warning);
// Runs the use in a child process with the warnings going to the returned text; false when it
// has not ended within the time (it is killed) or has failed.
bool runInChild(const std::function<bool()> &use, int timeoutMilliseconds, std::string *warnings);
std::size_t linesIn(const std::string &text);

// The settings' clock in a child (velk::platform::setSettingsClock): it reads testNow and moves it
// on by testClockStep at each reading, so that a write waiting for a held turn gives up after a
// fixed number of polls whatever the machine's pace, and testNow then tells how long it waited.
extern std::chrono::steady_clock::time_point testNow;
constexpr std::chrono::milliseconds testClockStep{100};
std::chrono::steady_clock::time_point testClock();
