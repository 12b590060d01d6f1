// The manager's own window with a tray host on the display: the menu entry's start opens it, its
// buttons do what the tray menu's entries do, and its switch turns the start at login on and off
// in the files the desktop reads.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>

#include "application-environment.h"
#include "certificateinfomodal.h"
#include "log-record-capture.h"
#include "logviewerwidget.h"
#include "manager-startup.h"
#include "managerwindow.h"
#include "opener-standin.h"
#include "shown-windows.h"
#include "test-support.h"
#include "tolvane-manager.h"
#include "tolvanediagnoze.h"
#include "velk-local-service.h"
#include "velk-platform-process.h"

namespace {

using tolvane::test::balloonTexts;
using tolvane::test::OpenerStandIn;
using tolvane::test::saveWindow;
using tolvane::test::shownWindows;
using tolvane::test::trayEntry;
using tolvane::test::waitFor;

const QString RestartedText = QStringLiteral("Tolvane Servisi yeniden başlatıldı.");

// The condition is never true, so the wait runs for its whole time; its result says nothing and is
// dropped.
void pause(int milliseconds)
{
    waitFor([] { return false; }, milliseconds);
}

// Gives 0 when the file's text is not a number, so a pid read from a good file differs from it.
pid_t pidIn(const QString &file)
{
    return pid_t(tolvane::test::readFile(file.toStdString()).trimmed().toInt());
}

// Each test gets its own manager. TearDown runs before the destructor, and the destructor's body
// closes the windows before the manager member is destroyed.
class ManagerWindowTest : public ::testing::Test {
protected:
    ManagerWindowTest() : manager(qApp, nullptr) {}
    ~ManagerWindowTest() override
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            widget->close();
    }
    void TearDown() override
    {
        // The restart test sets these for its children. They are removed here and not in its body,
        // because a fatal check leaves the body early and the next test's service would inherit
        // them.
        for (const char *name : {"TOLVANE_STANDIN_PID_FILE", "TOLVANE_STANDIN_PORT", "TOLVANE_STANDIN_ANSWER"})
            qunsetenv(name);
        velk::platform::endProcessesByExecutable(velk::platform::serviceExecutablePath(), 500);
    }

    // The window as the menu entry's start opens it.
    ManagerWindow *openFromMenuEntry()
    {
        handleCommandJson(manager, defaultStartMessage());
        const QList<ManagerWindow *> shown = shownWindows<ManagerWindow>();
        // Null stands for no window as well as for more than one, so a test that checks the
        // pointer also checks that there is a single window. Calls that only want the window
        // brought up to date ignore the result.
        return shown.size() == 1 ? shown.first() : nullptr;
    }
    // A fatal check ends this helper but not the test that called it: a missing button is recorded
    // as a failure and the test goes on without the click. click() runs the button's slots before
    // it returns.
    void click(ManagerWindow *window, const char *button)
    {
        auto *target = window->findChild<QPushButton *>(QString::fromLatin1(button));
        ASSERT_NE(target, nullptr) << button;
        target->click();
    }

    TolvaneManager manager;
};

TEST_F(ManagerWindowTest, TheMenuEntrysStartOpensTheWindowAndItsCertificateWindowSaysWhyItIsEmpty)
{
    ManagerWindow *window = openFromMenuEntry();
    ASSERT_NE(window, nullptr);
    // The plain start opens the manager's window alone, not the wizard.
    EXPECT_TRUE(shownWindows<CertificateInfoModal>().isEmpty());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tolvane"));
    // The state line before startAllServices() was ever called on this manager.
    EXPECT_EQ(window->serviceState(), QStringLiteral("Tolvane Servisi henüz başlatılmadı."));
    QStringList buttons;
    for (QPushButton *button : window->findChildren<QPushButton *>())
        buttons << button->text();
    // findChildren() lists the buttons in the order they were added, so the comparison fixes their
    // order and number as well as their texts. The extra parentheses keep the macro from taking
    // the commas in the braces for its own.
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Akıllı Kart İşlemleri"), QStringLiteral("Online Test"),
                                    QStringLiteral("Log Görüntüle"), QStringLiteral("Ayarları Kontrol Et"),
                                    QStringLiteral("Servisi Yeniden Başlat"), QStringLiteral("Uygulamayı Kapat")}));
    saveWindow("manager-window", window);

    // The tray's entry and a further start bring up the same window.
    trayEntry(manager, QStringLiteral("Tolvane Penceresi"))->trigger();
    handleCommandJson(manager, defaultStartMessage());
    // Comparing the list with the first pointer shows both that no second window was made and that
    // the first was not replaced.
    EXPECT_EQ(shownWindows<ManagerWindow>(), QList<ManagerWindow *>{window});

    // No reader here: the certificate window says so, in place of an empty page.
    click(window, "certificatesButton");
    ASSERT_EQ(shownWindows<CertificateInfoModal>().size(), 1);
    CertificateInfoModal *certificates = shownWindows<CertificateInfoModal>().first();
    QLabel *why = nullptr;
    // The search for a reader ends some time after the window opens, so the label is looked up
    // anew on each try and has to be visible, not merely present.
    ASSERT_TRUE(waitFor([&] {
        why = certificates->findChild<QLabel *>(QStringLiteral("lblNoSmartcardReader"));
        return why && why->isVisible();
    })) << "the certificate window did not say why it is empty";
    EXPECT_TRUE(why->text().contains(QStringLiteral("Takılı Akıllı Kart Okuyucu Bulunamadı!"))) << why->text().toStdString();
    pause(500);
    saveWindow("certificate-window-from-manager-window", certificates);
}

