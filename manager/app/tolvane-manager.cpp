/*
 * Runs the manager's user-facing side: the tray icon and its menu, the windows, the card toasts
 * and the messages about the service, whose control it passes on to the supervisor. Cards found at
 * startup or reported by the monitor go into pendingCards, and one worker at a time reads them.
 * Each successful read is recorded as used certificates and then becomes a wizard page, a toast or
 * nothing, depending on the expiry date and issuer. Polling begins only after the startup queue is
 * empty. The flags cardReadInProgress, bootstrapInProgress and cardMonitorActive decide who may
 * start the next read, so they have to change in step with the queue.
 */
#include "tolvane-manager.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdlib>

#include <unistd.h>

#include <easylogging++.h>

#include "action_readcertificates.h"
#include "cardpollingmonitor.h"
#include "certificateexpiry.h"
#include "certificateinfomodal.h"
#include "akischecker.h"
#include "autostartswitch.h"
#include "desktopnotifications.h"
#include "environmentconfigreader.h"
#include "environmentdialog.h"
#include "environmentmanager.h"
#include "pkcs11driverchecker.h"
#include "logviewerwidget.h"
#include "managerwindow.h"
#include "manager-log.h"
#include "manager-startup.h"
#include "repeatedmessagegate.h"
#include "servicesupervisor.h"
#include "toastnotification.h"
#include "tolvanediagnoze.h"
#include "traywatch.h"
#include "usedcertstore.h"
#include "usedcertupload.h"
#include "velk-computer.h"
#include "velk-local-service.h"
#include "velk-log-values.h"
#include "velk-platform.h"
#include "velk-unfinished-command.h"

namespace {

// Expects a window that is already shown: it neither shows nor restores one. raise() changes the
// stacking order, while activateWindow() asks for the keyboard focus.
void bringUp(QWidget *window)
{
    window->raise();
    window->activateWindow();
}

// The browser, opened through the desktop's opener with the null device as its input and output:
// the manager's own stderr is the terminal of the job that started it, which a browser's
// messages would fill. Without an opener, the toolkit's own opening.
void openInBrowser(const QUrl &url)
{
    // Tried in this order. An opener that is missing or does not start gives way to the next one,
    // and the toolkit's own opening is reached only after both.
    for (const char *opener : {"xdg-open", "x-www-browser"}) {
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(opener));
        if (program.isEmpty())
            continue;
        QProcess process;
        process.setProgram(program);
        // One argument handed over without a shell, so characters such as & in the address need no
        // quoting.
        process.setArguments({url.toString(QUrl::FullyEncoded)});
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        // Detached, so the browser lives on after this local QProcess is gone. True means that the
        // opener started, not that a page was shown.
        if (process.startDetached())
            return;
    }
    QDesktopServices::openUrl(url);
}

const char *const TrayIconImage = "://images/tolvane-icon-2019.png";
const char *const ServiceAddress = velk::localservice::SERVICE_HOST;
constexpr int ServicePort = velk::localservice::SERVICE_PORT;
const char *const OnlineTestSite = velk::localservice::ONLINE_TEST_SITE;
// The platform's usual time for a tray message: long enough to be read.
constexpr int ServiceWarningMs = 10000;

constexpr unsigned int CardPollingIntervalMs = 500;
constexpr int CardToastDurationMs = 5000;
const char *const CardToastIcon = "://resources/smart-reader-64x64.png";

QString utf8(const std::string &text)
{
    // The length is passed along, so a zero byte inside the text does not cut it short.
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

} // namespace

// The supervisor is made before the body runs, as its signals are connected first and the menu's
// slots use it without a null check. Starting the service is left to startAllServices(), which the
// constructor does not call.
TolvaneManager::TolvaneManager(QApplication *application, QWidget *parent)
    : QWidget(parent), application(application), supervisor(new ServiceSupervisor(this))
{
    connect(supervisor, &ServiceSupervisor::warning, this,
            [this](const QString &text, ServiceSupervisor::Severity severity) {
                // Every severity other than Critical and Warning becomes Information, which
                // showServiceWarning() logs as news and not as a warning.
                const QSystemTrayIcon::MessageIcon icon = severity == ServiceSupervisor::Severity::Critical
                                                              ? QSystemTrayIcon::Critical
                                                          : severity == ServiceSupervisor::Severity::Warning
                                                              ? QSystemTrayIcon::Warning
                                                              : QSystemTrayIcon::Information;
                showServiceWarning(text, icon);
                updateMainWindow();
            });
    connect(supervisor, &ServiceSupervisor::stateChanged, this, [this] {
        resetTrayIconImage();
        updateMainWindow();
    });
    initManagerResources();
    startBootstrapScan();
    createTrayIcon();
    notifications = new DesktopNotifications(this);
    // The button on a desktop notification, labelled in showServiceWarning(), leads to the main
    // window.
    connect(notifications, &DesktopNotifications::actionInvoked, this, &TolvaneManager::showMainWindow);
    trayWatch = new TrayWatch(this);
    // Without a tray nothing of Tolvane would be seen: its window opens, once.
    connect(trayWatch, &TrayWatch::noTrayAtStart, this, &TolvaneManager::showMainWindow);
    initializeUsedCertDailySync();
}

