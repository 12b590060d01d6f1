#include "manager-startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDateTime>
#include <QFont>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QSslSocket>
#include <QTranslator>

#include <cstdio>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <easylogging++.h>

#include "application-fonts.h"
#include "singleinstancebus.h"
#include "tolvane-manager.h"
#include "velk-json-text.h"

const QString BusName = QStringLiteral("com.tolvane.desktop.bus");

namespace {

const char *const ApplicationFonts[] = {
    "://fonts/Poppins-Qt/Poppins-Bold.ttf",     "://fonts/Poppins-Qt/Poppins-Light.ttf",
    "://fonts/Poppins-Qt/Poppins-Medium.ttf",   "://fonts/Poppins-Qt/Poppins-Regular.ttf",
    "://fonts/Poppins-Qt/Poppins-SemiBold.ttf",
};
const char *const ApplicationFamily = "Poppins";

} // namespace

void handleCommandJson(TolvaneManager &manager, const QString &message)
{
    QJsonParseError error{};
    const QJsonDocument document = velk::json::parseText(message.toUtf8(), SingleInstanceBus::MaxMessageKeys, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject command = document.object();
    const QString cmd = command.value(QStringLiteral("cmd")).toString();
    if (cmd == QLatin1String("show")) {
        manager.bringUpOpenWindow();
    } else if (cmd == QLatin1String("open-screen")) {
        const QString screen = command.value(QStringLiteral("screen")).toString();
        if (screen == QLatin1String("pin-unblock"))
            manager.showPINBlocked();
        else if (screen == QLatin1String("desktop-mode"))
            manager.showSmartCardWizardForm();
        else
            manager.bringUpOpenWindow();
    }
}

void connectHandOvers(SingleInstanceBus &bus, TolvaneManager &manager)
{
    QObject::connect(&bus, &SingleInstanceBus::messageReceived, &manager, [&manager](const QString &message) {
        manager.startServiceAgainIfStopped();
        handleCommandJson(manager, message);
    });
}

QString defaultStartMessage()
{
    // Built by hand: the key order "cmd", "ts" is part of the message format.
    return QStringLiteral("{\"cmd\":\"show\",\"ts\":%1}").arg(QDateTime::currentMSecsSinceEpoch());
}

StartWords scanStartWords(const QStringList &arguments)
{
    StartWords words;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString word = arguments.at(i).trimmed().toLower();
        if (word == QLatin1String("installation-mode"))
            words.installationMode = true;
        else if (word == QLatin1String("desktop-mode"))
            words.desktopMode = true;
    }
    return words;
}

int refuseStart(const QString &why)
{
    LOG(ERROR) << "Not started: " << why.toStdString();
    std::fprintf(stderr, "tolvane-management: not started: %s\n", why.toLocal8Bit().constData());
    return 1;
}

QTranslator *installQtTranslation(QCoreApplication &application)
{
    // The toolkit's own texts (the boxes' buttons, the file dialog, the fields' menus) in the
    // program's language; without the file they stay as they are.
    auto translator = std::make_unique<QTranslator>(&application);
    const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qtbase_tr"), folder)) {
        LOG(INFO) << "No Turkish translation of the toolkit in " << folder.toStdString();
        return nullptr;
    }
    application.installTranslator(translator.get());
    return translator.release();
}

void initManagerResources()
{
    Q_INIT_RESOURCE(manager);
    Q_INIT_RESOURCE(manager_fonts);
}

void registerApplicationFonts()
{
    initManagerResources();
    QString registeredFamily;
    for (const char *font : ApplicationFonts) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(font));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (registeredFamily.isEmpty() && !families.isEmpty())
            registeredFamily = families.first();
    }
    // The shipped font files carry their own family name; the style sheets ask for this one.
    if (!registeredFamily.isEmpty() && registeredFamily != QLatin1String(ApplicationFamily))
        QFont::insertSubstitution(QString::fromLatin1(ApplicationFamily), registeredFamily);
    registerFormSansFont();
    qApp->setStyleSheet(QStringLiteral("QWidget { font-family: \"%1\"; }").arg(QLatin1String(ApplicationFamily)));
}

void writeLibraryBanner()
{
    // In the log only: the toolkit's messages are echoed on the terminal, which a start from the
    // menu or a second start would fill with these lines.
    LOG(INFO) << "\n" << std::string(114, '-');
    LOG(INFO) << "Support SSL: " << QSslSocket::supportsSsl() << "\nLib Version Number: " << QSslSocket::sslLibraryVersionNumber()
              << "\nLib Version String: " << QSslSocket::sslLibraryVersionString().toStdString()
              << "\nLib Build Version Number: " << QSslSocket::sslLibraryBuildVersionNumber()
              << "\nLib Build Version String: " << QSslSocket::sslLibraryBuildVersionString().toStdString();
    LOG(INFO) << "OPENSSL_VERSION_TEXT: " << OPENSSL_VERSION_TEXT;
    LOG(INFO) << "OpenSSL_version_num: " << QString::number(OpenSSL_version_num(), 16).toStdString();
    LOG(INFO) << "OpenSSL_version: " << OpenSSL_version(OPENSSL_VERSION);
    LOG(INFO) << "Built on: " << OpenSSL_version(OPENSSL_BUILT_ON);
    LOG(INFO) << "Platform: " << OpenSSL_version(OPENSSL_PLATFORM);
}
