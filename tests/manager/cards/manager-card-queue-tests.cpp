// The tray manager's card queue on the X display with the rig: the cards present at start read
// one after the other before the monitor starts, the certificates recorded as used, and what an
// inserted card brings up (the certificate wizard or a toast) by the end of its first
// certificate and its issuer; a removal closes the wizard and says so in a toast.

#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QWindow>


#include "application-environment.h"
#include "certificateinfomodal.h"
#include "manager-cards-test-support.h"
#include "polling-test-support.h"
#include "toastmanager.h"
#include "tolvane-manager.h"

using namespace tolvane::test;
using velk::kxsigner::pcsc::SmartCard;

namespace {

// The limit in milliseconds for steps that wait on card reads or on the monitor.
constexpr int Long = 60000;

// The condition is never true, so the full time passes with the event loop running. A plain sleep
// would hold up the manager's timers and queued results, which live in this same thread.
void idle(int ms)
{
    waitFor([] { return false; }, ms);
}

// Qt also lists top-level widgets that are hidden, so a wizard that was closed but not yet deleted
// must not be counted.
QList<CertificateInfoModal *> visibleWizards()
{
    QList<CertificateInfoModal *> wizards;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *wizard = qobject_cast<CertificateInfoModal *>(widget); wizard && wizard->isVisible())
            wizards.append(wizard);
    }
    return wizards;
}

// Finds the label by its object name. A missing label gives an empty text, so the comparison in
// the test fails instead of a null pointer being followed.
QString text(const ToastNotification *toast, const char *name)
{
    const auto *label = toast->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

// Collects the labels at any depth inside the details container; a toast without that container
// gives an empty list.
QStringList details(const ToastNotification *toast)
{
    QStringList lines;
    if (auto *container = toast->findChild<QWidget *>(QStringLiteral("toastDetailsContainer"))) {
        for (const QLabel *label : container->findChildren<QLabel *>())
            lines.append(label->text());
    }
    return lines;
}

// Every toast shown while it lives. A toast closes itself after five seconds, which a loaded
// machine can spend before the test reaches its button: each one is held open (its close timer,
// started right after the show, stopped) until the test closes it.
class ToastWatcher : public QObject {
public:
    // The texts are copied when the toast is shown, so they can be checked after it has gone. The
    // pointer turns null when the toast is deleted and has to be tested before use.
    struct Seen {
        QString title;
        QString message;
        QStringList details;
        QPointer<ToastNotification> toast;
    };
    // A filter on the application sees toasts the manager creates by itself, without the test
    // holding a pointer to them. The watcher has to exist before the first toast that is to be
    // counted.
    ToastWatcher() { qApp->installEventFilter(this); }
    ~ToastWatcher() override { qApp->removeEventFilter(this); }
    QList<Seen> seen;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *toast = qobject_cast<ToastNotification *>(object)) {
                // This runs while the Show event is being delivered, so it records what the labels
                // say at that moment; later changes to the toast are not picked up.
                seen.append({text(toast, "toastTitle"), text(toast, "toastMessage"), details(toast), toast});
                // The filter is called before the toast handles its own Show event, when the close
                // timer is not yet running. The queued call comes on a later turn of the event
                // loop, and Qt drops it if the toast has been deleted by then.
                QMetaObject::invokeMethod(toast, [toast] {
                    if (auto *closeTimer = toast->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly))
                        closeTimer->stop();
                }, Qt::QueuedConnection);
            }
        }
        return false;
    }
};

// Screenshots of the whole screen, taken once every shown window is on it: exposed, drawn since
// it was shown, and done with its entry animation.
class Screenshots : public QObject {
public:
    Screenshots() { qApp->installEventFilter(this); }
    ~Screenshots() override { qApp->removeEventFilter(this); }

