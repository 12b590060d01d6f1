#include "tolvaneclientjsonpservice.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QSslCertificate>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <unistd.h>

#include <easylogging++.h>

#include "base/logging/velk-test-seams.h"
#include "dispatcherregistration.h"
#include "endingsignalsheld.h"
#include "httplistener.h"
#include "kxservicecontroller.h"
#include "terminalmessages.h"
#include "servicetrustruns.h"
#include "velk-local-service.h"
#include "velk-log-values.h"
#include "velk-openssl-handles.h"
#include "velk-platform-process.h"
#include "velk-platform-settings.h"
#include "velk-platform-socket-owner.h"
#include "velk-smartcard.h"
#include "velk-unfinished-command.h"
#include "velklocaltlsfolderlock.h"
#include "velkmaclocaltlscertificatemanager.h"
#include "velktruststorerecord.h"
#include "velktruststorerunner.h"

namespace {

using velk::localservice::SERVICE_HOST;
using velk::localservice::SERVICE_HOST_IPV6;
using velk::localservice::SERVICE_PORT;

const char *const PREFIX = "JSONP Service: ";
const std::string RULE_LINE(131, '-');
// The root that every store held at the end of the last start that saw them all (SHA-256 of its
// DER, hex); kept as that record, the start itself checks each store.
const char *const TRUSTED_ROOT_KEY = "trustedRootSha256";
// The stores that trusted that root at the last start, with their databases' state then (see
// TrustedStoreRecord): the next start reads only the stores new or changed since.
const char *const TRUSTED_STORES_KEY = "trustedStores";
// A store left at one step (it did not answer within its bound) is tried again after this.
constexpr int TRUST_RETRY_MS = 60000;
// The longest wait for the slot a setting may ask for: a page waits for its reply meanwhile.
constexpr qlonglong MostTurnWaitMilliseconds = 60000;

const char *flag(bool value)
{
    return value ? "1" : "0";
}

QString rootFingerprint(const QByteArray &rootPem)
{
    const QSslCertificate root(rootPem, QSsl::Pem);
    return root.isNull() ? QString() : QString::fromLatin1(root.digest(QCryptographicHash::Sha256).toHex());
}

} // namespace

TolvaneClientJSONPService::TolvaneClientJSONPService(QCoreApplication *application) : application(application)
{
    if (checkIfApplicationIsAlreadyRunning()) {
        qDebug() << "Quitting application";
        std::exit(0);
    }
    velk::platform::setSettingsWarningSink(
        [](const QString &warning) { LOG(WARNING) << PREFIX << velk::logging::loggableText(warning); });
    settings = velk::platform::openServiceSettings();
    settings->beginGroup(QStringLiteral("listener"));
}

TolvaneClientJSONPService::~TolvaneClientJSONPService() = default;

// The image name below is not a program of this platform: the probe's tool does not start and
// the answer is false; the tray manager ends a running copy before it starts another.
bool TolvaneClientJSONPService::checkIfApplicationIsAlreadyRunning()
{
    const QString imageName = QStringLiteral("TolvaneServiceConn.exe");
    QProcess process;
    process.start(QStringLiteral("tasklist"), {QStringLiteral("/NH"), QStringLiteral("/FO"), QStringLiteral("CSV"),
                                               QStringLiteral("/FI"), QStringLiteral("IMAGENAME eq %1").arg(imageName)});
    process.waitForFinished(30000);
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput().constData());
    return output.count(imageName, Qt::CaseSensitive) > 1;
}

bool TolvaneClientJSONPService::startService(int *exitStatus)
{
    velk::smartcard::configureFromResource();
    if (!loadSSLConfiguration(exitStatus))
        return false;
    if (!configureAndStartHttpService(exitStatus))
        return false;
    if (storesCheckAfterListeningMs == 0)
        checkStoresInBackground();
    else if (storesCheckAfterListeningMs > 0)
        QTimer::singleShot(storesCheckAfterListeningMs, this, &TolvaneClientJSONPService::checkStoresInBackground);
    // Only now: the manager and the user read this record as "pages can reach the service".
    LOG(INFO) << PREFIX << RULE_LINE;
    LOG(INFO) << PREFIX << "TolvaneService Started Successfully";
    LOG(INFO) << PREFIX << RULE_LINE;
    return true;
}

