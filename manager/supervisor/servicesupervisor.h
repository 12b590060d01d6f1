#pragma once

#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>

#include <sys/types.h>

#include "serviceanswer.h"
#include "servicerestartbudget.h"
#include "velk-platform-socket-owner.h"

namespace velk::platform {
struct UnfinishedCommand;
}

class QTimer;

// The signing service's life under the manager: its start off the GUI thread, the watch over the
// process started, the bounded restarts of one that ends on its own, the tray's restart, the
// look-ups that say why a start failed, the watch of a port another user's program holds, and the
// running service's unfinished command. It knows no window: it tells by `stateChanged` and
// `warning`, and whoever shows things (the tray) listens. Lives on the GUI thread.
class ServiceSupervisor : public QObject {
    Q_OBJECT
public:
    // Where the service stands, as the manager knows it.
    enum class State {
        NotStarted,
        Starting,    // the start worker runs: it ends old copies and probes the port first
        Started,     // a process of ours was started
        StartFailed, // missing, not startable, or its port held by another program
        GaveUp,      // ended too often within the restart window
        EndOrdered,  // the manager ended it
    };
    Q_ENUM(State)

    // How much a warning weighs, for whoever shows it.
    // Information: what the user asked for was done (a restart), or the service is back.
    enum class Severity { Information, Warning, Critical };
    Q_ENUM(Severity)

    struct Settings {
        QString servicePath;
        // How long the tray's restart waits for the service to end after SIGTERM, then after SIGKILL.
        std::chrono::milliseconds endGrace;
        // A service that ends on its own is started again, but a failing one not for ever.
        int restarts;
        std::chrono::milliseconds restartWindow;
        // How often the running service's unfinished command is looked for.
        std::chrono::milliseconds unfinishedLook = std::chrono::seconds(5);
        // Another user's program holding the port: how often it is looked at, and for how long it
        // must have been free at every look before this user's service takes it (longer than the
        // holder's own restart, which frees it for a moment).
        std::chrono::milliseconds portLook = std::chrono::seconds(2);
        std::chrono::milliseconds portFreeFor = std::chrono::seconds(10);
        // A service of the holder's user that runs without holding the port is that user's start,
        // and the port is not free meanwhile; past this bound it is taken as stuck.
        std::chrono::milliseconds ownerStartBound = std::chrono::minutes(2);
        // A restart the user asked for is told once its service answers: asked every answerLook
        // (each question bounded by its argument, in ms), for at most answerBound (a first start
        // makes its TLS material and trust before it binds).
        std::function<bool(int timeoutMs)> answers = serviceAnswersInitialize;
        std::chrono::milliseconds answerLook = std::chrono::milliseconds(500);
        std::chrono::milliseconds answerBound = std::chrono::seconds(90);

        // The program's: the service beside the manager, 3 s of grace, 3 restarts in 5 minutes.
        static Settings standard();
    };

    // testJSONPServiceStatus's answers; the start goes ahead unless the program is missing.
    enum Status : int { ServiceReady = 0, ServiceMissing = 1, ServiceUnresolved = 3, ServicePortHeld = 4 };

    explicit ServiceSupervisor(QObject *parent = nullptr);
    ServiceSupervisor(Settings settings, QObject *parent);
    // Waits for the start workers and the answer's question, which use this object until they end.
    ~ServiceSupervisor() override;

    State state() const { return serviceState; }
    // The user whose program held the port at the last failed start (-1: none, or not known),
    // with that user's name.
    qint64 holderUid() const { return serviceHolderUid; }
    const QString &holderName() const { return serviceHolderName; }
    // The exit status of the service's last end on its own (-1: none yet).
    int lastExitCode() const { return lastExit; }
    // The service's start failed because the machine's dispatcher of the port refused its version.
    bool refusedByDispatcher() const { return dispatcherRefused; }
    // Another user's program holds the port and this manager waits for it to be free.
    bool watchesPort() const;
    // "A signing command unfinished since HH:mm (module); a restart ends it."
    static QString unfinishedCommandText(const velk::platform::UnfinishedCommand &command);
    const Settings &settings() const { return config; }

    // Ends every running copy by name and starts the service again, the probe off the GUI thread.
    void startAllServices();
    // A new start of Tolvane handed over to this one: the service is started again when the
    // manager gave up on it or its last start failed, unless a start is under way or the
    // manager ended it on purpose.
    void startServiceAgainIfStopped();
    // The service's end that follows is the manager's own doing: no warning, no restart, and a
    // new start of Tolvane does not bring it back.
    void markServiceEndOrdered();
    // The program's own end: the end ordered, every running copy ended by name and waited for.
    void endService();

