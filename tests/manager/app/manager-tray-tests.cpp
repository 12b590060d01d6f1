// The tray manager in this process on the X display with trayer as the tray host: icon, menu,
// the windows its entries open, the service start and the exit entry.

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "application-environment.h"
#include "certificateinfomodal.h"
#include "log-record-capture.h"
#include "manager-startup.h"
#include "logviewerwidget.h"
#include "managerwindow.h"
#include "opener-standin.h"
#include "shown-windows.h"
#include "servicesupervisor.h"
#include "test-support.h"
#include "tolvane-manager.h"
#include "tolvanediagnoze.h"
#include "velk-platform-process.h"

namespace {

using tolvane::test::OpenerStandIn;
using tolvane::test::saveScreen;
using tolvane::test::shownWindows;
using tolvane::test::trayEntry;
using tolvane::test::saveWindow;
using tolvane::test::waitFor;

const QStringList MenuTexts = {QStringLiteral("Tolvane Penceresi"),      QStringLiteral("Akıllı Kart İşlemleri"),
                               QStringLiteral("Online Test"),            QStringLiteral("Log Görüntüle"),
                               QStringLiteral("Ayarları Kontrol Et"),    QStringLiteral("Servisi Yeniden Başlat"),
                               QStringLiteral("Uygulamayı Kapat")};

// Starts the service stand-in beside this test program and waits for its pid file.
tolvane::test::SpawnedProcess startStandIn(const std::string &pidFile)
{
    auto process = tolvane::test::spawnStandIn(velk::platform::serviceExecutablePath(),
                                                {"TOLVANE_STANDIN_PID_FILE=" + pidFile});
    // ASSERT_ macros return without a value and cannot stand in a function that returns one, so a
    // pid file that never comes is recorded as a failure and the caller still gets the process.
    EXPECT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(pidFile)); }));
    return process;
}

// Gives 0 when the file's text is not a number, since toInt() returns 0 on failure.
pid_t pidIn(const std::string &file)
{
    return pid_t(tolvane::test::readFile(file).trimmed().toInt());
}

// GoogleTest makes a new fixture object for each test, so each one starts with a new manager. At
// the end TearDown runs first, then the destructor's body, then the manager member is destroyed.
class ManagerTray : public ::testing::Test {
protected:
    ManagerTray() : manager(qApp, nullptr) {}
    ~ManagerTray() override
    {
        // Closes the windows while the manager still exists: members are destroyed after this body
        // has run.
        for (QWidget *widget : QApplication::topLevelWidgets())
            widget->close();
    }
    // A service the manager started and a failed test left running.
    void TearDown() override { velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500); }
    TolvaneManager manager;
};

TEST_F(ManagerTray, TheIconAppearsInTheTray)
{
    // A fatal check, because without a tray host the icon gets no place on the screen and the
    // geometry waited for below would stay empty.
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host on $DISPLAY (trayer)";
    auto *icon = manager.findChild<QSystemTrayIcon *>();
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_FALSE(icon->icon().isNull());
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Tolvane e-İmza Uygulaması"));
    // The icon's place is known once the tray host has taken it in, which happens some time after
    // the manager was built.
    ASSERT_TRUE(waitFor([&] { return !icon->geometry().isEmpty(); }));
    // The condition is never true, so this is a plain pause of 300 ms that gives the host time to
    // draw the icon before the picture is taken.
    waitFor([] { return false; }, 300);
    // Widens the picture by 120 pixels to the left and 4 on the other sides: an icon 24 pixels
    // wide gives a picture 24 + 120 + 4 = 148 pixels wide.
    saveScreen("tray-icon", icon->geometry().adjusted(-120, -4, 4, 4));

    // aboutToQuit is a private signal of Qt and cannot be emitted from here, so it is invoked by
    // name. The direct connection runs the connected slots before the call returns, and the
    // application itself goes on.
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    EXPECT_FALSE(icon->isVisible());
}