bool TolvaneClientJSONPService::loadSSLConfiguration(int *exitStatus)
{
    LOG(INFO) << PREFIX << "Preparing Tolvane macOS local TLS certificate context. " << "forceTrustRepair=" << "0";
    VelkMacLocalTlsCertificateManager manager;
    // Checking and making the material, the trust in the stores and the settings that name it are
    // one step under the folder's lock: two starts at once agree on one root, the second reading
    // what the first made.
    const QString folder = manager.certificateBaseDir();
    // Test builds: a test of two starts at once waits for the first's step however slow the machine.
    const int waitMs = velk::testseams::testWaitMs("TOLVANE_TEST_TLS_FOLDER_WAIT_MS", LocalTlsFolderLock::WAIT_MS);
    std::optional<LocalTlsFolderLock> lock;
    if (manager.ensureDirectory(folder)) {
        // Said before the wait: a log record, which a terminal shows too, else a line on standard error.
        lock.emplace(folder, waitMs, [&folder, waitMs](const velk::platform::LockHolder &holder) {
            const std::string line = QStringLiteral("Waiting up to %1 s for the local TLS folder %2, locked by %3")
                                         .arg(waitMs / 1000)
                                         .arg(folder, velk::platform::describeLockHolder(holder))
                                         .toStdString();
            LOG(WARNING) << PREFIX << line;
            if (!kxservice::terminalIsQuiet()) {
                std::fprintf(stderr, "%s%s\n", PREFIX, line.c_str());
                std::fflush(stderr);
            }
        });
        if (!lock->locked())
            LOG(WARNING) << PREFIX << "Local TLS folder not locked: " << lock->error().toStdString();
        if (lock->heldByAnother())
            return useMaterialOnDisk(manager, *lock, exitStatus);
    }
    VelkMacLocalTlsCertificateManager::EnsureResult material = manager.ensureCertificates();
    if (!material.ok) {
        LOG(ERROR) << PREFIX << "Local TLS certificate preparation failed: " << material.error.toStdString();
        loadInMemoryCertificate();
        return true;
    }
    if (!material.remadeBecause.isEmpty())
        LOG(WARNING) << PREFIX << "Local TLS material made anew: " << material.remadeBecause.toStdString();

    // Every start looks for every store: one made since (a new browser profile, Chromium's first
    // store) gets the root, one whose database changed since the last start costs a read, one
    // that did not costs none. A root the stores were given at an earlier start is only checked,
    // in the background once the service listens: the stores held it, and one the user or a
    // browser changed since gets it back a moment later. A new root reaches every store that
    // answers within its bound before the listener binds.
    const QString fingerprint = rootFingerprint(material.rootCertificatePem);
    const QVariant lastRecord = settings->value(TRUSTED_STORES_KEY);
    const bool rootKnown = !material.rootCreatedOrRenewed && !fingerprint.isEmpty() &&
                           (settings->value(TRUSTED_ROOT_KEY).toString() == fingerprint ||
                            TrustedStoreRecord(fingerprint, lastRecord).ofRoot());
    LOG(INFO) << PREFIX << "macOS trust repair decision. " << "shouldRepairTrust=" << flag(true)
              << " rootCreatedOrRenewed=" << flag(material.rootCreatedOrRenewed)
              << " leafCreatedOrRenewed=" << flag(material.leafCreatedOrRenewed)
              << " forceFirefoxRepair=" << flag(material.forceFirefoxRepair);
    trustRoot = material.rootCertificatePath;
    trustFingerprint = fingerprint;
    storesCheckAfterListeningMs = rootKnown ? 0 : -1;
    if (rootKnown)
        LOG(INFO) << PREFIX << "The stores were given this root before: they are checked once the service listens";
    else
        LOG(INFO) << PREFIX << "A root the stores were not given: every store gets it before the service listens";
    {
        TrustStepResult trust;
        if (!rootKnown) {
            TrustStoreRunner runner(storeBoundMs());
            trust = runTrustStep(material.rootCertificatePath, fingerprint, lastRecord, runner);
            if (trust.anyLeft) {
                storesCheckAfterListeningMs = retryMs();
                LOG(WARNING) << PREFIX << "A store was left: it is tried again in " << retryMs() / 1000 << " s";
            }
        }
        // From the last install's end until its outcome is on disk, an ending signal waits:
        // a service ended after the install's records has the setting written.
        const EndingSignalsHeld held;
#ifdef TOLVANE_TEST_SEAMS
        // A test stands in a settings write that does not end, to end the service meanwhile.
        if (qEnvironmentVariableIsSet("TOLVANE_TEST_STALL_TRUST_WRITE")) {
            LOG(INFO) << PREFIX << "Test hold: the settings write stalls";
            std::this_thread::sleep_for(std::chrono::minutes(10));
        }
#endif
        if (!rootKnown)
            recordTrust(trust);
        // The leaf on disk is named before the lock goes: a start that follows reads the same files
        // and names the same leaf.
        settings->setValue(QStringLiteral("certBA"), material.leafCertificatePem);
        // Written through now (before the key is offered, which the store never keeps): the tray
        // manager may end the service at any moment from here on.
        settings->sync();
    }
#ifdef TOLVANE_TEST_SEAMS
    // A test ends the service here, as the tray manager may, to see what the install left.
    if (qEnvironmentVariableIsSet("TOLVANE_TEST_END_AFTER_TRUST_INSTALL"))
        std::raise(SIGTERM);
#endif

    offerLeaf(material.leafCertificatePem, std::move(material.leafPrivateKeyPem));
    LOG(INFO) << PREFIX << "Leaf certificate and private key loaded successfully";
    return true;
}

