// The readiness window on the X display: its four rows for every combination of the service
// installed beside the program, its process running and a listener on 127.0.0.1:16357, the
// host-name row with a name that resolves and one that cannot, and how the window goes.

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include "application-environment.h"
#include "test-support.h"
#include "tolvanediagnoze.h"
#include "velk-platform-process.h"
#include "velk-runtime.h"

namespace {

using tolvane::test::waitFor;

const QStringList RowTitles = {QStringLiteral("Internet Bağlantısı"), QStringLiteral("e-İmza Uygulaması Yüklü"),
                               QStringLiteral("e-İmza Servisi Çalışıyor"), QStringLiteral("e-İmza Servisine Erişim")};

struct Row {
    QString title;
    QString state;
    QString colour;
    bool hasIcon;
};

QList<Row> rows(TolvaneDiagnoze &window)
{
    QList<Row> found;
    for (QWidget *row : window.findChildren<QWidget *>(QStringLiteral("statusRow"))) {
        const QList<QLabel *> labels = row->findChildren<QLabel *>();
        auto *state = row->findChild<QLabel *>(QStringLiteral("statusState"));
        auto *icon = row->findChild<QLabel *>(QStringLiteral("statusIcon"));
        const QString style = state ? state->styleSheet() : QString();
        const int at = style.indexOf(QLatin1Char('#'));
        found << Row{labels.value(0) ? labels[0]->text() : QString(), state ? state->text() : QString(),
                     at < 0 ? QString() : style.mid(at, 7), icon && !icon->pixmap(Qt::ReturnByValue).isNull()};
    }
    return found;
}

// The service stand-in beside this test program, where the manager looks for the service.
class ServiceBeside {
public:
    ServiceBeside() : path(velk::platform::serviceExecutablePath()) { uninstall(); }
    ~ServiceBeside()
    {
        stop();
        uninstall();
    }
    void install() { ASSERT_TRUE(tolvane::test::copyStandIn(path)); }
    void uninstall() { QFile::remove(path); }
    void start()
    {
        process = tolvane::test::spawnStandIn(path);
        ASSERT_TRUE(waitFor([&] { return !velk::platform::findProcessesByExecutable(path).isEmpty(); }));
    }
    void stop() { process.end(); }

private:
    QString path;
    tolvane::test::SpawnedProcess process;
};

class ReadinessWindow : public ::testing::Test {
protected:
    void SetUp() override { qputenv("TOLVANE_READINESS_HOST", "localhost"); }
    void TearDown() override { qunsetenv("TOLVANE_READINESS_HOST"); }

    // Waits for the check's result in a new window.
    static bool resultShown(TolvaneDiagnoze &window)
    {
        return waitFor([&] { return window.findChildren<QWidget *>(QStringLiteral("statusRow")).size() == 4; }, 15000);
    }
};

TEST_F(ReadinessWindow, FourRowsForEachStateOfTheService)
{
    for (int combination = 0; combination < 8; ++combination) {
        const bool installed = combination & 1, running = combination & 2, listening = combination & 4;
        SCOPED_TRACE(::testing::Message() << "installed " << installed << " running " << running << " listening "
                                          << listening);
        ServiceBeside service;
        service.install();
        if (running)
            service.start();
        // A process whose file went away still counts as running, but not as installed.
        if (!installed)
            service.uninstall();
        QTcpServer listener;
        if (listening) {
            ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 16357)) << "port 16357 is held by the suite's lock";
        }

        if (!listening) {
            ASSERT_FALSE(velk::runtime::isPortUsed(16357, "127.0.0.1")) << "another program listens on 16357";
        }
        TolvaneDiagnoze window(nullptr);
        window.show();
        ASSERT_TRUE(resultShown(window));
        EXPECT_EQ(window.findChild<QLabel *>(QStringLiteral("loadingLabel")), nullptr);

        const QList<Row> found = rows(window);
        const bool passed[] = {true, installed, running, listening};
        ASSERT_EQ(found.size(), 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(found[i].title, RowTitles[i]);
            EXPECT_EQ(found[i].state, passed[i] ? QStringLiteral("Hazır") : QStringLiteral("Sorun var")) << i;
            EXPECT_EQ(found[i].colour, passed[i] ? QStringLiteral("#44a600") : QStringLiteral("#d71920")) << i;
            EXPECT_TRUE(found[i].hasIcon) << i;
        }
        if (combination == 7)
            tolvane::test::saveWindow("readiness-all-ready", &window);
        if (combination == 0)
            tolvane::test::saveWindow("readiness-service-absent", &window);
    }
}

TEST_F(ReadinessWindow, AHostNameThatCannotResolveIsAProblem)
{
    // Names under "invalid." never resolve (RFC 6761); the look-up itself is made.
    qputenv("TOLVANE_READINESS_HOST", "tolvane-readiness.invalid");
    TolvaneDiagnoze window(nullptr);
    window.show();
    ASSERT_TRUE(resultShown(window));
    EXPECT_EQ(rows(window).value(0).state, QStringLiteral("Sorun var"));
}

TEST_F(ReadinessWindow, EscapeTheCloseButtonAndACloseRequestOnlyHide)
{
    TolvaneDiagnoze window(nullptr);
    window.show();
    // Drawn before any event is handled, so before the check's result can arrive.
    auto *loading = window.findChild<QLabel *>(QStringLiteral("loadingLabel"));
    ASSERT_NE(loading, nullptr);
    ASSERT_NE(loading->movie(), nullptr);
    EXPECT_TRUE(loading->movie()->isValid());
    EXPECT_TRUE(window.grab().save(QString::fromStdString(tolvane::test::screenshotPath("readiness-loading"))));
    ASSERT_TRUE(resultShown(window));

    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
    window.show();
    window.findChild<QPushButton *>(QStringLiteral("btnClose"))->click();
    EXPECT_FALSE(window.isVisible());
    window.show();
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
}

TEST_F(ReadinessWindow, DeletedWhileItsCheckRunsWithoutHarm)
{
    // Several windows deleted at once, most before their checks end: the checks finish on
    // their own and free themselves.
    for (int i = 0; i < 5; ++i) {
        auto *window = new TolvaneDiagnoze(nullptr);
        window->show();
        delete window;
    }
    QPointer<TolvaneDiagnoze> last = new TolvaneDiagnoze(nullptr);
    ASSERT_TRUE(resultShown(*last));
    delete last;
    waitFor([] { return false; }, 300);
}

} // namespace