TolvaneManager::~TolvaneManager()
{
    // First, as before any other member goes: it waits for its start workers.
    delete supervisor;
    // The card-read worker's result can no longer be delivered; it only has to end.
    for (auto *worker : findChildren<Action_ReadCertificatesForSmartCard *>())
        worker->wait();
    // Neither of these two has a parent, so they are deleted by hand. The manager goes first
    // because the checkers registered with it were given a pointer to the reader. Both may still
    // be null, which delete accepts.
    delete environmentManager;
    delete environmentConfigReader;
}

// Queues the cards already present before any polling takes place. The monitor has to be
// configured first: with no card found, startReadingNextCard() goes straight on to
// finalizeBootstrapAndActivateMonitor(), which needs cardMonitor.
void TolvaneManager::startBootstrapScan()
{
    configureCardMonitor();
    std::vector<velk::kxsigner::pcsc::SmartCard> cards;
    velk::kxsigner::pcsc::listSmartCards(&cards);
    qInfo() << "[bootstrap] listSmartCards count =" << int(cards.size());
    for (const auto &card : cards) {
        qInfo() << "[bootstrap] sc label=" << utf8(card.readerName) << " inserted="
                << (card.isCardInserted ? "true" : "false") << " driver=" << utf8(card.libraryName)
                << " slot=" << card.slotId;
        enqueueSmartCardForProcessing(card);
    }
    startReadingNextCard();
}

void TolvaneManager::configureCardMonitor()
{
    cardMonitor = new CardPollingMonitor(this);
    // Queued, so the slot runs later from the event loop and not inside the monitor's own call. A
    // queued signal stores copies of its arguments, so the card type has to be known to Qt's
    // meta-type system.
    connect(cardMonitor, &CardPollingMonitor::smartcardInserted, this, &TolvaneManager::processSmartcardInsertion,
            Qt::QueuedConnection);
    connect(cardMonitor, &CardPollingMonitor::smartcardRemoved, this, &TolvaneManager::processSmartcardRemoval,
            Qt::QueuedConnection);
    connect(cardMonitor, &CardPollingMonitor::readerAdded, this,
            [](const QString &name) { qDebug() << "readerAdded" << name; });
    connect(cardMonitor, &CardPollingMonitor::readerRemoved, this,
            [](const QString &name) { qDebug() << "readerRemoved" << name; });
    // Without pcscd the same failure comes at every poll, into a log that is never rotated.
    auto *pcscErrors = new RepeatedMessageGate(std::chrono::minutes(1), this);
    connect(cardMonitor, &CardPollingMonitor::errorOccurred, this, [pcscErrors](const QString &message) {
        if (pcscErrors->admits(message))
            qDebug() << "pcsc error" << message;
    });
    qInfo() << "Card monitoring is activated";
}

// Builds the key under which a card waits in pendingCards. Insertion and removal must arrive at
// the same text for the same card, or a removed card would stay queued. Device id "A7" in slot 2
// gives "D:A7|S:2". Without a device id, library "x.so" with ATR "3B00" in slot 1 gives
// "DRV:x.so|ATR:3B00|S:1", and without an ATR "DRV:x.so|S:1". The prefixes keep the three forms
// apart.
QString TolvaneManager::smartCardKey(const velk::kxsigner::pcsc::SmartCard &card) const
{
    const QString deviceId = utf8(card.deviceId).trimmed();
    const QString slot = QString::number(card.slotId);
    if (!deviceId.isEmpty())
        return QStringLiteral("D:%1|S:%2").arg(deviceId, slot);
    const QString library = utf8(card.libraryName).trimmed();
    const QString atr = utf8(card.atrHex).trimmed();
    if (atr.isEmpty())
        return QStringLiteral("DRV:%1|S:%2").arg(library, slot);
    // A single arg() call with several strings fills all places in one pass, so a "%2" inside a
    // library name is left as it is. Chained calls would replace it.
    return QStringLiteral("DRV:%1|ATR:%2|S:%3").arg(library, atr, slot);
}

void TolvaneManager::enqueueSmartCardForProcessing(const velk::kxsigner::pcsc::SmartCard &card)
{
    pendingCards.insert(smartCardKey(card), card);
}