int TolvaneClientJSONPService::storeBoundMs()
{
#ifdef TOLVANE_TEST_SEAMS
    // A test shortens the bound a store's work has.
    if (const int bound = qEnvironmentVariableIntValue("TOLVANE_TEST_STORE_BOUND_MS"); bound > 0)
        return bound;
#endif
    return TrustStoreRunner::STORE_BOUND_MS;
}

int TolvaneClientJSONPService::retryMs()
{
#ifdef TOLVANE_TEST_SEAMS
    if (const int retry = qEnvironmentVariableIntValue("TOLVANE_TEST_TRUST_RETRY_MS"); retry > 0)
        return retry;
#endif
    return TRUST_RETRY_MS;
}

void TolvaneClientJSONPService::recordTrust(const TrustStepResult &trust)
{
    if (trust.allTrusted && !trustFingerprint.isEmpty())
        settings->setValue(TRUSTED_ROOT_KEY, trustFingerprint);
    else
        settings->remove(TRUSTED_ROOT_KEY);
    if (trust.record.isEmpty())
        settings->remove(TRUSTED_STORES_KEY);
    else
        settings->setValue(TRUSTED_STORES_KEY, trust.record);
}

void TolvaneClientJSONPService::checkStoresInBackground()
{
    if (!backgroundTrust) {
        backgroundTrust = new BackgroundTrustStep(storeBoundMs(), this);
        connect(backgroundTrust, &BackgroundTrustStep::finished, this, [this](const TrustStepResult &trust) {
            recordTrust(trust);
            settings->sync();
            LOG(INFO) << PREFIX << "The stores' check ended. allTrusted=" << flag(trust.allTrusted);
            if (trust.anyLeft) {
                LOG(WARNING) << PREFIX << "A store was left: it is tried again in " << retryMs() / 1000 << " s";
                QTimer::singleShot(retryMs(), this, &TolvaneClientJSONPService::checkStoresInBackground);
            }
        });
    }
    backgroundTrust->start(trustRoot, trustFingerprint, settings->value(TRUSTED_STORES_KEY));
}

