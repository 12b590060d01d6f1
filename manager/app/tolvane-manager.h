#pragma once

#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>

#include <vector>

#include "action_startservices.h"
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
class EnvironmentConfigReader;
class EnvironmentManager;
class LogViewerWidget;
class TolvaneDiagnoze;
class UsedCertUpload;
struct ReadCardResult;

// The tray manager: the tray icon and its menu, the windows it opens and the start of the
// signing service. One instance per program, built by main.
class TolvaneManager : public QWidget {
    Q_OBJECT
public:
    TolvaneManager(QApplication *application, QWidget *parent);
    ~TolvaneManager() override;

    void startAllServices();
    // A new start of Tolvane handed over to this one: the service is started again when the
    // manager gave up on it or its last start failed, unless a start is under way or the
    // manager ended it on purpose.
    void startServiceAgainIfStopped();
    // These three run on the start worker's thread. False when another program held the
    // service's port at the start.
    bool startJSONPService();
    void startAutoUpdateService();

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
    // A second start's "show": the open wizard comes to the front as it is, else one opens as
    // from the tray menu. This widget itself is never shown.
    void bringUpCertificateWizard();
    void showDiagnozeForm();
    void showSmartCardWizardForm();
    void openOnlineTest();
    void openQuellorConfiguration();
    void showCertificateInfoForm();
    void showLogWindow();
    void showPINBlocked();
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void jsonpServiceExited(int exitCode, QProcess::ExitStatus exitStatus);
    // Asks the service nothing: its port free, its program there, the local name resolving (ServiceStatus).
    int testJSONPServiceStatus(const QString &jsonpServiceAppPathStr);
    void onTestServiceAccessFinished(QNetworkReply *reply);
    void onApplicationClosed();
    void onCloseApplication();
    // The tray's restart: ends the service this manager started, by its process id (a command
    // stuck in a module ends only so), and starts it again; at any time, a stopped service too.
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
    // Runs on the GUI thread, handed over from the start worker.
    void startServiceProcess(const QString &path);
    // A service that ended on its own: started again within the restart budget, else left stopped.
    void restartEndedService(const QString &path, int exitCode, QProcess::ExitStatus exitStatus);
    // The service's end that follows is the manager's own doing: no warning, no restart, and a
    // new start of Tolvane does not bring it back.
    void markServiceEndOrdered();
    void showServiceMissingWarning();
    // The service ended because another process kept its local TLS folder: names that process.
    void showTlsFolderLockedWarning();
    void showServiceWarning(const QString &text, QSystemTrayIcon::MessageIcon icon);
    // Status 3: names the holder of the service's port when it is another user.
    void showPortHeldWarning();
    void resetTrayIconImage();

    // Where the service stands, as the manager knows it.
    enum class ServiceState {
        NotStarted,
        Starting,    // the start worker runs: it ends old copies and probes the port first
        Started,     // a process of ours was started
        StartFailed, // missing, not startable, or its port held by another program
        GaveUp,      // ended too often within the restart window
        EndOrdered,  // the manager ended it
    };

    QApplication *application;
    // The service last started; null once it ended or a new start replaces it.
    QProcess *serviceProcess = nullptr;
    ServiceState serviceState = ServiceState::NotStarted;
    ServiceRestartBudget serviceRestarts;
    bool serviceAccessOk = false;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;
    QAction *cardOperationsAction = nullptr;
    QAction *onlineTestAction = nullptr;
    QAction *logViewAction = nullptr;
    QAction *settingsCheckAction = nullptr;
    QAction *restartServiceAction = nullptr;
    QAction *exitAction = nullptr;
    TolvaneDiagnoze *diagnozeForm = nullptr;
    QPointer<CertificateInfoModal> certificateInfoForm;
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
