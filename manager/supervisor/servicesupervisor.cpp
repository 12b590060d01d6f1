#include "servicesupervisor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include "action_startservices.h"
#include "manager-log.h"
#include "sessionboundprocess.h"
#include "velk-local-service.h"
#include "velk-local-tls-hosts.h"
#include "velk-platform-process.h"
#include "velk-dispatch-socket.h"
#include "velk-platform-socket-owner.h"
#include "velk-platform.h"
#include "velk-runtime.h"
#include "velk-thread-handoff.h"
#include "velk-unfinished-command.h"

namespace {

const char *const ServiceAddress = velk::localservice::SERVICE_HOST;
const char *const ServiceAddressIpv6 = velk::localservice::SERVICE_HOST_IPV6;
// Probed before the start.
constexpr int ServicePort = velk::localservice::SERVICE_PORT;
// The second host name of the local TLS leaf certificate.
const char *const LocalTlsHostName = velk::localtls::SECOND_LOCAL_HOST_NAME;
// An end sooner than this after the start is logged as such; it is a crash like any other.
constexpr qint64 ServiceEarlyExitMs = 5000;
// The kernel's names of the manager's and the service's processes: their programs' names cut to
// 15 characters.
const char *const ManagerProcessName = "tolvane-managem";
const char *const ServiceProcessName = "tolvane-service";

// Whether a process of `uid` runs under that kernel name (any install of the program): its
// /proc folder's owner, which any user can read (its program file may not be).
bool processRunsFor(uid_t uid, const char *name)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        entry.toInt(&number);
        if (!number)
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(entry));
        if (!comm.open(QIODevice::ReadOnly) || comm.read(64).trimmed() != name)
            continue;
        QFileInfo process(QStringLiteral("/proc/") + entry);
        if (process.ownerId() == uid)
            return true;
    }
    return false;
}

// Our child has ended once it waits to be reaped, or has been reaped already. __WALL: the
// toolkit may start its children without the usual end signal.
bool hasEnded(pid_t pid)
{
    siginfo_t info {};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0)
        return info.si_pid == pid;
    return errno == ECHILD;
}

} // namespace

ServiceSupervisor::Settings ServiceSupervisor::Settings::standard()
{
    return {velk::platform::serviceExecutablePath(), std::chrono::milliseconds(3000), 3, std::chrono::minutes(5)};
}

ServiceSupervisor::ServiceSupervisor(QObject *parent) : ServiceSupervisor(Settings::standard(), parent) {}

ServiceSupervisor::ServiceSupervisor(Settings settings, QObject *parent)
    : QObject(parent), config(std::move(settings)), serviceRestarts(config.restarts, config.restartWindow)
{
    qRegisterMetaType<ServiceSupervisor::State>();
    qRegisterMetaType<ServiceSupervisor::Severity>();
    endGraceTimer = new QTimer(this);
    endGraceTimer->setSingleShot(true);
    // Never before the grace is over: a coarse timer may fire a little early.
    endGraceTimer->setTimerType(Qt::PreciseTimer);
    connect(endGraceTimer, &QTimer::timeout, this, &ServiceSupervisor::onEndGraceOver);
    unfinishedTimer = new QTimer(this);
    connect(unfinishedTimer, &QTimer::timeout, this, &ServiceSupervisor::lookForUnfinishedCommand);
    unfinishedTimer->start(int(config.unfinishedLook.count()));
    portTimer = new QTimer(this);
    connect(portTimer, &QTimer::timeout, this, &ServiceSupervisor::lookAtPort);
    answerTimer = new QTimer(this);
    connect(answerTimer, &QTimer::timeout, this, &ServiceSupervisor::askForAnswer);
}

ServiceSupervisor::~ServiceSupervisor()
{
    for (auto *worker : findChildren<Action_StartServices *>())
        worker->wait();
    if (answerQuestion)
        answerQuestion->wait();
}

