// The wizard dialog under the X display: its frame, pages, window events, animations and the
// carousel of a card handed over by the tray manager's certificate toast.

#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QtTest/QTest>

#include "bconfirmdialog.h"
#include "maker-contact.h"
#include "next-modal.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

// Drives real wizard dialogs with clicks, key and mouse events and direct calls, then checks what
// a user would see: the current page, label texts, visibility and enabled buttons. The fixture
// prepares the application and the settings before a test body builds its wizard. Cards come from
// testCard and certificates from makeWizardCertificate, whose last argument is the validity left
// in days, negative for one that has ended. Handing both to viewSmartCardAndCertificateInfo fills
// the carousel, from which the tests go on to other pages. Work that outlasts a call, such as a
// listing, is awaited with waitUntil.
class WizardDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt aborts when a widget is constructed without a QApplication, so this comes before any
        // wizard exists.
        ensureWidgetsApplication();
        useFreshSettings(dir);
    }

    // googletest builds a new fixture object for each test, so tests do not share this directory.
    // As a member it also outlives the wizard, which is a local of the test body.
    TempDir dir;
};

TEST_F(WizardDialog, OpensFramelessAndModalOnTheWelcomePage)
{
    CertificateInfoModal wizard(false, nullptr);
    EXPECT_TRUE(wizard.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(wizard.isModal());
    EXPECT_EQ(wizard.minimumSize(), QSize(820, 520));
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageWelcome);
    EXPECT_FALSE(widget<QTabWidget>(&wizard, "tabContainer")->tabBar()->isVisible());
    EXPECT_TRUE(wizard.connectToProd()); // no tray manager: production
    EXPECT_FALSE(wizard.startsCardListing());
    wizard.show();
    ASSERT_TRUE(waitUntil([&] { return wizard.isVisible(); }, PatientMs));
    // The expected size comes from the same static function the dialog offers, fed with the screen
    // it is on, so the check holds on displays of different sizes. The 820 by 520 passed here is
    // the minimum size asserted above; change them together.
    const QSize expected = CertificateInfoModal::dialogSizeFor(wizard.screen()->availableGeometry(), QSize(820, 520));
    EXPECT_EQ(wizard.size(), expected);
    saveScreenshot(&wizard, "welcome-page");

    // The "X", Escape and a close request hide it; shown again it is on the same page.
    QTest::keyClick(&wizard, Qt::Key_Escape);
    EXPECT_FALSE(wizard.isVisible());
    wizard.show();
    wizard.close();
    EXPECT_FALSE(wizard.isVisible());
    wizard.show();
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageWelcome);
    widget<QPushButton>(&wizard, "btn_welcome_nextPage")->click();
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageInfo);
    EXPECT_FALSE(widget<QLabel>(&wizard, "lblNoSmartcardReader")->isVisible());
    saveScreenshot(&wizard, "info-page");
    widget<QPushButton>(&wizard, "btn_exit")->click();
    EXPECT_FALSE(wizard.isVisible());

    // Dragged away, it comes back centred on the screen when shown again.
    wizard.show();
    ASSERT_TRUE(waitUntil([&] { return wizard.isVisible(); }, PatientMs));
    const QPoint centred = wizard.pos();
    const QRect available = wizard.screen()->availableGeometry();
    // QRect::center() works in integers and rounds, so an even and an odd width can put the two
    // centres one pixel apart.
    EXPECT_NEAR(wizard.frameGeometry().center().x(), available.center().x(), 1);
    QTest::mousePress(&wizard, Qt::LeftButton, Qt::NoModifier, QPoint(300, 20));
    // The local point stays at (300, 20) while the global one lies 50 left and 30 up, with the
    // left button held. If the window stands at (550, 280), the press was at (850, 300) and the
    // move arrives at (800, 270), so the window must end at (500, 250).
    QMouseEvent drag(QEvent::MouseMove, QPointF(300, 20), QPointF(wizard.mapToGlobal(QPoint(300, 20)) + QPoint(-50, -30)),
                     Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers before it returns, so the new position can be read at once without
    // waiting.
    QApplication::sendEvent(&wizard, &drag);
    EXPECT_EQ(wizard.pos(), centred + QPoint(-50, -30));
    wizard.hide();
    wizard.show();
    EXPECT_EQ(wizard.pos(), centred);
}