TEST_F(ManagerTray, TheMenuHasItsSevenEntriesInOrderWithSeparators)
{
    auto *menu = manager.findChild<QMenu *>();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(manager.findChild<QSystemTrayIcon *>()->contextMenu(), menu);
    QStringList texts;
    const QList<QAction *> actions = menu->actions();
    for (int i = 0; i < actions.size(); ++i) {
        // Entries stand at even positions and separators at odd ones: seven entries with six
        // separators between them take positions 0 to 12, the entries at 0, 2, 4 and so on up to
        // 12.
        EXPECT_EQ(actions[i]->isSeparator(), i % 2 == 1) << i;
        if (!actions[i]->isSeparator())
            texts << actions[i]->text();
    }
    // Comparing the whole list checks the number of entries, their order and their texts at once.
    EXPECT_EQ(texts, MenuTexts);
    EXPECT_EQ(menu->font().pointSize(), 13);

    // popup() returns at once, where exec() would block the test until the menu is closed.
    menu->popup(QPoint(900, 40));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    waitFor([] { return false; }, 200);
    saveScreen("tray-menu", menu->geometry().adjusted(-4, -4, 4, 4));
    menu->hide();
}

TEST_F(ManagerTray, EachEntryOpensItsWindow)
{
    // trigger() runs the connected slots before it returns, so the window is looked for without a
    // wait.
    trayEntry(manager, MenuTexts[1])->trigger();
    ASSERT_EQ(shownWindows<CertificateInfoModal>().size(), 1);
    // A QPointer turns null when its object is deleted, which tells a wizard that was replaced
    // from one that was merely hidden.
    QPointer<CertificateInfoModal> first = shownWindows<CertificateInfoModal>()[0];
    // It lists the cards at once: the page says what it found, or why it found nothing.
    EXPECT_TRUE(first->startsCardListing());
    saveWindow("window-card-operations", first);
    trayEntry(manager, MenuTexts[1])->trigger();
    // Nothing is waited for after the trigger, so the old wizard has to be gone by the time the
    // entry's handler returns.
    EXPECT_TRUE(first.isNull()) << "the earlier wizard was not deleted";
    EXPECT_EQ(shownWindows<CertificateInfoModal>().size(), 1);

    {
        // The browser's messages go nowhere, not to the terminal of the job that started the manager.
        OpenerStandIn opener;
        trayEntry(manager, MenuTexts[2])->trigger();
        ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(opener.opened())); }));
        const QStringList opened = QString::fromUtf8(tolvane::test::readFile(opener.opened())).split(QLatin1Char('\n'));
        // Fatal, because indexes 0 to 2 are read next. More than three parts are accepted: a
        // newline after the third line makes split() add an empty fourth part.
        ASSERT_GE(opened.size(), 3) << opened.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(QUrl(opened[0]).scheme(), QStringLiteral("https"));
        EXPECT_EQ(opened[1], QStringLiteral("/dev/null"));
        EXPECT_EQ(opened[2], QStringLiteral("/dev/null"));
    }

    trayEntry(manager, MenuTexts[3])->trigger();
    ASSERT_EQ(shownWindows<LogViewerWidget>().size(), 1);
    // Unlike the wizard, the viewer must survive its close: the pointer kept here is compared with
    // the window that the second trigger shows.
    QPointer<LogViewerWidget> viewer = shownWindows<LogViewerWidget>()[0];
    EXPECT_EQ(viewer->size(), QSize(1100, 660));
    saveWindow("window-log-viewer", viewer);
    viewer->close();
    EXPECT_TRUE(shownWindows<LogViewerWidget>().isEmpty());
    trayEntry(manager, MenuTexts[3])->trigger();
    ASSERT_EQ(shownWindows<LogViewerWidget>().size(), 1);
    EXPECT_EQ(shownWindows<LogViewerWidget>()[0], viewer.data()) << "closing the viewer must only hide it";
    viewer->close();

    trayEntry(manager, MenuTexts[4])->trigger();
    ASSERT_EQ(shownWindows<TolvaneDiagnoze>().size(), 1);
    // The readiness window follows the wizard's rule: a second trigger deletes the earlier window
    // and shows a new one.
    QPointer<TolvaneDiagnoze> diagnoze = shownWindows<TolvaneDiagnoze>()[0];
    saveWindow("window-diagnoze", diagnoze);
    trayEntry(manager, MenuTexts[4])->trigger();
    EXPECT_TRUE(diagnoze.isNull());
    EXPECT_EQ(shownWindows<TolvaneDiagnoze>().size(), 1);
    // Closing has only hidden the viewer, so the test deletes it itself. Should it be gone
    // already, the pointer is null and delete does nothing.
    delete viewer.data();
}