// The one place where card reads begin. It does nothing while a read is running, so callers may
// call it freely. An empty queue during startup is the sign that the first scan is finished, and
// polling is turned on from here.
void TolvaneManager::startReadingNextCard()
{
    if (cardReadInProgress)
        return;
    if (pendingCards.isEmpty()) {
        if (bootstrapInProgress)
            finalizeBootstrapAndActivateMonitor();
        return;
    }
    cardReadInProgress = true;
    const auto first = pendingCards.begin();
    // A copy, taken before erase() makes the iterator and its value invalid.
    const velk::kxsigner::pcsc::SmartCard card = first.value();
    pendingCards.erase(first);
    // A child of the manager: the destructor finds a worker that is still running through
    // findChildren() and waits for it.
    auto *worker = new Action_ReadCertificatesForSmartCard(card, this);
    const QString readerName = utf8(card.readerName);
    // Queued, so onCardRead() runs in this object's thread and can wait for the worker's thread to
    // end. The reader's name is captured by value because the local card is gone by then.
    connect(worker, &Action_ReadCertificatesForSmartCard::completed, this,
            [this, worker, readerName](const ReadCardResult &result) { onCardRead(worker, readerName, result); },
            Qt::QueuedConnection);
    worker->start(QThread::InheritPriority);
}

void TolvaneManager::onCardRead(Action_ReadCertificatesForSmartCard *worker, const QString &readerName,
                                const ReadCardResult &result)
{
    // The order matters: quit() ends an event loop if the thread runs one, wait() blocks until the
    // thread has finished, and only then may the object go, since destroying a running QThread
    // aborts the program.
    worker->quit();
    worker->wait();
    worker->deleteLater();
    // Cleared only after the worker has ended, so two reads never overlap. It is cleared on
    // failure as well, or one unreadable card would stop the queue for good.
    cardReadInProgress = false;
    if (!result.error.isEmpty()) {
        qWarning() << "[card-read] error:" << result.error;
    } else {
        recordUsedCertificates(result.certificates, readerName);
        handleCardInserted(result.pkcs11Card, result.certificates);
    }
    // The next read starts from the event loop, not from inside this call. Events that came in
    // meanwhile get their turn first, such as the removal of a card that is still waiting. It also
    // runs after an error, and with an empty queue it is what ends the startup phase.
    QTimer::singleShot(0, this, [this] { startReadingNextCard(); });
}

void TolvaneManager::finalizeBootstrapAndActivateMonitor()
{
    // Cleared before anything else, so that a later call of startReadingNextCard() with an empty
    // queue simply returns and does not start the monitor a second time.
    bootstrapInProgress = false;
    if (!cardMonitor) {
        qCritical() << "[smartcard] cardMonitor is null! cannot start monitoring";
        return;
    }
    // While this stays false, processSmartcardInsertion() only adds to the queue and starts no
    // read itself.
    cardMonitorActive = cardMonitor->startMonitoring(CardPollingIntervalMs);
    qInfo() << "[smartcard] Bootstrap completed. Monitor activated. ok=" << (cardMonitorActive ? "true" : "false");
    if (!pendingCards.isEmpty() && !cardReadInProgress)
        startReadingNextCard();
}

void TolvaneManager::processSmartcardInsertion(const velk::kxsigner::pcsc::SmartCard &card)
{
    qInfo() << "Smartcard " << utf8(card.readerName) << " is inserted";
    enqueueSmartCardForProcessing(card);
    // No start is needed during a read: onCardRead() comes back to the queue by itself. Before the
    // monitor is active, the startup chain does the same.
    if (cardMonitorActive && !cardReadInProgress)
        startReadingNextCard();
}

void TolvaneManager::processSmartcardRemoval(const velk::kxsigner::pcsc::SmartCard &card)
{
    qInfo() << "Smartcard " << utf8(card.readerName) << " is removed";
    const QString label = utf8(card.readerName).trimmed();
    qInfo() << "[SmartcardRemoval] Card removed:" << "label:" << label << "cardType:" << utf8(card.cardType).trimmed()
            << "slotID:" << card.slotId;
    // Reaches only a card that is still waiting. One that is being read has already left the
    // queue, and its result still arrives in onCardRead().
    pendingCards.remove(smartCardKey(card));
    // The open wizard is retired whichever card was removed: the removed card is not compared with
    // the one on its page.
    if (certificateInfoForm) {
        retireWizard();
        qInfo() << "[SmartcardRemoval] certificateInfoForm closed.";
    }
    showCardToast(tr("e-İmza Kartı Çıkarıldı"),
                  label.isEmpty() ? tr("E-imza kartı çıkarıldı") : label + tr(" e-imza kartı çıkarıldı"));
}

