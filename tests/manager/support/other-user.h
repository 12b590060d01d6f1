#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tolvane::test {

// The user number the tests run other users' programs as; it has no passwd entry, so its number
// stands for its name.
constexpr int OtherUid = 61003;

// A copy of a program run as the other user, from a folder that user can walk into and run from,
// with this process's environment less the stand-in's pid file (the test's own service writes it).
// Killed and its folder removed when the object goes.
class OtherUsersProcess {
public:
    // `name`: the copy's file name, which the kernel shows as the process's name.
    OtherUsersProcess(const QString &source, const QString &name, const QStringList &arguments = {});
    ~OtherUsersProcess();
    OtherUsersProcess(const OtherUsersProcess &) = delete;
    OtherUsersProcess &operator=(const OtherUsersProcess &) = delete;

    // Copies another program into the same folder, as `name`: the program's own files beside it.
    void addBeside(const QString &source, const QString &name);
    // Its standard output into that file, opened by this process (the other user needs no right to it).
    void setOutputFile(const QString &path);
    // Writes to its standard input.
    void send(const QByteArray &text);
    // Closes its standard input and waits for it to end: true once it ended so.
    bool endsAtEndOfInput();
    // Starts it (again, once it ended).
    void start();
    void end();
    bool running() const { return process.state() != QProcess::NotRunning; }

private:
    QString folder;
    QString program;
    QStringList besides;
    QStringList arguments;
    QProcess process;
};

// The service stand-in as the other user's listener on the service's port.
class OtherUsersListener : public OtherUsersProcess {
public:
    OtherUsersListener();
};

} // namespace tolvane::test