void ServiceSupervisor::setState(State state, qint64 holderUid)
{
    // Said only of the failed start it caused; the refusal's own branch sets it before the state.
    if (state != State::StartFailed)
        dispatcherRefused = false;
    if (state == serviceState && holderUid == serviceHolderUid)
        return;
    serviceState = state;
    serviceHolderUid = holderUid;
    emit stateChanged(state, holderUid);
}

void ServiceSupervisor::startAllServices()
{
    // The start ends every running copy by name, ours too: the end of the one started before
    // is no longer watched, and a restart waiting for an end no longer starts one.
    cancelRestart();
    serviceProcess = nullptr;
    // The start is under way: a watch of the port resumes only if it fails again.
    if (!takingOver)
        portTimer->stop();
    setState(State::Starting);
    serviceRestarts = ServiceRestartBudget(config.restarts, config.restartWindow);
    auto *worker = new Action_StartServices(this);
    const quint64 start = ++startsBegun;
    startUnderWay = start;
    const std::shared_ptr<int> result = worker->result();
    connect(
        worker, &Action_StartServices::probed, this,
        [this, start, result] {
            velk::platform::takeOver(result.get());
            takeProbeResult(start, *result);
        },
        Qt::QueuedConnection);
    // Each new start of Tolvane may make one: a worker that has ended goes.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
#ifdef TOLVANE_TEST_SEAMS
    // Test builds only: a stack size no thread can have, so that the worker's start fails.
    if (qEnvironmentVariableIsSet("TOLVANE_TEST_SERVICE_WORKER_UNSTARTABLE"))
        worker->setStackSize(1);
#endif
    worker->start(QThread::InheritPriority);
    // A thread that was never made neither runs nor finishes: no hand-over would be taken again
    // while the state said it starts.
    if (!worker->isRunning() && !worker->isFinished()) {
        delete worker;
        startUnderWay = 0;
        setState(State::StartFailed);
        MANAGER_LOG(ERROR) << "The service's start could not begin: its worker thread did not start";
        emit warning(tr("Tolvane Servisi başlatılamadı: sistem yeni bir iş parçacığı açamadı. "
                        "Tolvane'yi yeniden başlatın."),
                     Severity::Critical);
    }
}

void ServiceSupervisor::takeProbeResult(quint64 start, int status)
{
    if (start != startUnderWay)
        return;
    startUnderWay = 0;
    if (status == ServiceMissing) {
        // Told as missing: a restart that waited for this start has nothing more to tell.
        announceStart = false;
        setState(State::StartFailed);
    } else {
        startServiceProcess(config.servicePath);
    }
    // A service whose port another program holds cannot listen: its exit status says so.
    if (status != ServicePortHeld)
        MANAGER_LOG(INFO) << "Started all services successfully";
}

void ServiceSupervisor::startServiceAgainIfStopped()
{
    switch (serviceState) {
    case State::Starting:
        // The worker has not queued its process yet: a second start would run a second service.
        MANAGER_LOG(INFO) << "A new start of Tolvane while the service starts: it is not started twice";
        return;
    case State::GaveUp:
    case State::StartFailed:
        MANAGER_LOG(INFO) << "A new start of Tolvane starts the stopped service again";
        startAllServices();
        return;
    case State::NotStarted:
    case State::Started:
    case State::EndOrdered:
        return;
    }
}