// Records each certificate of a card under this computer's fingerprint. The deviceId handed in by
// onCardRead() is the reader's name, not the deviceId field of the card. A certificate that cannot
// be recorded is logged and the rest still follow.
void TolvaneManager::recordUsedCertificates(const std::vector<velk::x509::Certificate> &certificates,
                                            const QString &deviceId)
{
    QString computerId;
    velk::device::generateUniqueComputerFingerprint(computerId);
    UsedCertStore store(computerId);
    for (const auto &certificate : certificates) {
        // The holder's name passes through loggableText() because it is used below only in log
        // lines.
        const QString holder = utf8(velk::logging::loggableText(certificate.subjectNameSurname));
        // The usage record is made from the DER bytes, so without them there is nothing to record.
        if (certificate.der.isEmpty()) {
            qWarning() << "[UsedCertStore] DER is empty" << "subjectCN:" << holder;
            continue;
        }
        QString error;
        if (!store.recordUsageFromCertDer(certificate.der, deviceId, &error))
            qWarning() << "[UsedCertStore]" << error << "subjectCN:" << holder;
    }
}

// Lets go of the current wizard through its own retire() instead of a delete, and does nothing if
// there is none. The pointer is cleared at once, so the code that follows sees no open wizard.
void TolvaneManager::retireWizard()
{
    if (certificateInfoForm)
        certificateInfoForm->retire();
    certificateInfoForm = nullptr;
}

// Replaces any open wizard and returns the new one, already shown. The caller then picks the page
// with one of the view calls.
CertificateInfoModal *TolvaneManager::openWizardForCard()
{
    retireWizard();
    // The third argument is a function and not a value, so the wizard can ask for the environment
    // when it needs it.
    certificateInfoForm = new CertificateInfoModal(false, this, [this] { return isConnectedToProd(); });
    certificateInfoForm->show();
    bringUp(certificateInfoForm);
    return certificateInfoForm;
}

// Decides what the user sees after a successful read. No certificate leads to the activation page
// plus a toast, an expired or nearly expired one to its wizard page, and a valid one to a toast
// with a button. The first certificate alone decides; the others on the card have been recorded
// but are not looked at here.
void TolvaneManager::handleCardInserted(const velk::kxsigner::pkcs11::PKCS11Card &pkcs11Card,
                                        const std::vector<velk::x509::Certificate> &certificates)
{
    const QString label = utf8(pkcs11Card.tokenLabel).trimmed();
    qInfo() << "[card] inserted" << "label:" << label << "slotID:" << pkcs11Card.slotId
            << "driver:" << utf8(pkcs11Card.library).trimmed() << "certs:" << int(certificates.size());
    if (certificates.empty()) {
        openWizardForCard()->viewActivateCertificate();
        showCardToast(tr("Tolvane"), tr("Aktive edilmemiş kart takıldı: ") + label);
        return;
    }
    // front() needs a filled list, which the return above ensures.
    const velk::x509::Certificate &certificate = certificates.front();
    // Today's date is taken in UTC, so around local midnight it can differ by a day from the date
    // on the user's clock.
    const int days = certificate_expiry::daysLeft(certificate, QDateTime::currentDateTimeUtc().date());
    switch (certificate_expiry::stateForDays(days)) {
    case certificate_expiry::State::Expired:
        // For a public sector issuer neither a page nor a toast appears, here and in the nearly
        // expired case below.
        if (!certificate_expiry::isPublicSectorIssuer(certificate))
            openWizardForCard()->viewCertificateExpired(pkcs11Card, certificate);
        return;
    case certificate_expiry::State::AlmostExpired:
        if (!certificate_expiry::isPublicSectorIssuer(certificate))
            openWizardForCard()->viewCertificateAlmostExpired(pkcs11Card, certificate);
        return;
    case certificate_expiry::State::Valid:
        // The two pointers refer to the caller's objects and are used only during this call:
        // showCardToast() copies what its button needs.
        showCardToast(tr("Tolvane"),
                      velk::text::toTitleCaseSmart(utf8(certificate.subjectNameSurname)) + tr(" e-imza sertifikası takıldı"),
                      {velk::text::toTitleCaseSmart(utf8(certificate.issuerCommonName)), utf8(certificate.notAfter)},
                      &pkcs11Card, &certificate);
        return;
    }
}

