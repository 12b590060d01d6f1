#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>

#include <vector>

#include "velk-certificate.h"
#include "velk-pcsc.h"
#include "velk-pkcs11.h"

class QAction;
class QApplication;
class QMenu;
class QNetworkReply;
class Action_ReadCertificatesForSmartCard;
class CardPollingMonitor;
class CertificateInfoModal;
class DesktopNotifications;
class ManagerWindow;
class TrayWatch;
class EnvironmentConfigReader;
class EnvironmentManager;
class LogViewerWidget;
class ServiceSupervisor;
class TolvaneDiagnoze;
class UsedCertUpload;
struct ReadCardResult;

// The tray manager: the tray icon and its menu, its own window with the same actions, the windows
// it opens, and the signing service's supervisor, whose warnings it shows in the tray's balloon or,
// without a tray, in the desktop's notifications. One instance per program, built by main.
class TolvaneManager : public QWidget {
    Q_OBJECT
public:
    TolvaneManager(QApplication *application, QWidget *parent);
    ~TolvaneManager() override;

    // The supervisor's, forwarded (main and the bus's hand-overs call them here).
    void startAllServices();
    void startServiceAgainIfStopped();

    void showCertificateInfoFormAndStartDunvaleWizard();
    bool isConnectedToProd() const { return connectedToProd; }
    void testServiceAccess();
    void getAntivirus(QString &antivirus) const;
    QString getComputerFingerprint() const;
    bool loadEnvironmentConfigFromXml(const QString &xml);
    // Runs the environment checks and shows their results modally.
    void showEnvironmentDialog();

    // The card queue: cards wait under their key until read, one at a time.
    QString smartCardKey(const velk::kxsigner::pcsc::SmartCard &card) const;
    void enqueueSmartCardForProcessing(const velk::kxsigner::pcsc::SmartCard &card);
    void startReadingNextCard();
    void processSmartcardInsertion(const velk::kxsigner::pcsc::SmartCard &card);
    void processSmartcardRemoval(const velk::kxsigner::pcsc::SmartCard &card);
    void finalizeBootstrapAndActivateMonitor();
    void recordUsedCertificates(const std::vector<velk::x509::Certificate> &certificates, const QString &deviceId);
    void handleCardInserted(const velk::kxsigner::pkcs11::PKCS11Card &pkcs11Card,
                            const std::vector<velk::x509::Certificate> &certificates);

    // The used-certificate upload's operations, carried out by its own object.
    void scheduleNextUsedCertSync(bool lastSucceeded);

public slots:
    // A second start's "show" (the menu entry's): the open wizard comes to the front as it is
    // (it is modal), else the manager's window opens or comes to the front. This widget itself
    // is never shown.
    void bringUpOpenWindow();
    void showMainWindow();
    void showDiagnozeForm();
    void showSmartCardWizardForm();
    void openOnlineTest();
    void openQuellorConfiguration();
    void showCertificateInfoForm();
    void showLogWindow();
    void showPINBlocked();
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void onTestServiceAccessFinished(QNetworkReply *reply);
    void onApplicationClosed();
    void onCloseApplication();
    // The tray's "Servisi Yeniden Başlat": the supervisor's restart.
    void restartService();
    void onShowSettings();
    void syncUsedCertificatesToServer();

private slots:
    // Nothing connects it: the environment check is not offered in the menu.
    void onEnvironmentCheckTriggered();

private:
    void createTrayIcon();
    // Deletes the wizard opened before and shows a new one (restored from minimised when asked).
    void openCertificateWizard(bool startCardListing, bool restore);
    // Queues the cards present at start and reads them; the monitor starts once they are read.
    void startBootstrapScan();
    void configureCardMonitor();
    void onCardRead(Action_ReadCertificatesForSmartCard *worker, const QString &readerName,
                    const ReadCardResult &result);
    // Replaces the tracked wizard (scheduled for deletion) by a new one, shown.
    CertificateInfoModal *openWizardForCard();
    // Hides the tracked wizard and stops tracking it; it deletes itself once none of its boxes
    // runs (a box's loop on the stack must return first).
    void retireWizard();
    void showCardToast(const QString &title, const QString &description, const QStringList &details = {},
                       const velk::kxsigner::pkcs11::PKCS11Card *card = nullptr,
                       const velk::x509::Certificate *certificate = nullptr);
    void initializeUsedCertDailySync();
    // The supervisor's warning, in the tray's balloon, or without a tray in the desktop's
    // notifications.
    void showServiceWarning(const QString &text, QSystemTrayIcon::MessageIcon icon);
    // The service's state in words, for the manager's window.
    QString serviceStateText() const;
    // `startAtLoginFailure`: the switch's last change did not take, in words for the window.
    void updateMainWindow(const QString &startAtLoginFailure = QString());
    void resetTrayIconImage();

    QApplication *application;
    ServiceSupervisor *supervisor = nullptr;
    bool serviceAccessOk = false;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;
    QAction *mainWindowAction = nullptr;
    QAction *cardOperationsAction = nullptr;
    QAction *onlineTestAction = nullptr;
    QAction *logViewAction = nullptr;
    QAction *settingsCheckAction = nullptr;
    QAction *restartServiceAction = nullptr;
    QAction *exitAction = nullptr;
    TolvaneDiagnoze *diagnozeForm = nullptr;
    QPointer<CertificateInfoModal> certificateInfoForm;
    ManagerWindow *mainWindow = nullptr;
    DesktopNotifications *notifications = nullptr;
    TrayWatch *trayWatch = nullptr;
    LogViewerWidget *logViewer = nullptr;
    CardPollingMonitor *cardMonitor = nullptr;
    bool bootstrapInProgress = true;
    bool cardMonitorActive = false;
    QHash<QString, velk::kxsigner::pcsc::SmartCard> pendingCards;
    bool cardReadInProgress = false;
    bool connectedToProd = true;
    UsedCertUpload *usedCertUpload = nullptr;
    EnvironmentConfigReader *environmentConfigReader = nullptr;
    EnvironmentManager *environmentManager = nullptr;
};