int ServiceSupervisor::startJSONPService()
{
    const QString &path = config.servicePath;
#ifdef TOLVANE_TEST_SEAMS
    // Test builds only: the probe is held while the file TOLVANE_TEST_SERVICE_PROBE_HOLD names exists.
    const QString hold = qEnvironmentVariable("TOLVANE_TEST_SERVICE_PROBE_HOLD");
    if (!hold.isEmpty() && QFile::exists(hold)) {
        MANAGER_LOG(INFO) << "The start's probe is held";
        while (QFile::exists(hold))
            QThread::msleep(20);
    }
#endif
    velk::platform::endProcessesByExecutable(path);
    MANAGER_LOG(INFO) << "Starting Tolvane VaveziR12 application";
    MANAGER_LOG(INFO) << "Tolvane Path: " << QCoreApplication::applicationDirPath().toStdString();
    qDebug() << "Service path: " << path;
    const int status = testJSONPServiceStatus(path);
    MANAGER_LOG(INFO) << "Connectivity status is " << status;
    if (status == ServiceMissing) {
        MANAGER_LOG(ERROR) << "Connectivity parameters are not set correctly. Cannot start the service due to error code "
                           << status;
        qDebug() << "exiting before starting app";
    }
    return status;
}

void ServiceSupervisor::startServiceProcess(const QString &path)
{
    auto *service = new SessionBoundProcess();
    runningServiceProcesses().append(service);
    serviceProcess = service;
    setState(State::Started);
    // Nobody reads the service's output: a pipe would fill and block it.
    service->setStandardInputFile(QProcess::nullDevice());
    service->setStandardOutputFile(QProcess::nullDevice());
    service->setStandardErrorFile(QProcess::nullDevice());
    connect(service, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ServiceSupervisor::jsonpServiceExited);
    // A start that fails (a file that cannot be run) is told to the user as a missing service
    // and logged as an error; only a running process counts as started.
    const auto sinceStart = std::make_shared<QElapsedTimer>();
    const bool announce = std::exchange(announceStart, false);
    connect(service, &QProcess::started, this, [this, sinceStart, service, announce] {
        sinceStart->start();
        MANAGER_LOG(INFO) << "Started TolvaneService (pid " << service->processId() << ")";
        if (announce)
            awaitAnswer(service);
    });
    connect(service, &QProcess::errorOccurred, this, [this, service, path](QProcess::ProcessError error) {
        // The restart's own SIGTERM or SIGKILL: an end that was asked for, not a crash.
        if (error == QProcess::Crashed && service == endingService) {
            MANAGER_LOG(INFO) << "TolvaneService (pid " << endingPid << ") ended by the ordered restart";
            return;
        }
        MANAGER_LOG(ERROR) << "The service at " << path.toStdString() << " failed (error " << int(error)
                           << "): " << service->errorString().toStdString();
        if (error != QProcess::FailedToStart)
            return;
        // No end follows a process that never ran.
        runningServiceProcesses().removeOne(service);
        service->deleteLater();
        if (service != serviceProcess)
            return;
        serviceProcess = nullptr;
        setState(State::StartFailed);
        showServiceMissingWarning();
    });
    connect(service, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, service, path, sinceStart](int exitCode, QProcess::ExitStatus exitStatus) {
                runningServiceProcesses().removeOne(service);
                service->deleteLater();
                const bool current = service == serviceProcess;
                if (current)
                    serviceProcess = nullptr;
                if (!current || serviceState == State::EndOrdered || !sinceStart->isValid())
                    return;
                const bool awaited = service == awaitedAnswer;
                if (awaited)
                    stopAwaitingAnswer();
                lastExit = exitStatus == QProcess::NormalExit ? exitCode : -1;
                const bool early = sinceStart->elapsed() < ServiceEarlyExitMs;
                if (early)
                    MANAGER_LOG(ERROR) << "The service ended right after its start, with code " << exitCode;
                // Keyed on the status, not on the time: the service binds only after its trust
                // tools ran, which may take longer than the early-exit window.
                if (exitStatus == QProcess::NormalExit && exitCode == velk::localservice::SERVICE_EXIT_PORT_IN_USE) {
                    showPortHeldWarning();
                    return;
                }
                if (exitStatus == QProcess::NormalExit &&
                    exitCode == velk::localservice::SERVICE_EXIT_DISPATCHER_REFUSED) {
                    // Another version's dispatcher: a restart of this program would be refused again.
                    dispatcherRefused = true;
                    setState(State::StartFailed);
                    MANAGER_LOG(ERROR) << "TolvaneService was refused by the machine's dispatcher of the port: "
                                          "a newer Tolvane is installed";
                    emit warning(tr("Bu bilgisayara daha yeni bir Tolvane kuruldu: Tolvane'yi yeniden başlatın."),
                                 Severity::Critical);
                    return;
                }
                if (exitStatus == QProcess::NormalExit &&
                    exitCode == velk::localservice::SERVICE_EXIT_TLS_FOLDER_LOCKED) {
                    setState(State::StartFailed);
                    showTlsFolderLockedWarning();
                    return;
                }
                if (awaited) {
                    MANAGER_LOG(ERROR) << "The restarted TolvaneService ended before it answered";
                    emit warning(tr("Tolvane Servisi yeniden başlatılamadı: servis yanıt vermeden kapandı "
                                    "(çıkış kodu %1).")
                                     .arg(exitStatus == QProcess::NormalExit ? exitCode : -1),
                                 Severity::Critical);
                }
                restartEndedService(path, exitCode, exitStatus, !awaited);
            });
    service->start(path, QStringList(), QIODevice::ReadWrite);
}