// Shows a toast of five seconds. The button appears only if both card and certificate are given;
// either pointer may be null, and then the toast is text alone.
void TolvaneManager::showCardToast(const QString &title, const QString &description, const QStringList &details,
                                   const velk::kxsigner::pkcs11::PKCS11Card *card,
                                   const velk::x509::Certificate *certificate)
{
    ToastNotification::Builder builder(title);
    builder.description(description)
        .icon(QPixmap(QString::fromLatin1(CardToastIcon)))
        .anchor(this)
        .duration(CardToastDurationMs);
    if (!details.isEmpty())
        builder.details(details);
    if (card && certificate) {
        // Card and certificate are captured as copies. The button is pressed after this call has
        // returned, when the objects behind the two pointers may be gone.
        builder.action(tr("Sertifika İşlemleri"), [this, slot = *card, shown = *certificate] {
            retireWizard();
            certificateInfoForm = new CertificateInfoModal(false, this, [this] { return isConnectedToProd(); });
            certificateInfoForm->show();
            bringUp(certificateInfoForm);
            certificateInfoForm->viewSmartCardAndCertificateInfo(slot, shown);
        });
    }
    builder.show();
}

void TolvaneManager::initializeUsedCertDailySync()
{
    // Made once and kept. A later call starts the daily schedule again on the same object.
    if (!usedCertUpload)
        usedCertUpload = new UsedCertUpload([this] { return isConnectedToProd(); }, PortalConfiguration::standard(), this);
    usedCertUpload->initializeUsedCertDailySync();
}

void TolvaneManager::syncUsedCertificatesToServer()
{
    // Used without a null check here and in scheduleNextUsedCertSync(): the constructor has made
    // the object through initializeUsedCertDailySync().
    usedCertUpload->syncUsedCertificatesToServer();
}

void TolvaneManager::scheduleNextUsedCertSync(bool lastSucceeded)
{
    usedCertUpload->scheduleNextUsedCertSync(lastSucceeded);
}

// Can be called again: the earlier icon and menu are dropped and new ones built in their place.
void TolvaneManager::createTrayIcon()
{
    if (trayIcon) {
        // Hidden at once because deleteLater() acts only when the event loop runs again. Until
        // then two icons would stand in the tray.
        trayIcon->hide();
        trayIcon->deleteLater();
    }
    if (trayMenu)
        trayMenu->deleteLater();

    trayMenu = new QMenu(this);
    trayMenu->setStyleSheet(QString());
    QFont menuFont = QApplication::font();
    menuFont.setPointSize(13);
    trayMenu->setFont(menuFont);

    using Slot = void (TolvaneManager::*)();
    // One row for each menu entry, in the order shown. The first column is the address of the
    // member that receives the new action, so adding an entry takes one row and one member.
    const struct {
        QAction **action;
        QString text;
        Slot slot;
    } entries[] = {
        {&mainWindowAction, tr("Tolvane Penceresi"), &TolvaneManager::showMainWindow},
        {&cardOperationsAction, tr("Akıllı Kart İşlemleri"), &TolvaneManager::showCertificateInfoForm},
        {&onlineTestAction, tr("Online Test"), &TolvaneManager::openOnlineTest},
        {&logViewAction, tr("Log Görüntüle"), &TolvaneManager::showLogWindow},
        {&settingsCheckAction, tr("Ayarları Kontrol Et"), &TolvaneManager::showDiagnozeForm},
        {&restartServiceAction, tr("Servisi Yeniden Başlat"), &TolvaneManager::restartService},
        {&exitAction, tr("Uygulamayı Kapat"), &TolvaneManager::onCloseApplication},
    };
    for (const auto &entry : entries) {
        // A separator goes before each entry but the first, so the seven entries get six
        // separators.
        if (entry.action != &mainWindowAction)
            trayMenu->addSeparator();
        *entry.action = trayMenu->addAction(entry.text);
        connect(*entry.action, &QAction::triggered, this, entry.slot);
    }

    // Only a log entry: the icon is made and set visible all the same, since Qt adds a visible
    // icon by itself once a tray appears.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        MANAGER_LOG(WARNING) << "No system tray is available: the tray icon cannot be shown "
                                "(GNOME shows one with its AppIndicator extension)";
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setIcon(QIcon(QString::fromLatin1(TrayIconImage)));
    trayIcon->setToolTip(tr("Tolvane e-İmza Uygulaması"));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &TolvaneManager::trayIconActivated, Qt::UniqueConnection);
    // qApp outlives the icon, so a second createTrayIcon() would connect this slot again.
    // UniqueConnection prevents that.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &TolvaneManager::onApplicationClosed, Qt::UniqueConnection);
    trayIcon->setVisible(true);
}

// Opens a new wizard in place of the current one. startCardListing goes to the wizard's
// constructor, while restore chooses showNormal(), which clears a minimized or maximized state,
// over show().
void TolvaneManager::openCertificateWizard(bool startCardListing, bool restore)
{
    // At once, unless one of its boxes runs a loop on the stack: then after that box.
    if (certificateInfoForm && !certificateInfoForm->runsBox())
        delete certificateInfoForm;
    // Also runs after the delete above, so it depends on certificateInfoForm becoming null when
    // its object is deleted, as a QPointer does.
    retireWizard();
    certificateInfoForm = new CertificateInfoModal(startCardListing, this, [this] { return isConnectedToProd(); });
    if (restore)
        certificateInfoForm->showNormal();
    else
        certificateInfoForm->show();
    bringUp(certificateInfoForm);
}