// The service told that a command of a module did not end: the readiness window says for how
// long, which module, and that a restart of the service ends it.
TEST_F(ManagerTray, TheReadinessWindowTellsOfTheServicesUnfinishedCommand)
{
    // As the service writes it: its pid (a running service), since when, the action and the module.
    tolvane::test::TempDir folder;
    // The record below needs the pid of a live process that runs the service's executable; the
    // last part of this test shows that other pids are not believed.
    auto service = startStandIn(folder.file("service.pid"));
    const std::string record = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() +
                               "/tolvane-service-unfinished-command";
    // A start 190 seconds ago gives 190 / 60 = 3 whole minutes. The fourth would begin at 240
    // seconds, so even the full 30 seconds of waiting below, ending at 220, leave the expected
    // sentence as it is.
    tolvane::test::writeFile(record, QByteArray::number(service.pid()) + "\n" +
                                         QByteArray::number(QDateTime::currentSecsSinceEpoch() - 190) +
                                         "\nsignCAdES_BES\ntolvanetestmodule\n");
    // The service's trust step reading a browser store meanwhile.
    const std::string storeRecord = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() +
                                    "/tolvane-service-store-being-read";
    tolvane::test::writeFile(storeRecord, QByteArray::number(service.pid()) + "\n/home/user/.mozilla/firefox/a.default\n");
    trayEntry(manager, MenuTexts[4])->trigger();
    ASSERT_EQ(shownWindows<TolvaneDiagnoze>().size(), 1);
    TolvaneDiagnoze *window = shownWindows<TolvaneDiagnoze>()[0];
    QLabel *unfinished = nullptr;
    // The lambda stores what it finds, so once the wait succeeds the pointer is set. The label
    // appears some time after the window, when its check has come to an end.
    ASSERT_TRUE(waitFor([&] { return (unfinished = window->findChild<QLabel *>(QStringLiteral("unfinishedCommand"))); },
                        30000));
    EXPECT_EQ(unfinished->text(), QStringLiteral("İmzalama işlemi 3 dakikadır sürüyor (tolvanetestmodule). "
                                                 "Servisi yeniden başlatmak bu işlemi sonlandırır."));
    // Looked up without another wait: both labels have to be there when the first one is found.
    QLabel *store = window->findChild<QLabel *>(QStringLiteral("storeBeingRead"));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->text(), QStringLiteral("Tarayıcı sertifika deposu okunuyor: /home/user/.mozilla/firefox/a.default"));
    saveWindow("window-diagnoze-unfinished-command", window);
    window->close();
    // Taken away so that the windows opened below do not read it again.
    QFile::remove(QString::fromStdString(storeRecord));

    // A module's host the service ended because its initialization did not return.
    tolvane::test::writeFile(record, QByteArray::number(service.pid()) + "\n" +
                                         QByteArray::number(QDateTime::currentSecsSinceEpoch()) +
                                         "\ninitialize module\ntolvanetestmodule\nended while starting\n");
    trayEntry(manager, MenuTexts[4])->trigger();
    TolvaneDiagnoze *starting = shownWindows<TolvaneDiagnoze>()[0];
    // The fifth line of this record selects another sentence: the label is the same one, but it
    // now names a module that was closed while starting, with no minutes and no advice to restart.
    ASSERT_TRUE(waitFor(
        [&] { return (unfinished = starting->findChild<QLabel *>(QStringLiteral("unfinishedCommand"))); }, 30000));
    EXPECT_EQ(unfinished->text(), QStringLiteral("tolvanetestmodule modülü başlatılırken yanıt vermedi ve kapatıldı; "
                                                 "servis yeni istekleri karşılıyor."));
    starting->close();
    // The rounds below write a record of their own to the same path.
    QFile::remove(QString::fromStdString(record));

    // Without the record, or with one of a service that ended, whose process id may since name
    // another program (this test's, here), nothing is said.
    for (const QByteArray &pid : {QByteArray("999999999"), QByteArray::number(::getpid())}) {
        SCOPED_TRACE(pid.toStdString());
        // The first pid, 999999999, is above the highest that Linux gives out (4194304), so no
        // process has it. The second is alive but runs this test program and not the service.
        tolvane::test::writeFile(record, pid + "\n0\nsignWithCertificate\nx.so\n");
        trayEntry(manager, MenuTexts[4])->trigger();
        TolvaneDiagnoze *again = shownWindows<TolvaneDiagnoze>()[0];
        // A label's absence proves something only after the check has ended. statusState marks
        // that moment; without the wait the test would pass on a window that is still empty.
        ASSERT_TRUE(
            waitFor([&] { return again->findChild<QLabel *>(QStringLiteral("statusState")) != nullptr; }, 30000));
        EXPECT_EQ(again->findChild<QLabel *>(QStringLiteral("unfinishedCommand")), nullptr);
        again->close();
        QFile::remove(QString::fromStdString(record));
    }
}