void ServiceSupervisor::showPortHeldWarning()
{
    if (!velk::platform::dispatcherSocketPath().empty()) {
        // The dispatcher holds the port for every user: no port to watch, another service of this
        // user is registered with it.
        setState(State::StartFailed);
        MANAGER_LOG(ERROR) << "TolvaneService could not register: another service of this user is registered "
                              "with the machine's dispatcher of the port";
        emit warning(tr("Tolvane Servisi başlatılamadı: bu kullanıcının başka bir Tolvane Servisi çalışıyor."),
                     Severity::Critical);
        return;
    }
    const auto holder = velk::platform::tcpListenerHolder(ServiceAddress, ServicePort);
    serviceHolderName = holder ? QString::fromStdString(holder->userName) : QString();
    setState(State::StartFailed, holder ? qint64(holder->uid) : -1);
    // Whoever holds it, the watch starts the service here once the port is free: every text says so.
    const uid_t watched = holder ? holder->uid : ::getuid();
    if (takingOver) {
        // The watch's start lost the race: it watches again, and the user was told of the port
        // already.
        MANAGER_LOG(INFO) << "The port was taken again"
                          << (holder ? " by user " + holder->userName : std::string()) << "; watching it again";
        takingOver = false;
        watchPort(watched);
        return;
    }
    if (!holder || holder->uid == ::getuid()) {
        MANAGER_LOG(ERROR) << "TolvaneService could not listen: port " << ServicePort << " is held by another program";
        emit warning(tr("Tolvane Servisi başlatılamadı: %1 numaralı bağlantı noktası başka bir program tarafından "
                        "kullanılıyor. Bağlantı noktası boşalınca servis burada kendiliğinden başlar.")
                         .arg(ServicePort),
                     Severity::Critical);
        watchPort(watched);
        return;
    }
    MANAGER_LOG(ERROR) << "TolvaneService could not listen: "
                       << velk::platform::portHeldByOtherUserText(*holder, ServiceAddress, ServicePort);
    const QString user = QString::fromStdString(holder->userName);
    const QString text =
        holder->runsTolvane
            ? tr("Tolvane Servisi başlatılamadı: %1 numaralı bağlantı noktası %2 kullanıcısının Tolvane "
                 "uygulaması tarafından kullanılıyor. %2 Tolvane'yi ya da oturumunu kapattığında servis burada "
                 "kendiliğinden başlar.")
            : tr("Tolvane Servisi başlatılamadı: %1 numaralı bağlantı noktası %2 kullanıcısının bir programı "
                 "tarafından kullanılıyor. Bağlantı noktası boşalınca servis burada kendiliğinden başlar.");
    emit warning(text.arg(ServicePort).arg(user), Severity::Critical);
    watchPort(watched);
}

bool ServiceSupervisor::watchesPort() const
{
    return portTimer->isActive();
}