// Builds the form anew on each call, so it starts from the supervisor's present state and not from
// an earlier one. Everything is set before show().
void TolvaneManager::showDiagnozeForm()
{
    MANAGER_LOG(INFO) << "Showing diagnoze form";
    delete diagnozeForm;
    diagnozeForm = new TolvaneDiagnoze(this);
    diagnozeForm->setDispatcherRefused(supervisor->refusedByDispatcher());
    switch (supervisor->state()) {
    case ServiceSupervisor::State::StartFailed:
    case ServiceSupervisor::State::GaveUp:
    case ServiceSupervisor::State::EndOrdered:
        diagnozeForm->setServiceNote(serviceStateText());
        break;
    // No note while the service is running, on its way or not yet asked for. The cases are listed
    // without a default, so a compiler that checks switches can point out a state added later.
    case ServiceSupervisor::State::NotStarted:
    case ServiceSupervisor::State::Starting:
    case ServiceSupervisor::State::Started:
        break;
    }
    diagnozeForm->show();
    bringUp(diagnozeForm);
}

void TolvaneManager::showSmartCardWizardForm()
{
    MANAGER_LOG(INFO) << "Showing wizard form";
    openCertificateWizard(false, false);
}

void TolvaneManager::showCertificateInfoForm()
{
    MANAGER_LOG(INFO) << "Opening Certificate Information Page";
    // Straight to the cards: the page shown says what was found, or why nothing was.
    openCertificateWizard(true, true);
}

void TolvaneManager::bringUpOpenWindow()
{
    // A closed wizard is only hidden: its page is not what the user has open.
    if (!certificateInfoForm || !certificateInfoForm->isVisible()) {
        showMainWindow();
        return;
    }
    MANAGER_LOG(INFO) << "Bringing the open wizard to the front";
    // Qt counts a minimized window as visible, so the test above lets it through and it has to be
    // restored here.
    if (certificateInfoForm->isMinimized())
        certificateInfoForm->showNormal();
    bringUp(certificateInfoForm);
}

void TolvaneManager::showCertificateInfoFormAndStartDunvaleWizard()
{
    MANAGER_LOG(INFO) << "Opening Certificate Information Page";
    openCertificateWizard(true, false);
}

void TolvaneManager::showLogWindow()
{
    MANAGER_LOG(INFO) << "Opening Log Viewer Widget";
    if (!logViewer) {
        logViewer = new LogViewerWidget();
        // The viewer has no parent and may be deleted on its own. Clearing the pointer then lets
        // the next call build a new one instead of using a deleted object.
        connect(logViewer, &QObject::destroyed, this, [this] { logViewer = nullptr; });
    }
    logViewer->showNormal();
    bringUp(logViewer);
}

void TolvaneManager::openOnlineTest()
{
    MANAGER_LOG(INFO) << "Opening online test";
    openInBrowser(QUrl(QString::fromLatin1(OnlineTestSite), QUrl::TolerantMode));
}

void TolvaneManager::openQuellorConfiguration()
{
    MANAGER_LOG(INFO) << "Opening Quellor Configuration Page";
}

void TolvaneManager::showPINBlocked()
{
}

void TolvaneManager::onShowSettings()
{
}

void TolvaneManager::getAntivirus(QString &) const
{
}

void TolvaneManager::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    MANAGER_LOG(INFO) << "Tray icon activated";
    // A click on the icon opens the window whose buttons the keyboard reaches too.
    if (reason == QSystemTrayIcon::Trigger)
        showMainWindow();
}

