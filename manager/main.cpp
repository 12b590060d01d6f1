// tolvane-management: the tray manager. One instance per user: a second start hands its
// command to the running one and ends.

#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QSettings>
#include <QString>

#include <easylogging++.h>

#include "logger.h"
#include "manager-startup.h"
#include "singleinstancebus.h"
#include "tolvane-manager.h"
#include "velk-log-values.h"
#include "velk-logging.h"
#include "velk-platform-settings.h"
#include "velk-platform.h"
#include "velk-smartcard.h"

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication application(argc, argv);
    // The manager ends through its exit entry (or a signal), never with its last window.
    QApplication::setQuitOnLastWindowClosed(false);
    // The user's settings in the configuration folder every other settings file uses (a relative
    // $XDG_CONFIG_HOME is ignored there; the toolkit would take it as given).
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, velk::platform::configurationFolder());

    const std::string logFilePath = velk::logging::configure("tolvane-management.log");
    // The toolkit's messages go to the log only: a start from the menu or at login has the
    // session's output for a terminal, and a start by hand says nothing there unless it fails.
    installQtEasyloggingBridge(false);
    // In the log only: the terminal of a start from the menu or a second start is no place for it.
    LOG(INFO) << "Log file path: " << logFilePath;
    installQtTranslation(application);
    writeLibraryBanner();
    LOG(INFO) << ">>>> Starting Tolvane Manager";

    // A lock file's owner names are anyone's text: written by the log-value rule.
    velk::platform::setSettingsWarningSink(
        [](const QString &warning) { LOG(WARNING) << velk::logging::loggableText(warning); });
    velk::platform::openManagerApplicationSettings()->remove(QStringLiteral("warnings"));
    LOG(INFO) << "Removed settings for certificate expiration warnings";

    LOG(INFO) << "----------------- Checking start arguments -----------------";
    const QStringList arguments = QCoreApplication::arguments();
    for (const QString &argument : arguments)
        LOG(INFO) << "Argument: " << argument.toStdString();
    LOG(INFO) << std::string(60, '-');

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption cmdOption(
        QStringLiteral("cmd"),
        QStringLiteral("A command for the running Tolvane, as JSON: {\"cmd\":\"show\"} opens its window (what a "
                       "start without options sends), {\"cmd\":\"open-screen\",\"screen\":\"desktop-mode\"} its "
                       "certificate window."),
        QStringLiteral("json"));
    parser.addOption(cmdOption);
    const QCommandLineOption showOption(
        QStringLiteral("show"),
        QStringLiteral("Opens Tolvane's window, also at the first start (the applications menu's start); without "
                       "it a first start shows only the tray icon, or the window when there is no tray."));
    parser.addOption(showOption);
    parser.process(application);
    const QString cmd = parser.isSet(cmdOption) ? parser.value(cmdOption) : QString();
    const QString startMessage = cmd.isEmpty() ? defaultStartMessage() : cmd;
    const StartWords words = scanStartWords(arguments);

    SingleInstanceBus bus(BusName);
    switch (bus.start(startMessage)) {
    case SingleInstanceBus::Role::HandedOver:
        LOG(INFO) << "Primary instance detected via IPC. Exiting.";
        return 0;
    case SingleInstanceBus::Role::Refused:
        // Never a second manager: it would end the first one's service.
        return refuseStart(bus.refusal());
    case SingleInstanceBus::Role::WithoutBus:
        LOG(WARNING) << "IPC server listen failed, continuing anyway. " << "Secondary protection may be weakened.";
        break;
    case SingleInstanceBus::Role::Primary:
        break;
    }

    const QString configuration = velk::smartcard::configResourceText();
    velk::smartcard::configure(configuration.toUtf8().constData());

    TolvaneManager manager(&application, nullptr);
    connectHandOvers(bus, manager);
    if (!cmd.isEmpty())
        handleCommandJson(manager, cmd);
    else if (parser.isSet(showOption))
        manager.bringUpOpenWindow();

    manager.loadEnvironmentConfigFromXml(configuration);
    LOG(INFO) << "Completed loading smartcard reader configuration";

    registerApplicationFonts();

    if (arguments.size() <= 1) {
        LOG(INFO) << "--> macOS detected, starting Tolvane services automatically in hidden mode";
    } else {
        if (words.installationMode) {
            LOG(INFO) << "--> Starting Tolvane Management in installation-mode";
            manager.showSmartCardWizardForm();
        } else if (words.desktopMode) {
            LOG(INFO) << "--> Starting Tolvane Management in desktop-mode";
            manager.showSmartCardWizardForm();
        }
        LOG(INFO) << "--> macOS detected, starting Tolvane services automatically";
    }

    manager.startAllServices();
    return application.exec();
}
