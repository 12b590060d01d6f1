#include "wizard-test-support.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QSettings>
#include <QTime>

#include "manager-startup.h"
#include "velk-platform-settings.h"

namespace tolvane::test {

void ensureWidgetsApplication()
{
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static; locals would dangle once this function returned.
    static int argc = 1;
    static char name[] = "tolvane-wizard-tests";
    static char *argv[] = {name, nullptr};
    // Repeated calls from several tests end here, so the fonts are registered once, with the
    // application this function made.
    if (QCoreApplication::instance())
        return;
    new QApplication(argc, argv);
    registerApplicationFonts();
}

void useFreshSettings(const TempDir &dir)
{
    // setPath affects only QSettings objects created afterwards, so it has to come before the
    // clear() below and before the wizard is built.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.file("settings")));
    velk::platform::setManagerApplicationSettingsPath(QString::fromStdString(dir.file("settings/Tolvane/TolvaneApp.conf")));
    QSettings(QStringLiteral("Tolvane"), QStringLiteral("TolvaneApp")).clear();
}

PortalConfiguration standInConfiguration(const PortalStandIn &portal, int timeoutMs)
{
    PortalConfiguration configuration;
    configuration.productionHost = portal.host();
    configuration.testHost = portal.host();
    configuration.caCertificateFile = QString::fromStdString(portal.caFile());
    configuration.timeoutMs = timeoutMs;
    return configuration;
}

QString labelText(QWidget *dialog, const char *name)
{
    QLabel *label = widget<QLabel>(dialog, name);
    return label ? label->text() : QString();
}

// Whole calendar days at whatever hour the test runs (an offset from now would cross into the
// next day late in the evening).
QDateTime wizardCertificateEnd(int days)
{
    return QDateTime(QDateTime::currentDateTimeUtc().date().addDays(days), QTime(12, 0), Qt::UTC);
}

velk::x509::Certificate makeWizardCertificate(const TempDir &dir, const std::string &name,
                                              const std::string &commonName, const std::string &serial, int days)
{
    const std::string prefix = dir.file(name);
    // The script gets an offset in seconds from now. With days = 1 at 18:00 UTC the end is 18
    // hours away, giving "+64800"; a past end already carries its minus from to_string, so only
    // the plus is added by hand.
    const long long end = QDateTime::currentDateTimeUtc().secsTo(wizardCertificateEnd(days));
    std::string output;
    const int status =
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/manager/cards/make-certificate.py")) + " " +
                       shellQuote(prefix) + " " + shellQuote(commonName) + " " + shellQuote(commonName) + " " +
                       (end < 0 ? "" : "+") + std::to_string(end) + " " + serial + " 12345678950",
                   &output);
    // A failing script does not stop the helper: its output is printed, and the checks below fail
    // in turn.
    EXPECT_EQ(status, 0) << output;
    QFile file(QString::fromStdString(prefix + ".der"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    velk::x509::Certificate certificate;
    EXPECT_EQ(velk::x509::buildCertificateFromData(file.readAll(), &certificate), 0);
    return certificate;
}

velk::kxsigner::pkcs11::PKCS11Card testCard(const std::string &label)
{
    velk::kxsigner::pkcs11::PKCS11Card card;
    card.tokenLabel = label;
    card.library = "softhsm2";
    card.slotId = 0;
    return card;
}

void postDoubleClick(QWidget *button)
{
    const QPoint centre = button->rect().center();
    const QPoint global = button->mapToGlobal(centre);
    // postEvent takes ownership of the heap-allocated events. The release carries Qt::NoButton as
    // its held buttons because the left one is already up by then.
    for (int i = 0; i < 2; ++i) {
        QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                                                            Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, centre, global,
                                                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    }
}

void saveScreenshot(QWidget *widget, const std::string &name)
{
    const QString folder = QStringLiteral(TOLVANE_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    // Pending layout and paint work runs first, so that the picture shows the widget's current
    // state.
    QApplication::processEvents();
    widget->grab().save(folder + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png"));
}

size_t requestsTo(const PortalStandIn &portal, const QString &path)
{
    size_t n = 0;
    for (const auto &request : portal.requests())
        n += request.path == path;
    return n;
}

QJsonObject lastBody(const PortalStandIn &portal, const QString &path)
{
    QJsonObject body;
    // Each match overwrites the one before, so the latest request wins; a body that is not a JSON
    // object yields an empty object.
    for (const auto &request : portal.requests())
        if (request.path == path)
            body = QJsonDocument::fromJson(request.body).object();
    return body;
}

void WizardWithPortal::SetUp()
{
    ensureWidgetsApplication();
    useFreshSettings(dir);
    configuration = standInConfiguration(portal);
    wizard = std::make_unique<CertificateInfoModal>(false, nullptr);
    wizard->setPortalConfiguration(configuration);
    wizard->show();
}

bool WizardWithPortal::settled(int timeoutMs)
{
    // A PortalClient child of the wizard stands for a request in flight, so the wait ends when
    // none is left. Call this after the action that sends the request, since an idle wizard counts
    // as settled at once.
    const bool done = waitUntil([&] { return wizard->findChildren<PortalClient *>().isEmpty(); }, timeoutMs);
    // Objects released with deleteLater() are destroyed here, before the test looks at the wizard
    // again.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return done;
}

QString WizardWithPortal::shownText(const char *boxName)
{
    auto *box = wizard->findChild<QMessageBox *>(QString::fromLatin1(boxName));
    return box ? box->text() : QString();
}

void WizardWithPortal::dismissBoxes()
{
    // findChildren returns its own list, so deleting a box, which also removes it from its parent,
    // does not disturb the loop.
    for (auto *box : wizard->findChildren<QMessageBox *>())
        delete box;
}

} // namespace tolvane::test