TEST_F(ManagerTray, AMissingServiceGivesTheTrayWarning)
{
    // Made before the call, so that the error record is written while the capture is there.
    tolvane::test::LogRecordCapture log;
    const QString missing = QStringLiteral("/nonexistent/tolvane-service-macosx");
    // The path is passed in, so the real service file beside the program plays no part. The
    // message names the port because a program listening there can change the result.
    EXPECT_EQ(manager.findChild<ServiceSupervisor *>()->testJSONPServiceStatus(missing), 1)
        << "is something else listening on 127.0.0.1:16357? " << log.dump();
    EXPECT_TRUE(log.has(el::Level::Error, "TolvaneService application cannot be found at " + missing.toStdString()));

    QWidget *balloon = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            // QBalloonTip is internal to Qt and has no public header, so the window is recognised
            // by its class name and not by a cast.
            if (widget->inherits("QBalloonTip") && widget->isVisible())
                balloon = widget;
        }
        return balloon != nullptr;
    })) << "no tray message shown";
    // The title and the message are separate labels of the balloon, so all label texts are
    // gathered and each one is looked for.
    QStringList texts;
    for (QLabel *label : balloon->findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Uyarı"))) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Tolvane Servisi Yüklü değildir. Tolvane çalıştırılamamaktadır.")));
    saveScreen("tray-warning", balloon->geometry().adjusted(-8, -8, 8, 8));
    // Shown long enough to be read (the platform's usual 10 s), not for a blink.
    waitFor([] { return false; }, 1500);
    EXPECT_TRUE(balloon->isVisible()) << "the warning went after less than 1.5 s";
}

TEST_F(ManagerTray, TheServiceStartEndsTheOldCopyAndStartsANewOneWhoseOutputGoesNowhere)
{
    tolvane::test::TempDir folder;
    // Started by the test and not by the manager, so the manager holds no handle to it and has to
    // find it among the running processes.
    auto old = startStandIn(folder.file("old.pid"));
    tolvane::test::LogRecordCapture log;

    const std::string pidFile = folder.file("service.pid");
    qputenv("TOLVANE_STANDIN_PID_FILE", QByteArray::fromStdString(pidFile));
    manager.startAllServices();
    // The stand-in writes its pid only after 2 MiB of output: an unread pipe would stop it first.
    const bool started = waitFor([&] { return QFile::exists(QString::fromStdString(pidFile)); }, 10000);
    qunsetenv("TOLVANE_STANDIN_PID_FILE");
    // Checked after the variable is removed: a fatal failure leaves the test here, and the next
    // one would otherwise inherit the setting.
    ASSERT_TRUE(started) << log.dump();
    EXPECT_TRUE(waitFor([&] { return log.has("Tolvane Manager: Started all services successfully"); }));

    // Read before the process is reaped; from then on the system may give the number to another
    // process.
    const pid_t oldPid = old.pid();
    int status = 0;
    ASSERT_TRUE(old.reaped(5000, &status));
    // WTERMSIG has a meaning only when WIFSIGNALED is true, hence the order. SIGTERM shows that
    // the old copy was asked to end and not killed outright.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the old copy was not ended";
    const pid_t service = pidIn(pidFile);
    EXPECT_NE(service, oldPid);
    // Exactly one process may be left: a surviving old copy or a second new one would make the
    // list longer.
    EXPECT_EQ(velk::platform::findProcessesByExecutable(velk::platform::serviceExecutablePath()), QVector<pid_t>{service});

    ::kill(service, SIGTERM);
    // The service ended on the signal sent above, and the manager has to notice that and log it
    // once. The text stops before the code, so its value is left open.
    EXPECT_TRUE(waitFor([&] { return log.countContaining("Tolvane Manager: TolvaneService exited with code ") == 1; }))
        << log.dump();
}