// Each button and its tray entry, one after the other, on the same manager: the same window, the
// same page opened, the same restart.
TEST_F(ManagerWindowTest, EachButtonDoesWhatItsTrayEntryDoes)
{
    ManagerWindow *window = openFromMenuEntry();
    ASSERT_NE(window, nullptr);
    // Spares the manager's window, whose buttons the following rows still need.
    const auto closeAll = [] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (!qobject_cast<ManagerWindow *>(widget))
                widget->close();
        }
    };
    // A row joins a button's object name, the text of its tray entry and a condition that is true
    // while the window they open is shown.
    const struct {
        const char *button;
        QString trayText;
        std::function<bool()> done;
    } rows[] = {
        {"certificatesButton", QStringLiteral("Akıllı Kart İşlemleri"),
         [] {
             const auto shown = shownWindows<CertificateInfoModal>();
             return shown.size() == 1 && shown.first()->startsCardListing();
         }},
        {"logsButton", QStringLiteral("Log Görüntüle"), [] { return shownWindows<LogViewerWidget>().size() == 1; }},
        {"readinessButton", QStringLiteral("Ayarları Kontrol Et"),
         [] { return shownWindows<TolvaneDiagnoze>().size() == 1; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.button);
        click(window, row.button);
        EXPECT_TRUE(row.done());
        closeAll();
        // The condition has to turn false in between; otherwise the button's window could be what
        // satisfies the check after the tray entry.
        EXPECT_FALSE(row.done());
        trayEntry(manager, row.trayText)->trigger();
        EXPECT_TRUE(row.done());
        closeAll();
    }

    for (const char *source : {"button", "tray"}) {
        SCOPED_TRACE(source);
        OpenerStandIn opener;
        if (QLatin1String(source) == QLatin1String("button"))
            click(window, "onlineTestButton");
        else
            trayEntry(manager, QStringLiteral("Online Test"))->trigger();
        ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(opener.opened())); }));
        // Only the scheme in the first line is compared, so the address of the test page may
        // change without touching this test.
        EXPECT_EQ(QUrl(QString::fromUtf8(tolvane::test::readFile(opener.opened()).split('\n').first())).scheme(),
                  QStringLiteral("https"));
    }

    // The restart: a new service each time, told in a balloon and in the window's state line.
    tolvane::test::TempDir folder;
    const QString pidFile = QString::fromStdString(folder.file("service.pid"));
    // Set before the first start and left in place for the whole loop, since each restarted
    // service takes its environment from this process as well.
    qputenv("TOLVANE_STANDIN_PID_FILE", pidFile.toLocal8Bit());
    // Told once the new service answers.
    qputenv("TOLVANE_STANDIN_PORT", QByteArray::number(velk::localservice::SERVICE_PORT));
    qputenv("TOLVANE_STANDIN_ANSWER", "1");
    tolvane::test::LogRecordCapture log;
    manager.startAllServices();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile); })) << log.dump();
    // The state line is read as soon as the pid file is there, before any restart, and has to name
    // a running service.
    EXPECT_EQ(window->serviceState(), QStringLiteral("Tolvane Servisi bu oturum için çalışıyor."));
    for (const char *source : {"button", "tray"}) {
        SCOPED_TRACE(source);
        // The old pid is kept for the comparison below, then its file is removed: with the file
        // still there the wait for the new service would end at once and read the old pid.
        const pid_t before = pidIn(pidFile);
        QFile::remove(pidFile);
        if (QLatin1String(source) == QLatin1String("button"))
            click(window, "restartButton");
        else
            trayEntry(manager, QStringLiteral("Servisi Yeniden Başlat"))->trigger();
        ASSERT_TRUE(waitFor([&] { return QFile::exists(pidFile); })) << log.dump();
        // A different pid proves a new process, not the old one writing its file again.
        EXPECT_NE(pidIn(pidFile), before);
        // The balloon comes later than the pid file, because it waits for the new service to
        // answer.
        EXPECT_TRUE(waitFor([] { return balloonTexts().contains(RestartedText); })) << log.dump();
        EXPECT_EQ(window->serviceState(), QStringLiteral("Tolvane Servisi bu oturum için çalışıyor."));
        // The restart's own end is no failure of the service.
        EXPECT_EQ(log.countContaining("failed (error"), 0) << log.dump();
        // Exactly one such record for each restart. This holds for the second round because the
        // log is cleared at the end of the first.
        EXPECT_EQ(log.countContaining("ended by the ordered restart"), 1) << log.dump();
        log.clear();
        pause(200);
    }
}

