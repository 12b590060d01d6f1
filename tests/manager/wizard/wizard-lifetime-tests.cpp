// The wizard under the tray manager's events while one of its boxes runs its own event loop: a
// card removal, a card read that opens a new wizard and a second start's "desktop-mode" message
// never delete it under the box. The box is answered No/cancel, the wizard goes once the box's
// loop has returned, and the user gets the removal toast or the new wizard at once.

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "application-environment.h"
#include "bconfirmdialog.h"
#include "certificateinfomodal.h"
#include "manager-startup.h"
#include "toastmanager.h"
#include "toastnotification.h"
#include "tolvane-manager.h"
#include "wizard-test-support.h"

namespace {

using namespace tolvane::test;

// Set before the application is made: no GL for these windows (the display's GL driver keeps an
// allocation for the process's life in a library it unloads at exit, which the leak check cannot
// name, so it cannot be suppressed).
const bool withoutGl = [] { return qputenv("QT_XCB_GL_INTEGRATION", "none"); }();

const char *const ReaderName = "Tolvane TRV-320 Reader 00 01";
const char *const DesktopMode = R"({"cmd":"open-screen","screen":"desktop-mode"})";

enum class Box { RenewalConfirmation, DeletionQuestion, SaveDialog };
enum class Event { Removal, Insertion, DesktopMode };

const char *nameOf(Box box)
{
    switch (box) {
    case Box::RenewalConfirmation: return "renewal-confirmation";
    case Box::DeletionQuestion: return "deletion-question";
    case Box::SaveDialog: return "save-dialog";
    }
    return "";
}

const char *nameOf(Event event)
{
    switch (event) {
    case Event::Removal: return "removal";
    case Event::Insertion: return "insertion";
    case Event::DesktopMode: return "desktop-mode";
    }
    return "";
}

// Each wizard object, shown or not, once the deletions asked for have run.
QList<CertificateInfoModal *> wizardsAlive()
{
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QList<CertificateInfoModal *> wizards;
    for (QWidget *widget : QApplication::allWidgets()) {
        if (auto *wizard = qobject_cast<CertificateInfoModal *>(widget))
            wizards << wizard;
    }
    return wizards;
}

QStringList toastTitles()
{
    QStringList titles;
    for (ToastNotification *toast : ToastManager::instance()->openToasts()) {
        if (auto *title = toast->findChild<QLabel *>(QStringLiteral("toastTitle")))
            titles << title->text();
    }
    return titles;
}

void closeToasts()
{
    for (ToastNotification *toast : ToastManager::instance()->openToasts())
        toast->close();
    waitFor([] { return ToastManager::instance()->openToasts().isEmpty(); }, 3000);
}

class WizardLifetimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The manager lists and polls the readers: never those of the card rig.
        static TempDir noPcscd;
        qputenv("PCSCLITE_CSOCK_NAME", QByteArray::fromStdString(noPcscd.file("no-pcscd.comm")));
    }
    void SetUp() override
    {
        useFreshSettings(dir);
        certificate = makeWizardCertificate(dir, "holder", "AYŞE YILMAZ", "4242", 100);
        card = testCard(ReaderName);
        manager = std::make_unique<TolvaneManager>(qApp, nullptr);
    }
    void TearDown() override
    {
        closeToasts();
        manager.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The wizard the manager tracks, opened as a second start's "desktop-mode" opens it.
    CertificateInfoModal *openTrackedWizard()
    {
        handleCommandJson(*manager, QString::fromLatin1(DesktopMode));
        const QList<CertificateInfoModal *> wizards = wizardsAlive();
        return wizards.size() == 1 ? wizards.first() : nullptr;
    }

    void send(Event event)
    {
        switch (event) {
        case Event::Removal: {
            velk::kxsigner::pcsc::SmartCard removed;
            removed.readerName = ReaderName;
            removed.libraryName = "akisp11";
            manager->processSmartcardRemoval(removed);
            break;
        }
        case Event::Insertion:
            // A card without certificates: the wizard on its activation page replaces the old one.
            manager->handleCardInserted(card, {});
            break;
        case Event::DesktopMode:
            handleCommandJson(*manager, QString::fromLatin1(DesktopMode));
            break;
        }
    }

    TempDir dir;
    velk::x509::Certificate certificate;
    velk::kxsigner::pkcs11::PKCS11Card card;
    std::unique_ptr<TolvaneManager> manager;
};

struct Case {
    Box box;
    Event event;
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << nameOf(c.event) << " during the " << nameOf(c.box);
}

class WizardUnderABox : public WizardLifetimeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(WizardUnderABox, TheEventAnswersTheBoxAndTheWizardGoesAfterIt)
{
    const Case c = GetParam();
    const std::string name = std::string("lifetime-") + nameOf(c.box) + "-" + nameOf(c.event);
    QPointer<CertificateInfoModal> wizard = openTrackedWizard();
    ASSERT_FALSE(wizard.isNull());
    wizard->viewSmartCardAndCertificateInfo(card, certificate);
    QPushButton *opener = nullptr;
    switch (c.box) {
    case Box::RenewalConfirmation:
        opener = widget<QPushButton>(wizard, "btn_conn_RenewCertificate");
        break;
    case Box::DeletionQuestion:
        wizard->viewDeleteCertificate();
        widget<QLineEdit>(wizard, "itxt_deleteCert_PIN")->setText(QStringLiteral("2718"));
        opener = widget<QPushButton>(wizard, "btn_deleteCertificate_VerifyPIN");
        break;
    case Box::SaveDialog:
        opener = widget<QPushButton>(wizard, "btn_conn_SaveCertificate");
        break;
    }
    ASSERT_NE(opener, nullptr);
    ASSERT_TRUE(waitFor([&] { return opener->isVisible() && opener->isEnabled(); }));

