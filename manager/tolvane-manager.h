#pragma once

#include <QProcess>
#include <QSystemTrayIcon>
#include <QWidget>

class QAction;
class QApplication;
class QMenu;
class QNetworkReply;
class Action_StartServices;
class CertificateInfoModal;
class EnvironmentConfigReader;
class EnvironmentManager;
class LogViewerWidget;
class TolvaneDiagnoze;

// The tray manager: the tray icon and its menu, the windows it opens and the start of the
// signing service. One instance per program, built by main.
class TolvaneManager : public QWidget {
    Q_OBJECT
public:
    // The service's port, probed before the start.
    static constexpr quint16 ServicePort = 16357;

    TolvaneManager(QApplication *application, QWidget *parent);
    ~TolvaneManager() override;

    void startAllServices();
    // These three run on the start worker's thread.
    void startJSONPService();
    void startAutoUpdateService();

    void showCertificateInfoFormAndStartDunvaleWizard();
    bool isConnectedToProd() const { return connectedToProd; }
    void testServiceAccess();
    void getAntivirus(QString &antivirus) const;
    QString getComputerFingerprint() const;
    bool loadEnvironmentConfigFromXml(const QString &xml);
    // Runs the environment checks and shows their results modally.
    void showEnvironmentDialog();

public slots:
    void showDiagnozeForm();
    void showSmartCardWizardForm();
    void openOnlineTest();
    void openQuellorConfiguration();
    void showCertificateInfoForm();
    void showLogWindow();
    void showPINBlocked();
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void jsonpServiceExited(int exitCode, QProcess::ExitStatus exitStatus);
    int testJSONPServiceStatus(const QString &jsonpServiceAppPathStr);
    void onTestServiceAccessFinished(QNetworkReply *reply);
    void onApplicationClosed();
    void onCloseApplication();
    void onShowSettings();

private slots:
    // Nothing connects it: the environment check is not offered in the menu.
    void onEnvironmentCheckTriggered();

private:
    void createTrayIcon();
    // Deletes the wizard opened before and shows a new one (restored from minimised when asked).
    void openCertificateWizard(bool startCardListing, bool restore);
    // Filled by the card queue: the cards present at start.
    void startBootstrapScan();
    // Filled by the used-certificate upload.
    void initializeUsedCertDailySync();
    // Runs on the GUI thread, handed over from the start worker.
    void startServiceProcess(const QString &path);
    void showServiceMissingWarning();
    void resetTrayIconImage();

    QApplication *application;
    Action_StartServices *startWorker = nullptr;
    bool serviceAccessOk = false;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;
    QAction *cardOperationsAction = nullptr;
    QAction *onlineTestAction = nullptr;
    QAction *logViewAction = nullptr;
    QAction *settingsCheckAction = nullptr;
    QAction *exitAction = nullptr;
    TolvaneDiagnoze *diagnozeForm = nullptr;
    CertificateInfoModal *certificateInfoForm = nullptr;
    LogViewerWidget *logViewer = nullptr;
    bool connectedToProd = true;
    EnvironmentConfigReader *environmentConfigReader = nullptr;
    EnvironmentManager *environmentManager = nullptr;
};