TEST_F(ManagerWindowTest, TheQuitButtonEndsTheServiceAndTheProgramWithCodeZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ManagerWindow *window = openFromMenuEntry();
    ASSERT_NE(window, nullptr);
    tolvane::test::TempDir folder;
    auto service = tolvane::test::spawnStandIn(velk::platform::serviceExecutablePath(),
                                               {"TOLVANE_STANDIN_PID_FILE=" + folder.file("service.pid")});
    ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(folder.file("service.pid"))); }));
    EXPECT_EXIT(click(window, "quitButton"), ::testing::ExitedWithCode(0), "");
    int status = 0;
    ASSERT_TRUE(service.reaped(5000, &status));
    // The signal is read only when the process did end by one. SIGTERM means the service was asked
    // to end, not killed outright.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// What GLib (which the desktop's session uses) reads in the autostart entry: "absent", or the
// Hidden key's value, "unset" when the key is not there.
std::string hiddenAsGlibReads(const QString &path)
{
    if (!QFile::exists(path))
        return "absent";
    std::string output;
    // get_boolean() raises GLib.Error for a missing key, which prints "unset". Loading stands
    // outside the try, so a file GLib cannot read ends the script with an error status and is not
    // mistaken for an entry without the key.
    const std::string script =
        "import sys\nfrom gi.repository import GLib\nk = GLib.KeyFile()\nk.load_from_file(sys.argv[1], "
        "GLib.KeyFileFlags.NONE)\ntry:\n    print('true' if k.get_boolean('Desktop Entry', 'Hidden') else 'false')\n"
        "except GLib.Error:\n    print('unset')\n";
    // Non-fatal, since a function that returns a value cannot use ASSERT_. Script and path are
    // quoted separately, as the script has line breaks and quotes of its own.
    EXPECT_EQ(tolvane::test::runCommand("/usr/bin/python3 -c " + tolvane::test::shellQuote(script) + " " +
                                            tolvane::test::shellQuote(path.toStdString()),
                                        &output),
              0)
        << output;
    return QString::fromStdString(output).trimmed().toStdString();
}