    // These two run on the start worker's thread and touch no member but the fixed settings.
    // startJSONPService returns testJSONPServiceStatus's code.
    int startJSONPService();
    void startAutoUpdateService();

public slots:
    // The tray's restart: ends the service this manager started, by its process id (a command
    // stuck in a module ends only so), and starts it again once it has ended; at any time, a
    // stopped service too. SIGKILL follows SIGTERM after the grace; the GUI thread never waits.
    void restartService();
    // Thread-safe, and asks the service nothing: its port free, its program there, the local name
    // resolving (ServiceStatus), with their records; a missing program is warned about on this
    // object's thread.
    int testJSONPServiceStatus(const QString &jsonpServiceAppPathStr);
    void jsonpServiceExited(int exitCode, QProcess::ExitStatus exitStatus);

signals:
    // holderUid: the user whose program holds the service's port when that made the start
    // fail, else -1.
    void stateChanged(ServiceSupervisor::State state, qint64 holderUid);
    // What the user is to be told.
    void warning(const QString &text, ServiceSupervisor::Severity severity);

private:
    void setState(State state, qint64 holderUid = -1);
    // The worker's result, on this object's thread: the service is started unless missing.
    void takeProbeResult(quint64 start, int status);
    void startServiceProcess(const QString &path);
    // A service that ended on its own: started again within the restart budget, else left stopped.
    // `tell`: false when the user was told of this end already.
    void restartEndedService(const QString &path, int exitCode, QProcess::ExitStatus exitStatus, bool tell = true);
    // Status 3: names the holder of the service's port when it is another user.
    void showPortHeldWarning();
    // Another user's program holds the service's port on [::1]: the service serves on 127.0.0.1.
    void showIpv6PortHeldWarning(const velk::platform::PortHolder &holder);
    // The service ended because another process kept its local TLS folder: names that process.
    void showTlsFolderLockedWarning();
    void showServiceMissingWarning();
    // The tray's restart, once its grace is over: SIGKILL, or after that the start all the same.
    void onEndGraceOver();
    // The tray's restart, once the old process has ended (or could not be waited for longer).
    void finishRestart();
    void cancelRestart();
    // The restart's service: told as restarted once it answers, as failed if it ends or stays
    // silent past answerBound.
    void awaitAnswer(QProcess *service);
    void askForAnswer();
    void takeAnswer(bool answered);
    void stopAwaitingAnswer();
    // Warns once about each unfinished command of the running service.
    void lookForUnfinishedCommand();
    // Another program holds the port: looks at it every portLook; the start follows once it has
    // been free at every look for portFreeFor (a look while a service of the holder's user starts
    // does not count, for ownerStartBound), or at once when nothing of the holder's Tolvane runs.
    void watchPort(uid_t holder);
    void lookAtPort();

    const Settings config;
    // The service last started; null once it ended or a new start replaces it.
    QProcess *serviceProcess = nullptr;
    State serviceState = State::NotStarted;
    qint64 serviceHolderUid = -1;
    QString serviceHolderName;
    int lastExit = -1;
    bool dispatcherRefused = false;
    QTimer *unfinishedTimer = nullptr;
    // The unfinished command last warned about (pid and start), so that each is told once.
    qint64 warnedUnfinishedPid = 0;
    qint64 warnedUnfinishedSince = 0;
    QTimer *portTimer = nullptr;
    uid_t watchedHolder = 0;
    // Since when the port was free at every look; invalid while it is held.
    QElapsedTimer portFreeSince;
    // Since when a service of the holder's user runs without holding the port; invalid while none does.
    QElapsedTimer ownerServiceSince;
    bool ownerServiceStuck = false;
    // A start made by the port watch: its service's start is told, and a lost race is not.
    bool takingOver = false;
    // The restart the user asked for: its service's answer is awaited and told.
    bool announceStart = false;
    QPointer<QProcess> awaitedAnswer;
    QElapsedTimer awaitedSince;
    QTimer *answerTimer = nullptr;
    // The question to the service under way, off the GUI thread; null when none is.
    QThread *answerQuestion = nullptr;
    ServiceRestartBudget serviceRestarts;
    // The start whose worker's result counts: an earlier one was replaced. 0: none under way.
    quint64 startUnderWay = 0;
    quint64 startsBegun = 0;

    // The tray's restart under way: the process asked to end, and since when.
    QPointer<QProcess> endingService;
    qint64 endingPid = 0;
    bool endingKilled = false;
    QElapsedTimer endingSince;
    QMetaObject::Connection endingConnection;
    QTimer *endGraceTimer = nullptr;
};