void ServiceSupervisor::watchPort(uid_t holder)
{
    watchedHolder = holder;
    portFreeSince.invalidate();
    ownerServiceSince.invalidate();
    ownerServiceStuck = false;
    MANAGER_LOG(INFO) << "Watching port " << ServicePort << " every " << config.portLook.count()
                      << " ms; the service starts once it stayed free for " << config.portFreeFor.count() << " ms";
    portTimer->start(int(config.portLook.count()));
}

void ServiceSupervisor::lookAtPort()
{
    if (takingOver) {
        // The start made by the watch: told once its service holds the port.
        const auto holder = velk::platform::tcpListenerHolder(ServiceAddress, ServicePort);
        if (!holder || holder->uid != ::getuid())
            return;
        takingOver = false;
        portTimer->stop();
        MANAGER_LOG(INFO) << "TolvaneService took port " << ServicePort << " for this session";
        emit warning(tr("Tolvane Servisi artık bu oturum için çalışıyor."), Severity::Information);
        return;
    }
    if (velk::runtime::isPortUsed(int16_t(ServicePort), ServiceAddress)) {
        if (portFreeSince.isValid())
            MANAGER_LOG(INFO) << "Port " << ServicePort << " is held again after " << portFreeSince.elapsed() << " ms";
        portFreeSince.invalidate();
        ownerServiceSince.invalidate();
        return;
    }
    // A service of the holder's user that does not hold the port yet is that user's start (a
    // restart, a first start making its trust): the port is not free for this user while it runs,
    // unless it has run so long without binding that it is stuck on its own.
    const bool ownerService = processRunsFor(watchedHolder, ServiceProcessName);
    if (!ownerService) {
        ownerServiceSince.invalidate();
        ownerServiceStuck = false;
    } else {
        if (!ownerServiceSince.isValid()) {
            ownerServiceSince.start();
            MANAGER_LOG(INFO) << "A service of user " << watchedHolder << " runs without holding port " << ServicePort
                              << "; the port is not taken while it starts";
        }
        if (ownerServiceSince.elapsed() < config.ownerStartBound.count()) {
            if (portFreeSince.isValid())
                MANAGER_LOG(INFO) << "Port " << ServicePort << " is held again after " << portFreeSince.elapsed()
                                  << " ms: a service of user " << watchedHolder << " starts";
            portFreeSince.invalidate();
            return;
        }
        if (!ownerServiceStuck) {
            ownerServiceStuck = true;
            MANAGER_LOG(WARNING) << "A service of user " << watchedHolder << " has run " << ownerServiceSince.elapsed()
                                 << " ms without holding port " << ServicePort << "; the port is taken once it stays free";
        }
    }
    if (!portFreeSince.isValid()) {
        portFreeSince.start();
        MANAGER_LOG(INFO) << "Port " << ServicePort << " is free; the service starts once it stays free for "
                          << config.portFreeFor.count() << " ms";
    }
    const bool longEnough = portFreeSince.elapsed() >= config.portFreeFor.count();
    const bool holderGone = !ownerService && !processRunsFor(watchedHolder, ManagerProcessName);
    if (!longEnough && !holderGone)
        return;
    MANAGER_LOG(INFO) << "Port " << ServicePort << " has been free for " << portFreeSince.elapsed() << " ms"
                      << (holderGone ? " and no Tolvane of its last holder runs" : "") << "; starting TolvaneService";
    takingOver = true;
    startAllServices();
}

void ServiceSupervisor::lookForUnfinishedCommand()
{
    const std::optional<velk::platform::UnfinishedCommand> command = velk::platform::readUnfinishedCommand();
    if (!command)
        return;
    if (command->servicePid == warnedUnfinishedPid && command->sinceEpochSeconds == warnedUnfinishedSince)
        return;
    warnedUnfinishedPid = command->servicePid;
    warnedUnfinishedSince = command->sinceEpochSeconds;
    MANAGER_LOG(WARNING) << "TolvaneService (pid " << command->servicePid << ") runs an unfinished command since "
                         << command->sinceEpochSeconds;
    emit warning(unfinishedCommandText(*command), Severity::Warning);
}