// The window is built and connected on first use and kept afterwards. Its state is refreshed on
// every call before it is shown, so it does not open with old text.
void TolvaneManager::showMainWindow()
{
    MANAGER_LOG(INFO) << "Showing the manager's window";
    if (!mainWindow) {
        mainWindow = new ManagerWindow(this);
        connect(mainWindow, &ManagerWindow::certificatesRequested, this, &TolvaneManager::showCertificateInfoForm);
        connect(mainWindow, &ManagerWindow::onlineTestRequested, this, &TolvaneManager::openOnlineTest);
        connect(mainWindow, &ManagerWindow::logsRequested, this, &TolvaneManager::showLogWindow);
        connect(mainWindow, &ManagerWindow::readinessRequested, this, &TolvaneManager::showDiagnozeForm);
        connect(mainWindow, &ManagerWindow::restartRequested, this, &TolvaneManager::restartService);
        connect(mainWindow, &ManagerWindow::quitRequested, this, &TolvaneManager::onCloseApplication);
        connect(mainWindow, &ManagerWindow::startAtLoginToggled, this, [this](bool on) {
            AutostartSwitch autostart;
            if (autostart.setOn(on)) {
                MANAGER_LOG(INFO) << "Start at login turned " << (on ? "on" : "off") << " in "
                                  << autostart.userEntry().toStdString();
                updateMainWindow();
                return;
            }
            // The refresh comes after a failure too: it reads the real setting again, so the
            // switch goes back to what is in force and the reason stands beside it.
            updateMainWindow(on ? tr("Oturum açılınca başlatma açılamadı: ayrıntılar günlükte.")
                                : tr("Oturum açılınca başlatma kapatılamadı: ayrıntılar günlükte."));
        });
    }
    updateMainWindow();
    if (mainWindow->isMinimized())
        mainWindow->showNormal();
    else
        mainWindow->show();
    bringUp(mainWindow);
}

void TolvaneManager::updateMainWindow(const QString &startAtLoginFailure)
{
    // Supervisor signals can arrive before the user has ever opened the window. Nothing is lost,
    // as showMainWindow() refreshes it when it is built.
    if (!mainWindow)
        return;
    mainWindow->setServiceState(serviceStateText());
    const AutostartSwitch autostart;
    const QString unavailable = autostart.unavailableReason();
    // The switch is usable only without an unavailable reason. That reason takes precedence over
    // the failure text of the last attempt.
    mainWindow->setStartAtLogin(autostart.isOn(), unavailable.isEmpty(),
                                unavailable.isEmpty() ? startAtLoginFailure : unavailable);
}

// The one wording of the service's state, shared by the main window and the diagnoze form.
QString TolvaneManager::serviceStateText() const
{
    switch (supervisor->state()) {
    case ServiceSupervisor::State::NotStarted:
        return tr("Tolvane Servisi henüz başlatılmadı.");
    case ServiceSupervisor::State::Starting:
        return tr("Tolvane Servisi başlatılıyor…");
    case ServiceSupervisor::State::Started:
        // Read again on each call, so the extra sentence is there only while an unfinished command
        // is on record.
        if (const auto command = velk::platform::readUnfinishedCommand())
            return tr("Tolvane Servisi bu oturum için çalışıyor. ") + ServiceSupervisor::unfinishedCommandText(*command);
        return tr("Tolvane Servisi bu oturum için çalışıyor.");
    case ServiceSupervisor::State::StartFailed: {
        // As the warning says: the watch starts the service once the port is free.
        const QString watched = tr(" Bağlantı noktası boşalınca servis burada kendiliğinden başlar.");
        // A negative uid means that no holder of the port is known. With the manager running as
        // uid 1000, holder 1001 gives the text naming the other user, holder 1000 the text about
        // another program, and -1 goes on to the refusal or the plain failure. The cast to a
        // signed 64-bit number keeps the comparison free of unsigned conversion.
        if (supervisor->holderUid() >= 0 && supervisor->holderUid() != qint64(::getuid())) {
            const QString held = tr("Tolvane Servisi bu oturumda çalışmıyor: %1 numaralı bağlantı noktasını %2 "
                                    "kullanıcısı kullanıyor.")
                                     .arg(ServicePort)
                                     .arg(supervisor->holderName());
            // The promise of a start by itself is added only if the supervisor really watches the
            // port.
            return supervisor->watchesPort() ? held + watched : held;
        }
        if (supervisor->holderUid() >= 0) {
            const QString held =
                tr("Tolvane Servisi başlatılamadı: %1 numaralı bağlantı noktasını başka bir program kullanıyor.")
                    .arg(ServicePort);
            return supervisor->watchesPort() ? held + watched : held;
        }
        if (supervisor->refusedByDispatcher())
            return tr("Tolvane Servisi başlatılamadı: bilgisayarın bağlantı noktası dağıtıcısı bu sürümü reddetti.");
        return tr("Tolvane Servisi başlatılamadı.");
    }
    case ServiceSupervisor::State::GaveUp:
        return tr("Tolvane Servisi %1 çıkış koduyla kapandı ve yeniden başlatılmadı.").arg(supervisor->lastExitCode());
    case ServiceSupervisor::State::EndOrdered:
        return tr("Tolvane Servisi durduruldu.");
    }
    // Reached only by a value outside the listed states.
    return QString();
}

void TolvaneManager::onApplicationClosed()
{
    if (trayIcon)
        trayIcon->hide();
}