    void save(const std::string &name)
    {
        // The set of windows is fixed here; one that opens during the wait is not waited for. The
        // guarded pointers are needed because a window can be deleted while the event loop runs.
        QList<QPointer<QWidget>> shown;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible())
                shown.append(widget);
        }
        const bool drawn = waitFor([&] {
            for (const QPointer<QWidget> &window : shown) {
                // A window that has closed meanwhile is passed over; it would not be painted
                // again, and waiting for it would use up the whole time limit.
                if (!window || !window->isVisible())
                    continue;
                if (!window->windowHandle() || !window->windowHandle()->isExposed() || !painted.contains(window.data()))
                    return false;
                // Finds only animations that are children of the window, at any depth.
                for (const QAbstractAnimation *animation : window->findChildren<QAbstractAnimation *>()) {
                    if (animation->state() == QAbstractAnimation::Running)
                        return false;
                }
            }
            return true;
        }, tolvane::test::PatientMs);
        // Not fatal, so the picture is still saved and shows what the screen looked like when the
        // wait gave up.
        EXPECT_TRUE(drawn) << name << ": a window was not drawn";
        const QString folder = QStringLiteral(TOLVANE_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        QGuiApplication::primaryScreen()->grabWindow(0).save(folder + "/" + QString::fromStdString(name) + ".png");
    }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        // The widget check makes the cast valid. Only windows are tracked; the paint events of
        // their child widgets are ignored.
        if (object->isWidgetType() && static_cast<QWidget *>(object)->isWindow()) {
            // Showing a window clears its mark, so one that was hidden and shown again has to be
            // painted anew before it counts as drawn.
            if (event->type() == QEvent::Show)
                painted.remove(object);
            else if (event->type() == QEvent::Paint)
                painted.insert(object);
        }
        return false;
    }

private:
    // The pointers serve only as keys and are not followed, so an entry may outlive its window. A
    // new window at the same address loses the old mark when it is shown.
    QSet<QObject *> painted;
};

// Waits up to three seconds for the toast manager's list to become empty. The outcome is not
// checked, so a toast that lingers does not by itself fail the test.
void closeToasts()
{
    for (ToastNotification *toast : ToastManager::instance()->openToasts())
        toast->close();
    waitFor([] { return ToastManager::instance()->openToasts().isEmpty(); }, 3000);
}

class ManagerCardQueue : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QApplication keeps references to argc and argv for its whole life, hence the static
        // storage. The application is shared by the tests of this process and is not deleted here.
        static int argc = 1;
        static char name[] = "tolvane-manager-card-queue-tests";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QApplication(argc, argv);
        configureShippedSmartCards();
    }
    void SetUp() override
    {
        ASSERT_TRUE(CardSimulator::isRunning()) << "the rig is not running (tests/rig/services.sh start)";
        CardSimulator::resetAll();
        // Must come before startManager(), so that the manager's records go into this test's own
        // temporary folder. Each test begins with a new folder and so without earlier records.
        settingsFile = useSettingsIn(folder);
    }
    void TearDown() override
    {
        // Toasts keep their anchor, the manager, until they close.
        closeToasts();
        // The manager goes before the cards are reset; otherwise it could still see them leave and
        // show removal toasts.
        manager.reset();
        CardSimulator::resetAll();
    }

    // The manager once its start-up queue is read and its monitor runs.
    void startManager()
    {
        // The start-up cards must already be inserted when this is called if a test wants them
        // read from the queue and not reported by the monitor.
        manager = std::make_unique<TolvaneManager>(qApp, nullptr);
        EXPECT_TRUE(waitFor([&] { return !log.containing("[smartcard] Bootstrap completed. Monitor activated. ok= true").isEmpty(); }, Long))
            << log.messages().join("\n").toStdString();
    }
    // Removes the card and waits until the manager has shown the removal.
    void removeAndWait(int reader)
    {
        // The log keeps the lines of earlier removals, so the test waits for the count to grow,
        // not merely for a line to be there. The count is taken before the card goes, or a quick
        // report could be missed.
        const int before = log.containing("[SmartcardRemoval] Card removed:").size();
        CardSimulator::remove(reader);
        ASSERT_TRUE(waitFor([&] { return log.containing("[SmartcardRemoval] Card removed:").size() > before; }, Long));
        idle(300);
    }
    // Inserts the card and waits until the manager has judged it.
    void insertAndJudge(int reader, const QJsonObject &card)
    {
        // Counted before the insertion for the same reason as in removeAndWait(). A failed ASSERT_
        // here leaves only this helper; the calling test carries on with its own checks.
        const int before = log.containing("[card] inserted").size();
        CardSimulator::insert(reader, card);
        ASSERT_TRUE(waitFor([&] { return log.containing("[card] inserted").size() > before; }, Long))
            << log.messages().join("\n").toStdString();
        idle(300);
    }

    // Members are destroyed in reverse order: should the manager still exist at that point, it
    // goes first, while the log and the folder it uses are still there.
    TempDir folder;
    std::string settingsFile;
    MessageRecorder log;
    Screenshots screenshots;
    std::unique_ptr<TolvaneManager> manager;
};