// The package's entry in the system's folder, or the install in the home's own in the user's.
TEST_F(ManagerWindowTest, TheStartAtLoginSwitchLeavesTheFilesTheDesktopReads)
{
    const QByteArray packageEntry = "[Desktop Entry]\nType=Application\nName=Tolvane\nExec=/usr/bin/tolvane-management\n";
    const QByteArray homeEntry =
        "[Desktop Entry]\nType=Application\nName=Tolvane\nExec=/home/u/.local/tolvane/bin/tolvane-management\n";
    // Expected path of "package": off puts a user's file with Hidden true over the system's entry,
    // and on again takes that file away, hence "absent". For "home" the user's file is the entry
    // itself, so it must stay and merely lose the key, hence "unset".
    const struct {
        const char *install;
        QByteArray systemEntry; // empty: none
        QByteArray userEntry;   // empty: none
        std::string userOff;    // the user's entry, as GLib reads it, once off
        std::string userOn;     // and once on again
    } rows[] = {
        {"package", packageEntry, "", "true", "absent"},
        {"home", "", homeEntry, "true", "unset"},
        // Both: the user's own entry is not the package's copy, and is the one switched.
        {"both", packageEntry, homeEntry, "true", "unset"},
    };
    ManagerWindow *window = openFromMenuEntry();
    ASSERT_NE(window, nullptr);
    // One checkbox serves all rows: the window is never replaced, so the pointer stays good while
    // the files and folders under it change.
    auto *box = window->findChild<QCheckBox *>(QStringLiteral("startAtLogin"));
    ASSERT_NE(box, nullptr);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.install);
        tolvane::test::TempDir folder;
        const QString config = QString::fromStdString(folder.file("config"));
        const QString system = QString::fromStdString(folder.file("xdg"));
        // Both folders are made for every row, so rows differ in the entries alone and not in
        // which folders exist.
        QDir().mkpath(config + QStringLiteral("/autostart"));
        QDir().mkpath(system + QStringLiteral("/autostart"));
        const QString userFile = config + QStringLiteral("/autostart/app.tolvane.Tolvane.desktop");
        const QString systemFile = system + QStringLiteral("/autostart/app.tolvane.Tolvane.desktop");
        if (!row.systemEntry.isEmpty())
            tolvane::test::writeFile(systemFile.toStdString(), row.systemEntry);
        if (!row.userEntry.isEmpty())
            tolvane::test::writeFile(userFile.toStdString(), row.userEntry);
        // Both variables move to this row's folder, so the switch works on the files written here
        // and not on the entries of whoever runs the test.
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
        qputenv("XDG_CONFIG_DIRS", system.toLocal8Bit());
        // Opening the window again brings the switch in line with the new files; no new window is
        // made.
        openFromMenuEntry();
        EXPECT_TRUE(box->isEnabled());
        EXPECT_TRUE(box->isChecked());

        box->click();
        EXPECT_EQ(hiddenAsGlibReads(userFile), row.userOff);
        // The system's file must come through each switch untouched: it never gains a Hidden key,
        // and none is made where there was none.
        EXPECT_EQ(hiddenAsGlibReads(systemFile), row.systemEntry.isEmpty() ? "absent" : "unset");
        // Opened again so that the unchecked box reflects the files and not just the click before
        // it.
        openFromMenuEntry();
        EXPECT_FALSE(box->isChecked());
        if (QLatin1String(row.install) == QLatin1String("package"))
            saveWindow("manager-window-start-at-login-off", window);

        box->click();
        EXPECT_EQ(hiddenAsGlibReads(userFile), row.userOn);
        openFromMenuEntry();
        EXPECT_TRUE(box->isChecked());
        // The user's own entry keeps every other line as it was.
        if (!row.userEntry.isEmpty()) {
            // Compared byte for byte with what was written at the start: off and on again has to
            // take the added line out completely, without reordering or reformatting the rest.
            EXPECT_EQ(tolvane::test::readFile(userFile.toStdString()), row.userEntry);
        }
    }
    // The package's own entry turned off: a click cannot turn the start on, and the window says so.
    {
        tolvane::test::TempDir hidden;
        const std::string systemFile = hidden.file("xdg/autostart/app.tolvane.Tolvane.desktop");
        QDir().mkpath(QString::fromStdString(hidden.file("xdg/autostart")));
        // The package's entry is the one that carries Hidden=true here; the user's config folder
        // is named below but not created.
        tolvane::test::writeFile(systemFile, packageEntry + "Hidden=true\n");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(hidden.file("config")));
        qputenv("XDG_CONFIG_DIRS", QByteArray::fromStdString(hidden.file("xdg")));
        // Made inside this block, so records of the switching in the rows above are not counted.
        tolvane::test::LogRecordCapture log;
        openFromMenuEntry();
        EXPECT_TRUE(box->isEnabled());
        EXPECT_FALSE(box->isChecked());
        box->click();
        // The click would check the box, but the start is still off afterwards, so the box has to
        // go back to what the files say.
        EXPECT_FALSE(box->isChecked());
        EXPECT_EQ(window->findChild<QLabel *>(QStringLiteral("startAtLoginNote"))->text(),
                  QStringLiteral("Oturum açılınca başlatma açılamadı: ayrıntılar günlükte."));
        // The two counts belong together: no record may claim that the change was made, and
        // exactly one has to say that it had no effect.
        EXPECT_EQ(log.countContaining("Start at login turned"), 0) << log.dump();
        EXPECT_EQ(log.countContaining("Start at login is not on after the change"), 1) << log.dump();
    }
    // No entry at all: greyed out, and the window says why.
    tolvane::test::TempDir empty;
    // Neither folder exists, so no entry can be found in the user's place or the system's.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(empty.file("config")));
    qputenv("XDG_CONFIG_DIRS", QByteArray::fromStdString(empty.file("xdg")));
    openFromMenuEntry();
    // With no entry there is nothing to switch, unlike the case above, where the box stays enabled
    // and the click itself fails.
    EXPECT_FALSE(box->isEnabled());
    auto *note = window->findChild<QLabel *>(QStringLiteral("startAtLoginNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    // The note has to name the missing file, so that the user can tell what to look for.
    EXPECT_TRUE(note->text().contains(QStringLiteral("app.tolvane.Tolvane.desktop"))) << note->text().toStdString();
    pause(300);
    saveWindow("manager-window-start-at-login-unavailable", window);
    // The folders named here go with the test, and later tests in this process must not look for
    // their entries in them.
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CONFIG_DIRS");
}

} // namespace