QString ServiceSupervisor::unfinishedCommandText(const velk::platform::UnfinishedCommand &command)
{
    const QString since = QDateTime::fromSecsSinceEpoch(command.sinceEpochSeconds).toString(QStringLiteral("HH:mm"));
    return tr("Bir imzalama işlemi %1'den beri bitmedi (%2). Servisi yeniden başlatmak bu işlemi sonlandırır.")
        .arg(since, command.library);
}

void ServiceSupervisor::showIpv6PortHeldWarning(const velk::platform::PortHolder &holder)
{
    MANAGER_LOG(WARNING) << "TolvaneService serves on " << ServiceAddress << " only: "
                         << velk::platform::portHeldByOtherUserText(holder, ServiceAddressIpv6, ServicePort);
    emit warning(tr("Tolvane Servisi yalnızca %1 adresinde çalışıyor: [%2]:%3 adresi %4 kullanıcısının bir "
                    "programı tarafından kullanılıyor. localhost adresini kullanan sayfalar Tolvane'ye "
                    "ulaşamayabilir.")
                     .arg(QString::fromLatin1(ServiceAddress), QString::fromLatin1(ServiceAddressIpv6))
                     .arg(ServicePort)
                     .arg(QString::fromStdString(holder.userName)),
                 Severity::Warning);
}

void ServiceSupervisor::restartEndedService(const QString &path, int exitCode, QProcess::ExitStatus exitStatus,
                                            bool tell)
{
    MANAGER_LOG(ERROR) << "TolvaneService ended unexpectedly with code " << exitCode
                       << (exitStatus == QProcess::CrashExit ? " (ended by a signal)" : "");
    if (!serviceRestarts.admits(ServiceRestartBudget::Clock::now())) {
        setState(State::GaveUp);
        // This end and the ends of the restarts granted before it.
        MANAGER_LOG(ERROR) << "TolvaneService ended " << config.restarts + 1 << " times within "
                           << std::chrono::duration_cast<std::chrono::minutes>(config.restartWindow).count()
                           << " minutes; it is not started again until Tolvane is restarted";
        emit warning(tr("Tolvane Servisi beş dakika içinde dört kez kapandı; yeniden başlatılmayacak. "
                        "Tolvane'yi yeniden başlatın."),
                     Severity::Critical);
        return;
    }
    MANAGER_LOG(WARNING) << "Starting TolvaneService again";
    if (tell)
        emit warning(tr("Tolvane Servisi beklenmedik biçimde kapandı ve yeniden başlatıldı."), Severity::Warning);
    startServiceProcess(path);
}

void ServiceSupervisor::markServiceEndOrdered()
{
    stopAwaitingAnswer();
    setState(State::EndOrdered);
}

void ServiceSupervisor::endService()
{
    markServiceEndOrdered();
    velk::platform::endProcessesByExecutable(config.servicePath);
}