TEST_F(WizardDialog, TheSupportPhoneIsTheOneTheOtherWindowsShow)
{
    CertificateInfoModal wizard(false, nullptr);
    EXPECT_EQ(widget<QLabel>(&wizard, "label_91")->text(), QString::fromUtf8(tolvane::forms::SupportPhone));
}

TEST_F(WizardDialog, AnimationsAreOurOwnAtTheirPathsAndSizes)
{
    CertificateInfoModal wizard(false, nullptr); // registers the resources
    // Each size repeats the one in the file name, so a replacement animation must keep both in
    // step with this table.
    const struct {
        const char *path;
        QSize size;
    } animations[] = {
        {"://resources/dunvale-arkaplan-v2-972x660.gif", {972, 660}},
        {"://resources/dunvale-animation-480x480.gif", {480, 480}},
        {"://resources/token-240x240.gif", {240, 240}},
        {"://resources/rolling-white-v2-44x44.gif", {44, 44}},
        {"://resources/quellor-mini-esim-400x400.gif", {400, 400}},
        {"://resources/pin-yeni-400x400.gif", {400, 400}},
        {"://resources/sms-bildirim-400x400.gif", {400, 400}},
        {"://resources/qr-animasyon-400x400.gif", {400, 400}},
        {"://resources/mobil-animasyon-400x400.gif", {400, 400}},
        {"://resources/loading-indicator-purple-44x44.gif", {44, 44}},
    };
    for (const auto &a : animations) {
        QImageReader reader(QString::fromLatin1(a.path));
        // format() is empty when the resource cannot be opened or recognised, so a missing file
        // already fails here with its path printed.
        EXPECT_EQ(reader.format().toStdString(), "gif") << a.path;
        int frames = 0;
        for (QImage frame = reader.read(); !frame.isNull(); frame = reader.read(), ++frames)
            EXPECT_EQ(frame.size(), a.size) << a.path << " frame " << frames; // every frame decodes
        EXPECT_GT(frames, 1) << a.path;
        // read() returns a null image both at the end and on a decoding error, which ends the loop
        // either way. Comparing with the count the reader reports tells a complete animation from
        // one that broke off early.
        EXPECT_EQ(frames, reader.imageCount()) << a.path;
    }
    QMovie *welcome = widget<QLabel>(&wizard, "lbl_welcome_animation")->movie();
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->state(), QMovie::Running);
    // Revisits replace the page's animation rather than piling them up.
    for (int i = 0; i < 5; ++i)
        wizard.viewWelcomePage();
    // An object given to deleteLater() stays a child until its DeferredDelete event is handled,
    // and no event loop runs between the revisits and the count. A null receiver flushes these
    // events for all objects.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // findChildren searches the whole widget tree, so a movie left behind by any of the five
    // revisits would raise this number.
    EXPECT_EQ(wizard.findChildren<QMovie *>().size(), 2); // background and welcome
}

