// The first user's Tolvane in the two-user tests: the real service supervisor, run as the other
// user under the manager's program name, with a copy of the service stand-in beside it as its
// service. Its first line on standard output is "started" once its service holds the port, or
// "lost 0". It then reads commands on standard input, one a line:
//   "restart"    the tray's restart; "kept <i>" (the i-th restart) once the new service listens on
//                the port as this user, else "lost <i>".
//   "end"        its service ended as at the session's end, this program left running; "ended".
// It ends, and its service with it, when its standard input closes.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <unistd.h>

#include "servicesupervisor.h"
#include "velk-local-service.h"
#include "velk-logging.h"
#include "velk-platform-socket-owner.h"

namespace {

constexpr int PatientMs = 30000;
constexpr int LookMs = 20;

void say(const QByteArray &line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

bool portHeldByThisUser()
{
    const auto holder = velk::platform::tcpListenerHolder("127.0.0.1", velk::localservice::SERVICE_PORT);
    return holder && holder->uid == ::getuid();
}

class Owner : public QObject {
public:
    explicit Owner(const QString &pidFile) : pidFile(pidFile)
    {
        supervisor.startAllServices();
        awaitService([](bool kept) { say(kept ? "started" : "lost 0"); });
    }
    ~Owner() override { supervisor.endService(); }

    void command(const QByteArray &line)
    {
        if (line == "restart")
            restart();
        else if (line == "end") {
            supervisor.endService();
            say("ended");
        }
    }

private:
    void restart()
    {
        const int number = ++restarts;
        QFile::remove(pidFile);
        supervisor.restartService();
        awaitService([number](bool kept) { say((kept ? "kept " : "lost ") + QByteArray::number(number)); });
    }

    // The stand-in writes its pid file once it listens; a start that found the port taken ends
    // before it writes one.
    void awaitService(std::function<void(bool)> then)
    {
        waited.start();
        auto *look = new QTimer(this);
        QObject::connect(look, &QTimer::timeout, this, [this, look, then] {
            const bool listening = QFile::exists(pidFile);
            if (!listening && waited.elapsed() < PatientMs)
                return;
            look->stop();
            look->deleteLater();
            then(listening && portHeldByThisUser());
        });
        look->start(LookMs);
    }

    const QString pidFile;
    ServiceSupervisor supervisor;
    QElapsedTimer waited;
    int restarts = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    char shared[] = "/tmp/tolvane-owner-XXXXXX";
    if (::mkdtemp(shared) == nullptr)
        return 1;
    const QString folder = QString::fromLatin1(shared);
    velk::logging::configureWithPath(folder.toStdString() + "/manager.log", false);
    const QString pidFile = folder + QStringLiteral("/service.pid");
    qputenv("TOLVANE_STANDIN_PID_FILE", QFile::encodeName(pidFile));

    int result = 0;
    {
        Owner owner(pidFile);
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QByteArray pending;
        QObject::connect(&input, &QSocketNotifier::activated, &owner, [&] {
            char buffer[256];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                input.setEnabled(false);
                QCoreApplication::quit();
                return;
            }
            pending.append(buffer, int(got));
            for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                owner.command(pending.left(end));
                pending.remove(0, end + 1);
            }
        });
        result = application.exec();
    }
    QDir(folder).removeRecursively();
    return result;
}
