// The readiness window on the X display: its four rows for every combination of the service
// installed beside the program, its process running and the service's own listener answering on
// 127.0.0.1:16357; other programs on that port; the host-name row with a name that resolves and
// one that cannot; the version line; and how the window goes.

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <unistd.h>

#include "application-environment.h"
#include "httplistener.h"
#include "kxservicecontroller.h"
#include "raw-client.h"
#include "test-support.h"
#include "tolvanediagnoze.h"
#include "tolvane-version.h"
#include "other-user.h"
#include "velk-platform-process.h"
#include "velk-runtime.h"

namespace {

using tolvane::test::waitFor;

constexpr quint16 ServicePort = 16357;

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

// The service stand-in beside this test program, where the manager looks for the service. The
// suite's tests run side by side in processes of their own, but the file beside the program is
// one for all: a test holds it, through a lock beside it, for as long as it makes and removes it.
class ServiceBeside {
public:
    ServiceBeside()
        : path(velk::platform::serviceExecutablePath()),
          lock(::open(QFile::encodeName(path + QStringLiteral(".test-lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        EXPECT_GE(lock, 0);
        EXPECT_EQ(::flock(lock, LOCK_EX), 0);
        uninstall();
    }
    ~ServiceBeside()
    {
        stop();
        uninstall();
        ::close(lock); // and the lock with it
    }
    ServiceBeside(const ServiceBeside &) = delete;
    ServiceBeside &operator=(const ServiceBeside &) = delete;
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
    int lock;
    tolvane::test::SpawnedProcess process;
};

// The service's own listener and front controller on 127.0.0.1:16357, on a thread of their own
// as in the service, with TLS material of the test's making: what the service answers there.
class ServiceOnPort : public QThread {
public:
    ServiceOnPort()
    {
        std::future<bool> listens = ready.get_future();
        start();
        ok = listens.get();
    }
    ~ServiceOnPort() override
    {
        quit();
        wait();
    }
    bool listening() const { return ok; }

protected:
    void run() override
    {
        QSettings settings(QString::fromStdString(folder.file("listener.ini")), QSettings::IniFormat);
        settings.setValue("host", "127.0.0.1");
        settings.setValue("port", ServicePort);
        settings.setValue("certBA", tolvane::test::tlsMaterial().certificatePem);
        settings.setValue("keyBA", tolvane::test::tlsMaterial().keyPem);
        KXServiceController controller;
        ostrelle::HttpListener listener(&settings, &controller);
        ready.set_value(listener.isListening());
        exec();
    }

private:
    tolvane::test::TempDir folder;
    std::promise<bool> ready;
    bool ok = false;
};

class ReadinessWindow : public ::testing::Test {
protected:
    void SetUp() override { qputenv("TOLVANE_READINESS_HOST", "localhost"); }
    void TearDown() override { qunsetenv("TOLVANE_READINESS_HOST"); }

    // Waits for the check's result in a new window.
    static bool resultShown(TolvaneDiagnoze &window)
    {
        return waitFor([&] { return window.findChildren<QWidget *>(QStringLiteral("statusRow")).size() == 4; });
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
        std::unique_ptr<ServiceOnPort> answering;
        if (listening) {
            answering = std::make_unique<ServiceOnPort>();
            ASSERT_TRUE(answering->listening()) << "port 16357 is held by the suite's lock";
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

// Programs that are not the service on its port: the access row reads "Sorun var" for each,
// while the window goes on answering.
TEST_F(ReadinessWindow, AnotherProgramOnTheServicePortIsAProblem)
{
    tolvane::test::TempDir folder;
    const std::string certificate = folder.file("leaf.pem"), key = folder.file("leaf.key");
    tolvane::test::writeFile(certificate, tolvane::test::tlsMaterial().certificatePem);
    tolvane::test::writeFile(key, tolvane::test::tlsMaterial().keyPem);
    const QString port = QString::number(ServicePort);
    struct Impostor {
        const char *name;
        QString program;
        QStringList arguments;
    };
    const Impostor impostors[] = {
        // A TLS server whose answer to "GET /" is an HTML status page of its own.
        {"openssl s_server -www", QStringLiteral("openssl"),
         {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:") + port,
          QStringLiteral("-cert"), QString::fromStdString(certificate), QStringLiteral("-key"),
          QString::fromStdString(key), QStringLiteral("-www"), QStringLiteral("-quiet")}},
        // A plain HTTP server.
        {"python3 http.server", QStringLiteral("/usr/bin/python3"),
         {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
          port, QStringLiteral("--directory"), QString::fromStdString(folder.path())}},
        // A listener that takes the connection and never says a word (below, in this process).
        {"silent listener", QString(), {}},
    };
    for (const Impostor &impostor : impostors) {
        SCOPED_TRACE(impostor.name);
        QProcess program;
        QTcpServer silent;
        if (impostor.program.isEmpty()) {
            ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, ServicePort)) << "port 16357 is held by the suite's lock";
        } else {
            program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            program.setStandardOutputFile(QProcess::nullDevice());
            program.start(impostor.program, impostor.arguments);
            ASSERT_TRUE(program.waitForStarted()) << impostor.program.toStdString();
            ASSERT_TRUE(waitFor([] { return velk::runtime::isPortUsed(int16_t(ServicePort), "127.0.0.1"); }));
        }
        TolvaneDiagnoze window(nullptr);
        window.show();
        if (impostor.program.isEmpty()) {
            // The check holds a connection the listener never answers; the window is not the one waiting.
            ASSERT_TRUE(waitFor([&] { return silent.hasPendingConnections(); }));
            EXPECT_NE(window.findChild<QLabel *>(QStringLiteral("loadingLabel")), nullptr);
            EXPECT_EQ(window.findChildren<QWidget *>(QStringLiteral("statusRow")).size(), 0);
        }
        ASSERT_TRUE(resultShown(window));
        const QList<Row> found = rows(window);
        ASSERT_EQ(found.size(), 4);
        EXPECT_EQ(found[3].title, QStringLiteral("e-İmza Servisine Erişim"));
        EXPECT_EQ(found[3].state, QStringLiteral("Sorun var"));
        EXPECT_EQ(found[3].colour, QStringLiteral("#d71920"));
        if (impostor.program == QLatin1String("openssl"))
            tolvane::test::saveWindow("readiness-another-program-on-the-port", &window);
        if (!impostor.program.isEmpty()) {
            program.kill();
            program.waitForFinished();
        }
    }
}

// The service's red rows say why: another user's program holds its port (found by the check), or
// what the manager knows of its service's end.
TEST_F(ReadinessWindow, TheServicesRedRowsSayWhy)
{
    const QString heldText = QStringLiteral("16357 numaralı bağlantı noktasını 61003 kullanıcısının programı kullanıyor. "
                                            "Bağlantı noktası boşalınca servis burada kendiliğinden başlar.");
    const QString note = QStringLiteral("Tolvane Servisi 3 çıkış koduyla kapandı ve yeniden başlatılmadı.");
    const struct {
        const char *name;
        bool otherUser;
        QString note;
        QString reason; // under the running and the access rows
    } cases[] = {
        {"another user's program on the port", true, QString(), heldText},
        {"and the manager's note besides", true, note, heldText},
        {"the manager's note", false, note, note},
        {"nothing known", false, QString(), QString()},
    };
    ServiceBeside service;
    service.install();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<tolvane::test::OtherUsersListener> other;
        if (c.otherUser) {
            other = std::make_unique<tolvane::test::OtherUsersListener>();
            other->start();
            ASSERT_TRUE(waitFor([] { return velk::runtime::isPortUsed(int16_t(ServicePort), "127.0.0.1"); }));
        }
        TolvaneDiagnoze window(nullptr);
        window.setServiceNote(c.note);
        window.show();
        ASSERT_TRUE(resultShown(window));
        QStringList reasons;
        for (QWidget *row : window.findChildren<QWidget *>(QStringLiteral("statusRow"))) {
            auto *reason = row->findChild<QLabel *>(QStringLiteral("statusReason"));
            reasons << (reason ? reason->text() : QString());
            if (reason) {
                EXPECT_EQ(reason->textFormat(), Qt::PlainText);
            }
        }
        EXPECT_EQ(reasons, (QStringList{QString(), QString(), c.reason, c.reason}));
        if (c.otherUser && c.note.isEmpty())
            tolvane::test::saveWindow("readiness-port-held-by-another-user", &window);
        qunsetenv("TOLVANE_STANDIN_PORT");
    }
}

// The window names the dispatcher's state. Where the machine's dispatcher holds the port (its
// registration socket exists), it says so, and the port's holder, another user's program to the
// look-up, is not named as one; a dispatcher that refused this version, as the manager tells the
// window, is said in red; without the socket the service binds the port itself.
TEST_F(ReadinessWindow, NamesTheStateOfTheMachinesDispatcher)
{
    const QString running = QStringLiteral(
        "16357 numaralı bağlantı noktasını bilgisayarın dağıtıcısı tutuyor: her kullanıcının bağlantısı kendi "
        "servisine iletilir.");
    const QString refused = QStringLiteral(
        "Bilgisayarın bağlantı noktası dağıtıcısı bu Tolvane sürümünü reddetti: bilgisayara daha yeni bir Tolvane "
        "kuruldu. Tolvane'yi yeniden başlatın.");
    const QString absent =
        QStringLiteral("Bilgisayarda bağlantı noktası dağıtıcısı yok: servis 16357 numaralı bağlantı noktasını kendisi "
                       "dinler.");
    const QString held = QStringLiteral("16357 numaralı bağlantı noktasını 61003 kullanıcısının programı kullanıyor. "
                                        "Bağlantı noktası boşalınca servis burada kendiliğinden başlar.");
    const tolvane::test::TempDir folder;
    tolvane::test::makeSocketFile(folder.file("register"));
    tolvane::test::OtherUsersListener dispatcher;
    dispatcher.start();
    ASSERT_TRUE(waitFor([] { return velk::runtime::isPortUsed(int16_t(ServicePort), "127.0.0.1"); }));
    const struct {
        const char *what;
        bool socket;
        bool refusedByDispatcher;
        QString state;
        QString reason;
        const char *screenshot;
    } cases[] = {
        {"running", true, false, running, QString(), "readiness-dispatcher-holds-the-port"},
        {"refused this version", true, true, refused, QString(), "readiness-dispatcher-refused-this-version"},
        // The socket gone, the service binds the port itself: a refusal before no longer applies.
        {"absent", false, true, absent, held, "readiness-dispatcher-absent"},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.what);
        if (each.socket)
            qputenv("TOLVANE_TEST_REGISTER_SOCKET", QByteArray::fromStdString(folder.file("register")));
        else
            qunsetenv("TOLVANE_TEST_REGISTER_SOCKET");
        TolvaneDiagnoze window(nullptr);
        window.setDispatcherRefused(each.refusedByDispatcher);
        window.show();
        ASSERT_TRUE(resultShown(window));
        auto *state = window.findChild<QLabel *>(QStringLiteral("dispatcherState"));
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->text(), each.state);
        EXPECT_EQ(state->textFormat(), Qt::PlainText);
        // Red for the refusal, grey for the rest.
        EXPECT_EQ(state->styleSheet().contains(QStringLiteral("#d71920")), each.refusedByDispatcher && each.socket);
        QStringList reasons;
        for (QWidget *row : window.findChildren<QWidget *>(QStringLiteral("statusRow"))) {
            auto *reason = row->findChild<QLabel *>(QStringLiteral("statusReason"));
            reasons << (reason ? reason->text() : QString());
        }
        EXPECT_EQ(reasons, (QStringList{QString(), QString(), each.reason, each.reason}));
        tolvane::test::saveWindow(each.screenshot, &window);
    }
    qunsetenv("TOLVANE_TEST_REGISTER_SOCKET");
}

TEST_F(ReadinessWindow, NamesTheLinuxVersion)
{
    TolvaneDiagnoze window(nullptr);
    auto *version = window.findChild<QLabel *>(QStringLiteral("lblVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), QStringLiteral("Linux Sürümü v" TOLVANE_VERSION));
    EXPECT_EQ(version->styleSheet(), QStringLiteral("QLabel {   color: #81798e;   font-family: 'Segoe UI', Arial, "
                                                    "sans-serif;   font-size: 15px;   font-weight: 400;}"));
    EXPECT_EQ(version->alignment(), Qt::AlignCenter);
    // Its check ends before the test process does.
    EXPECT_TRUE(resultShown(window));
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