TEST_F(WizardDialog, ToastEntryShowsTheCardAndItsCertificate)
{
    auto card = testCard("Tolvane Token");
    auto own = makeWizardCertificate(dir, "own", "TOLVANE Nitelikli Test", "4711", 200);
    CertificateInfoModal wizard(false, nullptr);
    // Both values are planted so that finding them empty later proves the call cleared them, not
    // that they were never set.
    wizard.ckaId = "stale";
    wizard.tokenSerialNumber = "stale";
    wizard.show();
    wizard.viewSmartCardAndCertificateInfo(card, own);
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageConnectedDevices);
    EXPECT_TRUE(wizard.ckaId.isEmpty()); // per-card values never outlive the card
    EXPECT_TRUE(wizard.tokenSerialNumber.isEmpty());
    // With a single certificate there is nowhere to move to, which is why both the back and the
    // forward button are expected to be disabled below.
    EXPECT_EQ(labelText(&wizard, "lbl_cert_index_of_scc").toStdString(), "1 / 1");
    EXPECT_EQ(labelText(&wizard, "lbl_conn_smartcardName").toStdString(), "Tolvane Token");
    EXPECT_EQ(labelText(&wizard, "lbl_conn_certficateHolder").toStdString(), "TOLVANE Nitelikli Test");
    // The one name given to makeWizardCertificate comes back as holder and as issuer, so choosing
    // a name in these tests also chooses the issuer.
    EXPECT_EQ(labelText(&wizard, "lbl_conn_issuerCN").toStdString(), "TOLVANE Nitelikli Test");
    EXPECT_EQ(labelText(&wizard, "lbl_conn_certificateType").toStdString(), "(NES) Nitelikli Elektronik Sertifika");
    EXPECT_EQ(labelText(&wizard, "lbl_cert_is_valid_or_not").toStdString(), "Geçerlilik Süresinin Dolmasına");
    EXPECT_EQ(labelText(&wizard, "lbl_cert_days_remaining"),
              CertificateInfoModal::buildDaysRemainingString(wizardValidityEnd(own.notAfter)));
    // Istanbul is UTC+3 all year.
    EXPECT_EQ(labelText(&wizard, "lbl_conn_validity"),
              wizardValidityEnd(own.notAfter).addSecs(3 * 3600).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_conn_back")->isEnabled());
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_conn_forward")->isEnabled());
    EXPECT_TRUE(widget<QPushButton>(&wizard, "btn_conn_ChangePIN")->isVisible()); // own issuer, capitals
    EXPECT_TRUE(widget<QPushButton>(&wizard, "btn_conn_ResetPIN")->isVisible());
    EXPECT_TRUE(widget<QPushButton>(&wizard, "btn_conn_RenewCertificate")->isVisible());
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_conn_RemoveCertificate")->isEnabled());
    saveScreenshot(&wizard, "carousel-own-certificate");

    // Stubs of the flows completed elsewhere switch to their page.
    widget<QPushButton>(&wizard, "btn_conn_ChangePIN")->click();
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageChangePin);
}

// The user PIN and the one-time codes belong to the card they were typed for.
TEST_F(WizardDialog, PinAndCodesDoNotOutliveTheCard)
{
    auto card = testCard("Tolvane Token");
    auto own = makeWizardCertificate(dir, "own", "TOLVANE Nitelikli Test", "4711", 200);
    // The two ways by which the wizard turns away from its current card. Each entry receives the
    // wizard as an argument, so the table can be built before the wizard exists.
    const struct {
        const char *entry;
        std::function<void(CertificateInfoModal &)> enter;
    } entries[] = {
        {"another card from a toast", [&](CertificateInfoModal &w) { w.viewSmartCardAndCertificateInfo(card, own); }},
        {"a new listing", [](CertificateInfoModal &w) { w.listSmartcardsAndCertificates(); }},
    };
    CertificateInfoModal wizard(false, nullptr);
    wizard.show();
    // A card is shown before the loop, so the first entry replaces one. It is the same card and
    // certificate again, and even then the secrets must go.
    wizard.viewSmartCardAndCertificateInfo(card, own);
    for (const auto &e : entries) {
        wizard.pin = QStringLiteral("4321");
        wizard.activationOtpCode = QStringLiteral("482913");
        wizard.pinResetOtpCode = QStringLiteral("333444");
        e.enter(wizard);
        // Checked without waiting, so the clearing has to happen inside the call itself and not
        // when the listing ends.
        EXPECT_TRUE(wizard.pin.isEmpty()) << e.entry;
        EXPECT_TRUE(wizard.activationOtpCode.isEmpty()) << e.entry;
        EXPECT_TRUE(wizard.pinResetOtpCode.isEmpty()) << e.entry;
    }
    // The listing goes on after its call returned. Waiting for its end keeps it from still running
    // when the wizard is destroyed at the end of the test.
    ASSERT_TRUE(waitUntil([&] { return !wizard.isListing(); }, 60000));
}

TEST_F(WizardDialog, PublicSectorAndExpiredCertificates)
{
    auto card = testCard("AKIS");
    auto expired = makeWizardCertificate(dir, "kamu", "KAMU SM Nitelikli", "99", -1 /* ended */);
    CertificateInfoModal wizard(false, nullptr);
    wizard.show();
    wizard.viewSmartCardAndCertificateInfo(card, expired);
    EXPECT_EQ(labelText(&wizard, "lbl_cert_is_valid_or_not").toStdString(), "Sertifikanızın Süresi Dolmuş");
    EXPECT_EQ(labelText(&wizard, "lbl_cert_days_remaining").toStdString(), "Yeni Sertifika Edin");
    // The valid certificate of the toast test has this button and the PIN one visible; with this
    // issuer and an ended validity both are hidden.
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_conn_RenewCertificate")->isVisible());
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_conn_ChangePIN")->isVisible());
    saveScreenshot(&wizard, "carousel-expired-kamu");
}