int ServiceSupervisor::testJSONPServiceStatus(const QString &jsonpServiceAppPathStr)
{
    // Where the machine's dispatcher holds the port, the service registers with it instead.
    const bool dispatched = !velk::platform::dispatcherSocketPath().empty();
    if (dispatched)
        MANAGER_LOG(INFO) << "The machine's dispatcher holds port " << ServicePort << ": the service registers with it";
    if (!dispatched && velk::runtime::isPortUsed(int16_t(ServicePort), ServiceAddress)) {
        // Our own copies were ended before: another program holds it.
        MANAGER_LOG(WARNING) << "Port number " << ServicePort << " is in use before the service's start";
        return ServicePortHeld;
    }
    MANAGER_LOG(INFO) << "Port number " << ServicePort << " is available for Tolvane";
    // The service then serves on 127.0.0.1 alone: pages that ask for localhost may reach that
    // program instead, and the user learns whom to ask.
    const auto ipv6Holder =
        dispatched ? std::nullopt : velk::platform::tcpListenerHolder(ServiceAddressIpv6, ServicePort);
    if (ipv6Holder && ipv6Holder->uid != ::getuid())
        QMetaObject::invokeMethod(
            this, [this, holder = *ipv6Holder] { showIpv6PortHeldWarning(holder); }, Qt::QueuedConnection);
    MANAGER_LOG(INFO) << "Lookking for TolvaneService application at " << jsonpServiceAppPathStr.toStdString();
    if (!QFileInfo::exists(jsonpServiceAppPathStr)) {
        LOG(ERROR) << "TolvaneService application cannot be found at " << jsonpServiceAppPathStr.toStdString();
        QMetaObject::invokeMethod(this, &ServiceSupervisor::showServiceMissingWarning, Qt::QueuedConnection);
        return ServiceMissing;
    }
    MANAGER_LOG(INFO) << "TolvaneService is available at path " << jsonpServiceAppPathStr.toStdString();
    if (velk::runtime::isURLResolved(LocalTlsHostName)) {
        MANAGER_LOG(INFO) << "TolvaneServiceConn can be connected locally";
        return ServiceReady;
    }
    LOG(ERROR) << "Cannot resolve address " << LocalTlsHostName;
    return ServiceUnresolved;
}

void ServiceSupervisor::showTlsFolderLockedWarning()
{
    // Not a crash: another process keeps the folder, and a restart now would wait for it again.
    const velk::platform::LockHolder holder = velk::platform::lockHolderOf(velk::platform::serviceLocalTlsFolder());
    MANAGER_LOG(ERROR) << "TolvaneService could not start: its local TLS folder is locked by "
                       << velk::platform::describeLockHolder(holder).toStdString();
    const QString who = holder.pid > 0
                            ? tr("%1 numaralı işlem (%2%3)")
                                  .arg(holder.pid)
                                  .arg(holder.program, holder.stopped ? tr(", durdurulmuş") : QString())
                            : tr("başka bir işlem");
    emit warning(tr("Tolvane Servisi başlatılamadı: yerel TLS klasörünü %1 kilitli tutuyor. O işlem sona "
                    "erince uygulamalar menüsünden Tolvane'yi seçerek servisi yeniden başlatın.")
                     .arg(who),
                 Severity::Critical);
}

void ServiceSupervisor::showServiceMissingWarning()
{
    emit warning(tr("Tolvane Servisi Yüklü değildir. Tolvane çalıştırılamamaktadır."), Severity::Critical);
}

void ServiceSupervisor::startAutoUpdateService()
{
    MANAGER_LOG(INFO) << "Tolvane Path: " << QCoreApplication::applicationDirPath().toStdString();
}

void ServiceSupervisor::jsonpServiceExited(int exitCode, QProcess::ExitStatus exitStatus)
{
    MANAGER_LOG(INFO) << "TolvaneService exited with code " << exitCode << " and status " << int(exitStatus);
}

void ServiceSupervisor::restartService()
{
    MANAGER_LOG(INFO) << "Restarting TolvaneService at the user's request";
    if (startUnderWay != 0) {
        // The start's worker still probes: its service is the restarted one, and a second start
        // now would run two.
        MANAGER_LOG(INFO) << "TolvaneService is starting; the restart is told once that start's service answers";
        announceStart = true;
        return;
    }
    if (endingService) {
        // Its start follows the end already asked for: a second one would run two services.
        MANAGER_LOG(INFO) << "A restart of TolvaneService is already under way";
        return;
    }
    QProcess *service = serviceProcess;
    const qint64 pid = service ? service->processId() : 0;
    // Its end is ordered, not a crash: no longer the current one, it is not restarted again.
    serviceProcess = nullptr;
    stopAwaitingAnswer();
    if (pid <= 0) {
        announceStart = true;
        startServiceProcess(config.servicePath);
        return;
    }
    endingService = service;
    endingPid = pid;
    endingKilled = false;
    endingConnection = connect(service, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                               [this] {
                                   MANAGER_LOG(INFO) << "TolvaneService (pid " << endingPid
                                                     << ") ended; starting it again";
                                   finishRestart();
                               });
    MANAGER_LOG(INFO) << "Ending TolvaneService (pid " << endingPid << ") with SIGTERM";
    ::kill(pid_t(pid), SIGTERM);
    endingSince.start();
    endGraceTimer->start(int(config.endGrace.count()));
}

