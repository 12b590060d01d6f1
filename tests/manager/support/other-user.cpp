/*
 * Runs a copy of a program under another uid, using setpriv to switch ids. The constructor
 * prepares the folder and the copy, start() launches it, and the destructor ends the process
 * before it deletes the files.
 */
#include "other-user.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "application-environment.h"
#include "velk-local-service.h"

namespace tolvane::test {

OtherUsersProcess::OtherUsersProcess(const QString &source, const QString &name, const QStringList &arguments)
    : arguments(arguments)
{
    char shared[] = "/tmp/tolvane-other-user-XXXXXX";
    // mkdtemp writes the real name over the X's in place and creates the folder with mode 0700, so
    // the chmod below is what lets the other user in.
    EXPECT_NE(::mkdtemp(shared), nullptr);
    ::chmod(shared, 0755);
    folder = QString::fromLatin1(shared);
    program = folder + QLatin1Char('/') + name;
    EXPECT_TRUE(QFile::copy(source, program)) << source.toStdString();
    ::chmod(QFile::encodeName(program).constData(), 0755);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
}

OtherUsersProcess::~OtherUsersProcess()
{
    end();
    QFile::remove(program);
    for (const QString &beside : besides)
        QFile::remove(beside);
    // rmdir removes only an empty folder, which is why addBeside records each copy for deletion.
    QDir().rmdir(folder);
}

void OtherUsersProcess::addBeside(const QString &source, const QString &name)
{
    const QString copy = folder + QLatin1Char('/') + name;
    EXPECT_TRUE(QFile::copy(source, copy)) << source.toStdString();
    ::chmod(QFile::encodeName(copy).constData(), 0755);
    besides << copy;
}

void OtherUsersProcess::setOutputFile(const QString &path)
{
    process.setStandardOutputFile(path);
}

void OtherUsersProcess::send(const QByteArray &text)
{
    EXPECT_EQ(process.write(text), text.size());
    EXPECT_TRUE(process.waitForBytesWritten(PatientMs));
}

bool OtherUsersProcess::endsAtEndOfInput()
{
    process.closeWriteChannel();
    // A timeout, a death by signal and a nonzero exit code all give false.
    return process.waitForFinished(PatientMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

void OtherUsersProcess::start()
{
    // Read at each start, so variables set with qputenv after construction still reach the
    // program.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TOLVANE_STANDIN_PID_FILE"));
    process.setProcessEnvironment(environment);
    const QString uid = QString::number(OtherUid);
    // setpriv replaces itself with the program, so the process that end() kills is the program
    // itself.
    process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=") + uid, QStringLiteral("--regid=") + uid,
                                                         QStringLiteral("--clear-groups"), program} +
                                                 arguments);
    EXPECT_TRUE(process.waitForStarted(PatientMs));
}

void OtherUsersProcess::end()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(PatientMs);
}

OtherUsersListener::OtherUsersListener()
    : OtherUsersProcess(QStringLiteral(TOLVANE_SERVICE_STANDIN), QStringLiteral("other-listener"))
{
    // Set in this process's environment, from which start() later copies it.
    qputenv("TOLVANE_STANDIN_PORT", QByteArray::number(velk::localservice::SERVICE_PORT));
}

} // namespace tolvane::test