    // Runs inside the box's loop: the event comes while the box is open.
    QPointer<QDialog> box;
    bool boxOfTheRightKind = false;
    bool eventSent = false;
    bool boxLeftOpen = false;
    QTimer during;
    QObject::connect(&during, &QTimer::timeout, [&] {
        auto *shown = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!eventSent) {
            if (!shown || shown == wizard.data() || !shown->isVisible())
                return;
            box = shown;
            switch (c.box) {
            case Box::RenewalConfirmation: boxOfTheRightKind = qobject_cast<BConfirmDialog *>(shown) != nullptr; break;
            case Box::DeletionQuestion: boxOfTheRightKind = qobject_cast<QMessageBox *>(shown) != nullptr; break;
            case Box::SaveDialog: boxOfTheRightKind = qobject_cast<QFileDialog *>(shown) != nullptr; break;
            }
            if (c.event == Event::Removal)
                saveWindow(std::string("lifetime-") + nameOf(c.box) + "-open", shown);
            eventSent = true;
            send(c.event);
            return;
        }
        // A box the event did not answer is closed here, so that the click returns.
        if (box && box->isVisible()) {
            boxLeftOpen = true;
            box->reject();
        }
    });
    during.start(50);
    opener->click();
    during.stop();

    ASSERT_TRUE(eventSent) << "the box never showed";
    EXPECT_TRUE(boxOfTheRightKind);
    EXPECT_FALSE(boxLeftOpen) << "the box was not answered when the wizard went";
    // The box's own action did not run: the renewal did not start, the deletion did not start.
    if (wizard) {
        EXPECT_FALSE(wizard->isRenewalMode());
        EXPECT_FALSE(wizard->isDeleting());
        EXPECT_FALSE(wizard->isVisible());
    }
    const QList<CertificateInfoModal *> alive = wizardsAlive();
    EXPECT_TRUE(wizard.isNull()) << "the wizard outlived its box";
    EXPECT_TRUE(box.isNull());

    switch (c.event) {
    case Event::Removal:
        EXPECT_TRUE(alive.isEmpty());
        EXPECT_EQ(toastTitles(), QStringList{QStringLiteral("e-İmza Kartı Çıkarıldı")});
        ASSERT_FALSE(ToastManager::instance()->openToasts().isEmpty());
        saveWindow(name, ToastManager::instance()->openToasts().first());
        break;
    case Event::Insertion:
    case Event::DesktopMode:
        ASSERT_EQ(alive.size(), 1);
        EXPECT_TRUE(alive.first()->isVisible());
        EXPECT_EQ(alive.first()->currentPage(), c.event == Event::Insertion ? CertificateInfoModal::PageNotPersonalized
                                                                            : CertificateInfoModal::PageWelcome);
        saveWindow(name, alive.first());
        // The new wizard is the tracked one: a removal takes it away.
        send(Event::Removal);
        EXPECT_TRUE(wizardsAlive().isEmpty());
        break;
    }
}

const Case Cases[] = {
    {Box::RenewalConfirmation, Event::Removal}, {Box::RenewalConfirmation, Event::Insertion},
    {Box::RenewalConfirmation, Event::DesktopMode}, {Box::DeletionQuestion, Event::Removal},
    {Box::DeletionQuestion, Event::Insertion}, {Box::DeletionQuestion, Event::DesktopMode},
    {Box::SaveDialog, Event::Removal}, {Box::SaveDialog, Event::Insertion},
    {Box::SaveDialog, Event::DesktopMode},
};

INSTANTIATE_TEST_SUITE_P(EachBoxAndEvent, WizardUnderABox, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name = std::string(nameOf(info.param.box)) + "_" + nameOf(info.param.event);
                             for (char &ch : name)
                                 ch = ch == '-' ? '_' : ch;
                             return name;
                         });

using WizardFromToast = WizardLifetimeTest;

TEST_F(WizardFromToast, TheToastActionReplacesTheTrackedWizard)
{
    const velk::x509::Certificate valid = makeWizardCertificate(dir, "valid", "MEHMET ÖZ", "4343", 100);
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        manager->handleCardInserted(card, {valid});
        ASSERT_FALSE(ToastManager::instance()->openToasts().isEmpty());
        auto *button = ToastManager::instance()->openToasts().first()->findChild<QPushButton *>(QStringLiteral("detailsButton"));
        ASSERT_NE(button, nullptr);
        button->click();
        const QList<CertificateInfoModal *> alive = wizardsAlive();
        ASSERT_EQ(alive.size(), 1) << "the wizard opened before is still alive";
        EXPECT_TRUE(alive.first()->isVisible());
        EXPECT_EQ(alive.first()->currentPage(), CertificateInfoModal::PageConnectedDevices);
        closeToasts();
    }
    // The one left is tracked: a removal closes it.
    send(Event::Removal);
    EXPECT_TRUE(wizardsAlive().isEmpty());
}

} // namespace