TEST_F(ManagerTray, TheExitEntryEndsTheServiceAndTheProgramWithCodeZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tolvane::test::TempDir folder;
    auto service = startStandIn(folder.file("service.pid"));
    // The entry is triggered in the child alone; this process survives and compares the child's
    // exit code with 0.
    EXPECT_EXIT(trayEntry(manager, MenuTexts[6])->trigger(), ::testing::ExitedWithCode(0), "");
    int status = 0;
    ASSERT_TRUE(service.reaped(5000, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(ManagerCommands, EachMessageDoesWhatItsCommandSays)
{
    // "show" (the menu entry's start) and a screen nobody knows open the manager's window, the
    // "desktop-mode" screen the wizard; the manager's own widget is never shown. A "show" with
    // `more` keys after "cmd": a message gives at most 64 keys in all.
    const auto showWithKeys = [](int more) {
        // "cmd" is the first key and `more` others follow: 63 make 64 keys, which is still
        // accepted, and 64 make 65, for which nothing may open.
        std::string message = R"({"cmd":"show")";
        for (int key = 0; key < more; ++key)
            message += ",\"k" + std::to_string(key) + "\":0";
        return message + "}";
    };
    enum class Opens { Nothing, Window, Wizard };
    struct Case {
        std::string message;
        Opens opens;
    };
    // Beside the plain commands the rows fix the edges: "Show" differs from "show" by case, text
    // after the closing brace spoils the message, and an array is no command. "pin-unblock" opens
    // nothing, although an unknown screen name opens the window.
    const Case cases[] = {
        {R"({"cmd":"show","ts":1765540000000})", Opens::Window},
        {defaultStartMessage().toStdString(), Opens::Window},
        {R"({"cmd":"open-screen","screen":"desktop-mode"})", Opens::Wizard},
        {R"({"cmd":"open-screen","screen":"settings"})", Opens::Window},
        {R"({"cmd":"open-screen"})", Opens::Window},
        {R"({"cmd":"open-screen","screen":"pin-unblock"})", Opens::Nothing},
        {R"({"cmd":"Show"})", Opens::Nothing},
        {R"({"cmd":"quit"})", Opens::Nothing},
        {R"({"cmd":"show"} trailing)", Opens::Nothing},
        {R"(["show"])", Opens::Nothing},
        {"", Opens::Nothing},
        {showWithKeys(63), Opens::Window},
        {showWithKeys(64), Opens::Nothing},
    };
    for (const Case &c : cases) {
        // Cut to 40 characters, since the messages with 64 keys would flood the trace.
        SCOPED_TRACE(c.message.substr(0, 40));
        // A manager of its own for each case: the exact counts below hold only if the windows of
        // the case before are no longer shown.
        TolvaneManager manager(qApp, nullptr);
        handleCommandJson(manager, QString::fromStdString(c.message));
        EXPECT_FALSE(manager.isVisible());
        EXPECT_EQ(shownWindows<CertificateInfoModal>().size(), c.opens == Opens::Wizard ? 1 : 0);
        EXPECT_EQ(shownWindows<ManagerWindow>().size(), c.opens == Opens::Window ? 1 : 0);
    }
}

TEST(ManagerCommands, AShowKeepsTheOpenWizardAndItsPage)
{
    TolvaneManager manager(qApp, nullptr);
    handleCommandJson(manager, QStringLiteral(R"({"cmd":"open-screen","screen":"desktop-mode"})"));
    ASSERT_EQ(shownWindows<CertificateInfoModal>().size(), 1);
    QPointer<CertificateInfoModal> wizard = shownWindows<CertificateInfoModal>().first();
    // Leaves the page the wizard opened with, so a wizard that was rebuilt or reset shows in
    // currentPage() below.
    wizard->viewDeleteCertificate();
    wizard->showMinimized();
    for (const char *message : {R"({"cmd":"show","ts":1})", R"({"cmd":"open-screen","screen":"nowhere"})"}) {
        SCOPED_TRACE(message);
        handleCommandJson(manager, QString::fromUtf8(message));
        // An object given to deleteLater() lives until its DeferredDelete event is delivered.
        // Delivering these events here turns the pointer null if the message had replaced the
        // wizard that way.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(wizard.isNull()) << "the open wizard was replaced";
        EXPECT_EQ(shownWindows<CertificateInfoModal>(), QList<CertificateInfoModal *>{wizard.data()});
        // The first message has to bring the minimized wizard back; the second must leave it so.
        EXPECT_FALSE(wizard->isMinimized());
        EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageDeleteCertificate);
    }
    EXPECT_FALSE(manager.isVisible());
}

} // namespace