bool TolvaneClientJSONPService::useMaterialOnDisk(VelkMacLocalTlsCertificateManager &manager,
                                                  const LocalTlsFolderLock &lock, int *exitStatus)
{
    // Another process is checking or making the material: what is there is used as it is, and
    // nothing is written, so that two starts never make two roots.
    VelkMacLocalTlsCertificateManager::EnsureResult material = manager.existingCertificates();
    const std::string holder = velk::platform::describeLockHolder(lock.holder()).toStdString();
    if (!material.ok) {
        LOG(ERROR) << PREFIX << "Cannot start: the local TLS folder " << material.baseDir.toStdString()
                   << " stayed locked by " << holder << " and its material is not complete ("
                   << material.error.toStdString() << ")";
        *exitStatus = velk::localservice::SERVICE_EXIT_TLS_FOLDER_LOCKED;
        return false;
    }
    LOG(WARNING) << PREFIX << "Local TLS folder locked by " << holder
                 << ": the material on disk is used as it is, and no store or file is written at this start";
    offerLeaf(material.leafCertificatePem, std::move(material.leafPrivateKeyPem));
    return true;
}

void TolvaneClientJSONPService::loadInMemoryCertificate()
{
    // A root and leaf of the local material's own profile, made now and never written: the
    // listener serves TLS all the same, and no key lives in the program or its files.
    QByteArray rootPem;
    QByteArray leafPem;
    QByteArray keyPem;
    QString error;
    if (!VelkMacLocalTlsCertificateManager().generateRootAndLeaf(&rootPem, &leafPem, &keyPem, &error)) {
        LOG(ERROR) << PREFIX << "In-memory TLS certificate generation failed: " << error.toStdString();
        return;
    }
    offerLeaf(leafPem, std::move(keyPem));
    LOG(INFO) << PREFIX << "In-memory TLS certificate generated";
}

void TolvaneClientJSONPService::offerLeaf(const QByteArray &certificatePem, QByteArray &&keyPem)
{
    settings->setValue(QStringLiteral("certBA"), certificatePem);
    leafKeyPem = std::move(keyPem);
    settings->setValue(QStringLiteral("keyBA"), leafKeyPem);
}