// Ends the whole program from the menu or the main window. Since _Exit() runs no destructors, no
// exit handlers and no aboutToQuit signal, whatever must still happen has to come before it: the
// icon is hidden here and not by onApplicationClosed(), and the service is ended first.
void TolvaneManager::onCloseApplication()
{
    MANAGER_LOG(INFO) << "Closing application and services";
    if (trayIcon)
        trayIcon->hide();
    supervisor->endService();
    // At once: the start worker may still run, and no window is asked.
    std::_Exit(0);
}

void TolvaneManager::restartService()
{
    supervisor->restartService();
}

QString TolvaneManager::getComputerFingerprint() const
{
    QString fingerprint;
    velk::device::generateUniqueComputerFingerprint(fingerprint);
    return fingerprint;
}

// The reader is made on first use and kept for later loads. showEnvironmentDialog() runs its
// checks only once a load has succeeded.
bool TolvaneManager::loadEnvironmentConfigFromXml(const QString &xml)
{
    if (!environmentConfigReader)
        environmentConfigReader = new EnvironmentConfigReader();
    return environmentConfigReader->loadFromContents(xml);
}

void TolvaneManager::showEnvironmentDialog()
{
    if (!environmentConfigReader || !environmentConfigReader->isLoaded()) {
        QMessageBox::warning(this, tr("Ortam Kontrolü"), tr("Akıllı kart yapılandırması yüklenmedi."), QMessageBox::Ok);
        return;
    }
    if (!environmentManager)
        environmentManager = new EnvironmentManager();
    // The manager is kept between calls, so without this every opening of the dialog would add
    // another pair of checkers to the earlier ones.
    environmentManager->clear();
    environmentManager->registerChecker(new AkisChecker(environmentConfigReader));
    environmentManager->registerChecker(new Pkcs11DriverChecker(environmentConfigReader));
    const QList<EnvironmentCheckResult> results = environmentManager->runAllChecks();
    EnvironmentDialog dialog(this);
    dialog.setEnvironmentManager(environmentManager);
    dialog.setResults(results);
    // Blocks until the dialog is closed. The dialog is a local object, while the manager it points
    // to is a member and outlives it.
    dialog.exec();
}

void TolvaneManager::onEnvironmentCheckTriggered()
{
    showEnvironmentDialog();
}

void TolvaneManager::testServiceAccess()
{
    auto *network = new QNetworkAccessManager(this);
    connect(network, &QNetworkAccessManager::finished, this, &TolvaneManager::onTestServiceAccessFinished);
    network->get(QNetworkRequest(QUrl(QStringLiteral("https://%1:%2/").arg(QLatin1String(ServiceAddress)).arg(ServicePort))));
}

void TolvaneManager::onTestServiceAccessFinished(QNetworkReply *reply)
{
    serviceAccessOk = true;
    resetTrayIconImage();
    // The receiver of finished() has to dispose of the reply. deleteLater() is used because the
    // signal is still being delivered, and a direct delete inside its slot is not allowed.
    reply->deleteLater();
}

void TolvaneManager::startAllServices()
{
    supervisor->startAllServices();
}

void TolvaneManager::startServiceAgainIfStopped()
{
    supervisor->startServiceAgainIfStopped();
}

// Tells the user by one of two routes: a tray balloon if a tray is there, otherwise a desktop
// notification. The log line names the route taken.
void TolvaneManager::showServiceWarning(const QString &text, QSystemTrayIcon::MessageIcon icon)
{
    // Asked at this moment: a tray that appeared since takes the balloons.
    // What the user was told, for whoever reads the log after the message went; news of what the
    // user asked for (a restart done, the service back) is no warning.
    const bool news = icon == QSystemTrayIcon::Information;
    if (trayIcon && TrayWatch::available()) {
        if (news)
            MANAGER_LOG(INFO) << "Tray warning: " << text.toStdString();
        else
            MANAGER_LOG(WARNING) << "Tray warning: " << text.toStdString();
        trayIcon->showMessage(icon == QSystemTrayIcon::Information ? tr("Tolvane") : tr("Uyarı"), text, icon,
                              ServiceWarningMs);
        return;
    }
    if (news)
        MANAGER_LOG(INFO) << "Desktop notification: " << text.toStdString();
    else
        MANAGER_LOG(WARNING) << "Desktop notification: " << text.toStdString();
    // The third argument marks critical messages alone. The last one labels the button whose press
    // opens the main window through actionInvoked.
    notifications->notify(icon == QSystemTrayIcon::Information ? tr("Tolvane") : tr("Uyarı"), text,
                          icon == QSystemTrayIcon::Critical, tr("Tolvane Penceresi"));
}

void TolvaneManager::resetTrayIconImage()
{
    // The supervisor's signals are connected before createTrayIcon() runs, so the icon may not
    // exist yet.
    if (trayIcon)
        trayIcon->setIcon(QIcon(QString::fromLatin1(TrayIconImage)));
}