void ServiceSupervisor::onEndGraceOver()
{
    if (!endingService)
        return;
    if (hasEnded(pid_t(endingPid))) {
        // Ended within the grace, its end not yet handed to us (a busy or paused event loop): no
        // kill and no warning; the end's handler starts the next service.
        endGraceTimer->start(int(config.endGrace.count()));
        return;
    }
    if (!endingKilled) {
        endingKilled = true;
        MANAGER_LOG(WARNING) << "TolvaneService (pid " << endingPid << ") did not end within "
                             << config.endGrace.count() << " ms of SIGTERM; SIGKILL after " << endingSince.elapsed()
                             << " ms";
        ::kill(pid_t(endingPid), SIGKILL);
        endGraceTimer->start(int(config.endGrace.count()));
        return;
    }
    MANAGER_LOG(ERROR) << "TolvaneService (pid " << endingPid << ") did not end within " << config.endGrace.count()
                       << " ms of SIGKILL; starting another all the same";
    finishRestart();
}

void ServiceSupervisor::finishRestart()
{
    cancelRestart();
    announceStart = true;
    startServiceProcess(config.servicePath);
}

void ServiceSupervisor::cancelRestart()
{
    endGraceTimer->stop();
    disconnect(endingConnection);
    endingService = nullptr;
    endingPid = 0;
}

void ServiceSupervisor::awaitAnswer(QProcess *service)
{
    awaitedAnswer = service;
    awaitedSince.start();
    askForAnswer();
    answerTimer->start(int(config.answerLook.count()));
}

void ServiceSupervisor::askForAnswer()
{
    if (!awaitedAnswer || answerQuestion)
        return;
    const qint64 left = config.answerBound.count() - awaitedSince.elapsed();
    if (left <= 0) {
        stopAwaitingAnswer();
        MANAGER_LOG(ERROR) << "The restarted TolvaneService did not answer within " << config.answerBound.count()
                           << " ms";
        emit warning(tr("Tolvane Servisi yeniden başlatıldı, ancak %1 saniye içinde yanıt vermedi.")
                         .arg(std::chrono::duration_cast<std::chrono::seconds>(config.answerBound).count()),
                     Severity::Critical);
        return;
    }
    const int bound = int(std::min<qint64>(left, 2000));
    answerQuestion = QThread::create([this, answers = config.answers, bound] {
        const bool answered = answers && answers(bound);
        QMetaObject::invokeMethod(this, [this, answered] { takeAnswer(answered); }, Qt::QueuedConnection);
    });
    answerQuestion->setParent(this);
    answerQuestion->start();
}

void ServiceSupervisor::takeAnswer(bool answered)
{
    if (answerQuestion) {
        // It has sent its answer: its end is at hand.
        answerQuestion->wait();
        delete answerQuestion;
        answerQuestion = nullptr;
    }
    if (!answered || !awaitedAnswer)
        return;
    MANAGER_LOG(INFO) << "The restarted TolvaneService (pid " << awaitedAnswer->processId() << ") answers";
    stopAwaitingAnswer();
    emit warning(tr("Tolvane Servisi yeniden başlatıldı."), Severity::Information);
}

void ServiceSupervisor::stopAwaitingAnswer()
{
    awaitedAnswer = nullptr;
    answerTimer->stop();
}