bool TolvaneClientJSONPService::configureAndStartHttpService(int *exitStatus)
{
    settings->setValue(QStringLiteral("port"), SERVICE_PORT);
    settings->setValue(QStringLiteral("host"), QString::fromLatin1(SERVICE_HOST));
    settings->setValue(QStringLiteral("alsoHost"), QString::fromLatin1(SERVICE_HOST_IPV6));
    settings->setValue(QStringLiteral("minThreads"), QStringLiteral("4"));
    settings->setValue(QStringLiteral("maxThreads"), QStringLiteral("100"));
    settings->setValue(QStringLiteral("cleanupInterval"), QStringLiteral("60000"));
    settings->setValue(QStringLiteral("readTimeout"), QStringLiteral("60000"));
    settings->setValue(QStringLiteral("maxRequestSize"), QStringLiteral("16000"));
    settings->setValue(QStringLiteral("maxMultiPartSize"), QStringLiteral("10000000"));

    // Where the machine's dispatcher holds the port, this user's connections come from it.
    if (const QString registerPath = DispatcherRegistration::socketPath(); !registerPath.isEmpty()) {
        registration = new DispatcherRegistration(registerPath, this);
        const auto start = registration->registerFirst(exitStatus);
        if (start == DispatcherRegistration::Start::Refused)
            return false;
        if (start == DispatcherRegistration::Start::NoDispatcher) {
            delete registration;
            registration = nullptr;
        }
    }
    settings->setValue(QStringLiteral("handedOnly"), registration != nullptr);

    // How long a request waits its turn for the slot: the user's value when the file gives one.
    bool turnWaitGiven = false;
    const qlonglong turnWait = settings->value(QStringLiteral("slotTurnWait")).toLongLong(&turnWaitGiven);
    if (turnWaitGiven && turnWait >= 0 && turnWait <= MostTurnWaitMilliseconds) {
        KXServiceController::setTurnBound(std::chrono::milliseconds(turnWait));
    } else {
        if (turnWaitGiven || settings->contains(QStringLiteral("slotTurnWait")))
            LOG(WARNING) << PREFIX << "The setting slotTurnWait is not a number of milliseconds from 0 to "
                         << MostTurnWaitMilliseconds << ": " << KXServiceController::turnBound().count()
                         << " ms are used";
        settings->setValue(QStringLiteral("slotTurnWait"), QString::number(KXServiceController::turnBound().count()));
    }
    auto *controller = new KXServiceController(this);
    listener = new ostrelle::HttpListener(&settings->reader(), controller, this);

    // The listener holds the key in its TLS configuration now; the persistent store keeps none.
    settings->remove(QStringLiteral("keyBA"));
    settings->sync();
    // The store has let go of the key's buffer: this is its only owner, wiped in place.
    velk::localtls::wipe(leafKeyPem);

    if (registration) {
        connect(registration, &DispatcherRegistration::connectionHanded, listener,
                &ostrelle::HttpListener::takeHandedConnection);
        connect(registration, &DispatcherRegistration::refused, application, &QCoreApplication::exit);
        velk::platform::removeUnfinishedCommand();
        return true;
    }
    if (listener->isListening()) {
        reportIpv6Loopback();
        // A record that a killed service could not remove: this one holds the port, so that one
        // no longer runs, and the tray manager would tell of a command that no longer runs.
        velk::platform::removeUnfinishedCommand();
        return true;
    }
    LOG(ERROR) << PREFIX << "Cannot listen on " << SERVICE_HOST << ":" << SERVICE_PORT << ": "
               << listener->errorString().toStdString();
    // Pages reach one port only: the user told that another user holds it knows whom to ask.
    if (listener->serverError() == QAbstractSocket::AddressInUseError) {
        const auto holder = velk::platform::tcpListenerHolder(SERVICE_HOST, SERVICE_PORT);
        if (holder && holder->uid != ::getuid())
            LOG(ERROR) << PREFIX << velk::platform::portHeldByOtherUserText(*holder, SERVICE_HOST, SERVICE_PORT);
    }
    // A service that answers nothing would only hide the fault: it ends, and says which.
    *exitStatus = listener->serverError() == QAbstractSocket::AddressInUseError
                      ? velk::localservice::SERVICE_EXIT_PORT_IN_USE
                      : EXIT_FAILURE;
    return false;
}

void TolvaneClientJSONPService::reportIpv6Loopback()
{
    switch (listener->alsoHostError()) {
    case QAbstractSocket::UnknownSocketError:
        return;
    case QAbstractSocket::AddressInUseError: {
        // A page that asks for [::1] or "localhost" reaches that program, not this service.
        LOG(WARNING) << PREFIX << "Cannot listen on [" << SERVICE_HOST_IPV6 << "]:" << SERVICE_PORT << ": "
                     << listener->alsoHostErrorString().toStdString() << "; serving on " << SERVICE_HOST << " only";
        const auto holder = velk::platform::tcpListenerHolder(SERVICE_HOST_IPV6, SERVICE_PORT);
        if (holder && holder->uid != ::getuid())
            LOG(WARNING) << PREFIX << velk::platform::portHeldByOtherUserText(*holder, SERVICE_HOST_IPV6, SERVICE_PORT);
        return;
    }
    default:
        // No IPv6 on this computer: nobody can take [::1] either.
        LOG(INFO) << PREFIX << "No IPv6 loopback (" << listener->alsoHostErrorString().toStdString() << "): serving on "
                  << SERVICE_HOST << " only";
        return;
    }
}

void TolvaneClientJSONPService::handleConnection(qint64)
{
    qDebug() << "Restarting the timer";
    if (!idleTimer)
        return;
    idleTimer->stop();
    idleTimer->setInterval(300000);
    idleTimer->start();
}