TEST_F(ManagerCardQueue, CardsPresentAtStartAreReadOneAtATimeBeforeTheMonitorStarts)
{
    const TestCertificate first = makeTestCertificate(folder, "first", "AYŞE YILMAZ", "TOLVANE NİTELİKLİ CA", "+8640000", 21);
    const TestCertificate second = makeTestCertificate(folder, "second", "İSMAİL ŞAHİN", "TOLVANE NİTELİKLİ CA", "+8640000", 22);
    CardSimulator::insert(PinPadReader, akisCardWith({first}));
    CardSimulator::insert(LastReader, akisCardWith({second}));

    // Created before the manager, because the start-up queue already brings up toasts.
    ToastWatcher toasts;
    startManager();
    QStringList order;
    // Only these three kinds of line are kept, in the order they were logged. A second
    // "[card-read] start" before the first "[card] inserted" would mean that two reads overlapped.
    for (const QString &message : log.messages()) {
        for (const char *step : {"[card-read] start", "[card] inserted", "[smartcard] Bootstrap completed"}) {
            if (message.startsWith(QLatin1String(step)))
                order.append(QString::fromLatin1(step));
        }
    }
    EXPECT_EQ(order, (QStringList{"[card-read] start", "[card] inserted", "[card-read] start", "[card] inserted",
                                  "[smartcard] Bootstrap completed"}));
    EXPECT_FALSE(log.containing("[bootstrap] listSmartCards count = 2").isEmpty()) << log.messages().join("\n").toStdString();

    // Both certificates end in 100 days: a toast each, no wizard.
    ASSERT_TRUE(waitFor([&] { return toasts.seen.size() == 2; }));
    EXPECT_TRUE(visibleWizards().isEmpty());
    screenshots.save("card-queue-two-toasts");
    QStringList descriptions;
    // The names are shown in Turkish capitalisation: "AYŞE YILMAZ" becomes "Ayşe Yılmaz", with a
    // dotless ı for I, and "İSMAİL ŞAHİN" becomes "İsmail Şahin".
    for (const ToastWatcher::Seen &toast : toasts.seen) {
        EXPECT_EQ(toast.title, "Tolvane");
        descriptions.append(toast.message);
        EXPECT_TRUE(toast.details.contains("Tolvane Nitelikli Ca")) << toast.details.join("|").toStdString();
        EXPECT_EQ(toast.details.filter(QRegularExpression("^20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9:]{8} GMT$")).size(), 1)
            << toast.details.join("|").toStdString();
    }
    // Sorted, because the test does not prescribe which of the two readers is read first; the
    // device names below are sorted for the same reason.
    descriptions.sort();
    EXPECT_EQ(descriptions, (QStringList{"Ayşe Yılmaz e-imza sertifikası takıldı", "İsmail Şahin e-imza sertifikası takıldı"}));

    // Both recorded as used on their readers (read back with python3-cryptography).
    const QJsonObject records = decryptedRecords(settingsFile, computerFingerprint());
    ASSERT_EQ(records.size(), 2);
    QStringList devices;
    for (const QJsonValue &value : records)
        devices.append(value.toObject()["deviceID"].toString());
    devices.sort();
    EXPECT_EQ(devices, (QStringList{rigReaderName(PinPadReader), rigReaderName(LastReader)}));

    // "Sertifika İşlemleri" opens the wizard; removing a card closes it and says so.
    const ToastWatcher::Seen &latest = toasts.seen.last();
    // latest refers to an entry inside toasts.seen, which may move its entries when another toast
    // is added. It must not be used after the removal below.
    ASSERT_FALSE(latest.toast.isNull()) << "the toast closed before the button could be pressed";
    auto *button = latest.toast->findChild<QPushButton *>(QStringLiteral("detailsButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->text().startsWith("Sertifika İşlemleri")) << button->text().toStdString();
    button->click();
    ASSERT_TRUE(waitFor([] { return visibleWizards().size() == 1; }));
    EXPECT_EQ(visibleWizards().first()->currentPage(), CertificateInfoModal::PageConnectedDevices)
        << "the card and certificate details";
    screenshots.save("card-queue-wizard-from-toast");
    // The two insertion toasts are closed first, so the removal toast is the only one in the next
    // picture. They stay in toasts.seen, which is why three are expected there.
    closeToasts();
    removeAndWait(LastReader);
    ASSERT_TRUE(waitFor([&] { return visibleWizards().isEmpty() && toasts.seen.size() == 3; }));
    screenshots.save("card-queue-removal-toast");
    EXPECT_EQ(toasts.seen.last().title, "e-İmza Kartı Çıkarıldı");
    EXPECT_EQ(toasts.seen.last().message, rigReaderName(LastReader) + " e-imza kartı çıkarıldı");
    EXPECT_FALSE(log.containing("[SmartcardRemoval] certificateInfoForm closed.").isEmpty());
}

TEST_F(ManagerCardQueue, TheFirstCertificateDecidesBetweenTheWizardAndTheToast)
{
    ToastWatcher toasts;
    startManager();
    // The ends are in seconds: 864000 is 10 days and 3456000 is 40. An end that is past or near
    // brings the wizard, a later one only a toast, and a public sector certificate in the first
    // two ranges neither.
    const struct {
        const char *name;
        const char *issuer;
        const char *notAfter; // seconds from now
        bool wizard;
        bool toast;
        int page; // the wizard's page, -1 when none is asked for
    } cases[] = {
        {"expired yesterday", "TOLVANE NİTELİKLİ CA", "-86400", true, false, CertificateInfoModal::PageCertificateExpired},
        {"ends in ten days", "BAŞKA NİTELİKLİ CA", "+864000", true, false,
         CertificateInfoModal::PageCertificateAlmostExpired},
        // The maker's own certificate asks the portal for its sales channel first.
        {"ends in ten days, own issuer", "TOLVANE NİTELİKLİ CA", "+864000", true, false, -1},
        {"public sector, expired", "KAMU SM TEST CA", "-86400", false, false, -1},
        {"public sector, ends in ten days", "Kamu Sertifikasyon Merkezi", "+864000", false, false, -1},
        {"ends in forty days", "TOLVANE NİTELİKLİ CA", "+3456000", false, true, -1},
    };
    // Each case has its own serial number, so the search through the records cannot match a
    // certificate from an earlier case.
    int serial = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificate certificate =
            makeTestCertificate(folder, "case" + std::to_string(serial), "MEHMET ÖZ", c.issuer, c.notAfter, serial);
        ++serial;
        // Cleared right before the insertion, so the count below covers this card only and not the
        // removal toast of the previous round.
        toasts.seen.clear();
        insertAndJudge(LastReader, akisCardWith({certificate}));
        EXPECT_EQ(visibleWizards().size(), c.wizard ? 1 : 0);
        if (c.page >= 0 && !visibleWizards().isEmpty()) {
            EXPECT_EQ(visibleWizards().first()->currentPage(), c.page);
        }
        EXPECT_EQ(toasts.seen.size(), c.toast ? 1 : 0);
        screenshots.save(std::string("card-queue-") + c.name);
        // Recorded as used whatever was shown.
        bool recorded = false;
        // The serial number is recorded as hexadecimal text: 40 is stored as 28 and read back in
        // base 16. One is subtracted because serial has already moved on to the next case.
        for (const QJsonValue &value : decryptedRecords(settingsFile, computerFingerprint()))
            recorded = recorded || value.toObject()["serialNumber"].toString().toInt(nullptr, 16) == serial - 1;
        EXPECT_TRUE(recorded);

        // The wizard has to be gone before the next round, or the count of visible wizards would
        // include the old one. The removal shows a toast of its own, which is closed here too.
        removeAndWait(LastReader);
        EXPECT_TRUE(visibleWizards().isEmpty());
        closeToasts();
    }

    // A card without certificates: the wizard (activation) and a toast naming the reader.
    toasts.seen.clear();
    // Unlike the cases in the table, a card without certificates brings up both the wizard and a
    // toast.
    insertAndJudge(LastReader, akisCardWith({}));
    EXPECT_EQ(visibleWizards().size(), 1);
    ASSERT_EQ(toasts.seen.size(), 1);
    EXPECT_EQ(toasts.seen.first().title, "Tolvane");
    EXPECT_EQ(toasts.seen.first().message, "Aktive edilmemiş kart takıldı: " + rigReaderName(LastReader));
    screenshots.save("card-queue-no-certificate");
}

TEST_F(ManagerCardQueue, QueueKeysAndOneEntryPerKey)
{
    const TestCertificate first = makeTestCertificate(folder, "first", "AYŞE YILMAZ", "TOLVANE NİTELİKLİ CA", "+8640000", 31);
    const TestCertificate second = makeTestCertificate(folder, "second", "İSMAİL ŞAHİN", "TOLVANE NİTELİKLİ CA", "+8640000", 32);
    CardSimulator::insert(PinPadReader, akisCardWith({first}));
    CardSimulator::insert(LastReader, akisCardWith({second}));
    startManager();

    // The second card reported twice while the first one is read: one entry, one read.
    std::vector<SmartCard> listed;
    // Real records from the listing are used, so they carry the ATR and slot of the inserted
    // cards. The two pointers set below point into this vector, which must not change while they
    // are in use.
    velk::kxsigner::pcsc::listSmartCards(&listed);
    const SmartCard *reading = nullptr;
    const SmartCard *waiting = nullptr;
    for (const SmartCard &card : listed) {
        if (QString::fromStdString(card.readerName) == rigReaderName(PinPadReader))
            reading = &card;
        if (QString::fromStdString(card.readerName) == rigReaderName(LastReader))
            waiting = &card;
    }
    ASSERT_TRUE(reading && waiting);
    const QString waitingReads = "[card-read] start label= \"" + rigReaderName(LastReader) + "\"";
    // Both cards were already read at start-up, so only the growth of these counts says anything
    // about the calls below.
    const int readsBefore = log.countContaining("[card-read] start");
    const int waitingReadsBefore = log.countContaining(waitingReads);
    const int judgedBefore = log.countContaining("[card] inserted");
    // The three calls follow each other without a turn of the event loop. The first card occupies
    // the reader queue, the second waits, and its repetition has the same key and must not add
    // another entry.
    manager->processSmartcardInsertion(*reading);
    manager->processSmartcardInsertion(*waiting);
    manager->processSmartcardInsertion(*waiting);
    ASSERT_TRUE(waitFor([&] { return log.countContaining("[card] inserted") == judgedBefore + 2; }, Long))
        << log.messages().join("\n").toStdString();
    // The wait above ends as soon as two cards are judged; a wrongly queued third read would only
    // start after that, so it is given two seconds to appear.
    idle(2000);
    EXPECT_EQ(log.countContaining("[card-read] start"), readsBefore + 2) << log.messages().join("\n").toStdString();
    EXPECT_EQ(log.countContaining(waitingReads), waitingReadsBefore + 1);

    // One record is filled in step by step to show how the key is chosen. The library and slot are
    // the least it holds, and a known ATR is added between them; the library name is trimmed.
    SmartCard card;
    card.libraryName = " akisp11 ";
    card.slotId = 5;
    EXPECT_EQ(manager->smartCardKey(card), "DRV:akisp11|S:5");
    card.atrHex = AkisAtr;
    EXPECT_EQ(manager->smartCardKey(card), QString("DRV:akisp11|ATR:%1|S:5").arg(AkisAtr));
    // A device id takes the place of both the library and the ATR, although both are still set.
    // The slot remains part of the key.
    card.deviceId = " token-7 ";
    EXPECT_EQ(manager->smartCardKey(card), "D:token-7|S:5");
}

} // namespace