TEST_F(WizardDialog, RenewConfirmationLeadsToThePricesOnlyWhenConfirmed)
{
    auto card = testCard("Token");
    auto other = makeWizardCertificate(dir, "other", "Baska Nitelikli", "12", 100);
    CertificateInfoModal wizard(false, nullptr);
    // Confirming opens the prices page, and a wizard without a tray manager is set to production.
    // Both addresses point to this machine, so the test sends nothing to a real portal.
    wizard.setPortalConfiguration({QStringLiteral("127.0.0.1:9"), QStringLiteral("127.0.0.1:9"), QString(), 1000});
    wizard.show();
    wizard.viewSmartCardAndCertificateInfo(card, other);

    auto press = [&](const char *objectName) {
        // The answer must be registered before the click, because the click returns only once the
        // confirmation has been closed. The returned object is kept until then.
        const auto answer = onNextModal<BConfirmDialog>([objectName](BConfirmDialog *dialog) {
            if (auto *button = widget<QPushButton>(dialog, objectName))
                button->click();
        });
        widget<QPushButton>(&wizard, "btn_conn_RenewCertificate")->click();
    };
    // Declining comes first, since it must leave page and mode untouched and the second press
    // starts from that same state.
    press("secondaryButton"); // "Vazgeç"
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageConnectedDevices);
    EXPECT_FALSE(wizard.isRenewalMode());
    press("primaryButton"); // "Yenilemeyi Başlat"
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageCertificatePrices);
    EXPECT_TRUE(wizard.isRenewalMode());
}

// Opens each page that takes a PIN or a code, types into its fields, leaves for the info page and
// expects them empty. A plain TEST has no fixture, so the body does the same set-up itself.
TEST(WizardSecrets, PinAndCodeFieldsAreEmptiedWhenTheirPageIsLeft)
{
    ensureWidgetsApplication();
    // Declared before the wizard and so destroyed after it.
    TempDir dir;
    useFreshSettings(dir);
    CertificateInfoModal wizard(false, nullptr);
    wizard.show();
    wizard.viewSmartCardAndCertificateInfo(testCard("Token"), makeWizardCertificate(dir, "holder", "Sahip", "77", 100));
    struct Case {
        std::function<void()> show;
        std::vector<const char *> fields;
    };
    const std::vector<const char *> activationCells = {"itxt_otp_cell_1", "itxt_otp_cell_2", "itxt_otp_cell_3",
                                                       "itxt_otp_cell_4", "itxt_otp_cell_5", "itxt_otp_cell_6"};
    const std::vector<const char *> resetCells = {"itxt_resetotp_cell_1", "itxt_resetotp_cell_2",
                                                  "itxt_resetotp_cell_3", "itxt_resetotp_cell_4",
                                                  "itxt_resetotp_cell_5", "itxt_resetotp_cell_6"};
    const Case cases[] = {
        {[&] { wizard.viewChangePIN(); }, {"itxtCurrentPin", "itxtNewPin1", "itxtNewPin2"}},
        {[&] { wizard.viewResetPINSetPIN(); }, {"itxt_reset_NewPin1", "itxt_reset_NewPin2"}},
        {[&] { wizard.viewSetPIN(); }, {"itxt_setpin_NewPin1", "itxt_setpin_NewPin2"}},
        {[&] { wizard.viewDeleteCertificate(); }, {"itxt_deleteCert_PIN"}},
        {[&] { wizard.viewVerifyPIN(); }, {"itxt_verifypin_NewPin"}},
        {[&] { wizard.viewVerifyCellphoneOTP(); }, activationCells},
        {[&] { wizard.viewResetPINSendOTP(); }, resetCells},
    };
    for (const Case &k : cases) {
        k.show();
        const int page = wizard.currentPage();
        for (const char *name : k.fields)
            widget<QLineEdit>(&wizard, name)->setText(QStringLiteral("7"));
        wizard.viewInfoPage();
        // Without a real change of page the checks below would say nothing about leaving one, so
        // the test stops here if the page stayed the same.
        ASSERT_NE(wizard.currentPage(), page);
        for (const char *name : k.fields)
            EXPECT_TRUE(widget<QLineEdit>(&wizard, name)->text().isEmpty()) << name;
    }
}

} // namespace
