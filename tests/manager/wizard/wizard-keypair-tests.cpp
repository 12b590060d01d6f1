// The renewal's PIN check on SoftHSM2, the key-pair page's choice of route by library and
// issuer, its report of the routes' portal failures, and the success page.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "log-record-capture.h"
#include "softhsm-fixture.h"
#include "token-slots.h"
#include "velk-smartcard.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

const QString kCkaId = QStringLiteral("/api/publicservices/GenerateCkaId");
const QString kForDunvale = QStringLiteral("/api/publicservices/createkeypairfordunvale");
const QString kForOthers = QStringLiteral("/api/publicservices/createkeypairforothers");

using WizardKeyPair = WizardWithPortal;

TEST_F(WizardKeyPair, PinCheckedOnTheTokenBeforeTheKeyPairPage)
{
    ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
    SoftHsmFixture hsm;
    // The arguments are the label, the SO PIN and the user PIN; only the last one opens the PIN
    // page.
    hsm.addToken("Yenileme", "12345678", "4321");
    velk::kxsigner::pkcs11::PKCS11Card card = testCard("Yenileme");
    card.terminal = "Test Reader";
    card.driverPath = QString::fromLatin1(SoftHsmFixture::modulePath());
    // The slot ID is not known beforehand, so it is looked up by label once the token exists.
    card.slotId = slotOfTokenLabel(card.driverPath, "Yenileme");
    wizard->viewSmartCardAndCertificateInfo(card, makeWizardCertificate(dir, "old", "Dunvale Nitelikli", "5005", 10));
    wizard->viewVerifyPIN();
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageVerifyPin);
    EXPECT_EQ(labelText(wizard.get(), "lbl_verifypin_smartcardName"), QStringLiteral("Test Reader"));
    EXPECT_EQ(labelText(wizard.get(), "lbl_verifyPIN_certificateIssuerCN"), QStringLiteral("Dunvale Nitelikli"));
    auto *entry = widget<QLineEdit>(wizard.get(), "itxt_verifypin_NewPin");
    auto *verify = widget<QPushButton>(wizard.get(), "btn_verifypin_VerifyPIN");

    // The entry is still empty. The wizard must refuse it without starting a check, so the state
    // is read at once with no wait.
    verify->click();
    EXPECT_FALSE(wizard->isVerifyingPin());
    EXPECT_EQ(labelText(wizard.get(), "lbl_verifypin_err_pin"), QStringLiteral("Lütfen PIN kodunu giriniz"));

    // The second value is the right PIN with a space before it. Its refusal shows that the text
    // reaches the token as typed, because a trimmed one would be accepted.
    for (const char *wrong : {"9999", " 4321"}) {
        entry->setText(QString::fromLatin1(wrong));
        verify->click();
        ASSERT_TRUE(waitUntil([&] { return !wizard->isVerifyingPin(); }, 30000));
        EXPECT_EQ(labelText(wizard.get(), "lbl_verifypin_err_pin"), QStringLiteral("Hatalı PIN Kodu")) << wrong;
        EXPECT_EQ(entry->text(), QString::fromLatin1(wrong));
        EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageVerifyPin);
        // The PIN is kept only after the token has accepted it, so a refused one must not be left
        // for later steps.
        EXPECT_TRUE(wizard->pin.isEmpty());
    }
    saveScreenshot(wizard.get(), "wizard-keypair-wrong-pin");

    // The token's serial number is read independently with pkcs11-tool, to be compared with what
    // the wizard sends to the portal.
    std::string listing;
    ASSERT_EQ(runCommand(std::string("pkcs11-tool --module ") + SoftHsmFixture::modulePath() + " --list-token-slots",
                         &listing),
              0);
    // Capturing starts after the refused attempts, so the count of 1 below belongs to the accepted
    // PIN alone.
    LogRecordCapture log;
    entry->setText(QStringLiteral("4321"));
    verify->click();
    ASSERT_TRUE(waitUntil([&] { return !wizard->isVerifyingPin(); }, 30000));
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageStoreKeyPairCert);
    EXPECT_EQ(wizard->pin, QStringLiteral("4321"));
    EXPECT_EQ(log.count("Smartcard is softhsm2, creating key pair on smartcard"), 1) << log.dump();
    // The request follows the page change, so its body can be read only after the wizard has
    // settled.
    ASSERT_TRUE(settled());
    const QJsonObject body = lastBody(portal, kCkaId);
    const std::string serial = body.value("smartCardSerialNumber").toString().toStdString();
    // An empty serial would be found in any listing that has the field, so this check gives the
    // next one its meaning.
    EXPECT_FALSE(serial.empty());
    EXPECT_NE(listing.find("serial num         : " + serial), std::string::npos) << listing;
    EXPECT_TRUE(body.value("smartCardDetails").toString().endsWith(QStringLiteral(" | Label: Yenileme")));
    saveScreenshot(wizard.get(), "wizard-keypair-busy");
}

TEST_F(WizardKeyPair, RouteChosenByTheExactLibraryNameAndTheIssuer)
{
    // The issuer is matched without regard to case, as "DUNVALE" shows, but the library name
    // exactly: "AKISP11" counts as another library and takes the CkaId route. On that route the
    // issuer plays no part.
    const struct {
        const char *library;
        const char *issuer;
        QString path;
    } cases[] = {
        {"akisp11", "DUNVALE Nitelikli", kForDunvale},
        {"akisp11", "Tolvane Test CA", kForDunvale},
        {"akisp11", "Baska Nitelikli", kForOthers},
        {"AKISP11", "Dunvale Nitelikli", kCkaId},
        {"softhsm2", "Dunvale Nitelikli", kCkaId},
    };
    int n = 0;
    for (const auto &c : cases) {
        velk::kxsigner::pkcs11::PKCS11Card card = testCard("Token");
        card.library = c.library;
        card.driverPath = QString::fromStdString(dir.file("none.so"));
        // n gives each certificate its own file name, c0 to c4, and after the increment it is also
        // the number of requests expected so far.
        wizard->viewSmartCardAndCertificateInfo(
            card, makeWizardCertificate(dir, "c" + std::to_string(n++), c.issuer, "6006", 10));
        // Paths repeat between cases, so the count is compared with the one before: the second
        // case takes kForDunvale from 1 to 2.
        const size_t before = requestsTo(portal, c.path);
        wizard->viewCreateKeyPairAndCertificate();
        ASSERT_TRUE(settled());
        EXPECT_EQ(requestsTo(portal, c.path), before + 1) << c.library << " " << c.issuer;
        EXPECT_EQ(portal.requests().size(), size_t(n)) << "one request per key pair";
    }
}

TEST_F(WizardKeyPair, RouteFailuresEndTheBusyPageWithTheirText)
{
    // CRM_Err403 has a text of its own that replaces the portal's "m"; another code is shown as
    // code and message, "E5 : yok". The second reply also has isSuccess as the string "true",
    // which must not pass for the boolean.
    const struct {
        PortalStandIn::Reply reply;
        QString text; // empty: the page stays busy
    } cases[] = {
        {{200, R"({"isSuccess":false,"ErrCode":"CRM_Err403","ErrMsg":"m"})", 0},
         QStringLiteral("Lütfen önce mobil uygulama üzerinden kimliğinizi doğrulayınız")},
        {{200, R"({"isSuccess":"true","ErrCode":"E5","ErrMsg":"yok"})", 0}, QStringLiteral("E5 : yok")},
        {{200, "", 0}, QString()},
    };
    velk::kxsigner::pkcs11::PKCS11Card card = testCard("Token");
    card.driverPath = QString::fromStdString(dir.file("none.so"));
    wizard->viewSmartCardAndCertificateInfo(card, makeWizardCertificate(dir, "c", "Baska", "6006", 10));
    for (const auto &c : cases) {
        portal.script(kCkaId, {c.reply});
        wizard->viewCreateKeyPairAndCertificate();
        ASSERT_TRUE(settled());
        EXPECT_EQ(labelText(wizard.get(), "lbl_keypair_errMsg"), c.text) << c.reply.body.constData();
        // The progress bar and the error text exclude each other: the empty reply leaves the bar
        // running and no text.
        EXPECT_EQ(widget<QProgressBar>(wizard.get(), "pb_createkeypair")->isVisible(), c.text.isEmpty());
        EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageStoreKeyPairCert);
    }
    // For an HTTP error only the presence of a text is checked, not its wording. It follows the
    // case that stayed busy, so it also shows that a new attempt can end that state.
    portal.script(kCkaId, {{503, "", 0}});
    wizard->viewCreateKeyPairAndCertificate();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(labelText(wizard.get(), "lbl_keypair_errMsg").isEmpty());
    EXPECT_FALSE(widget<QProgressBar>(wizard.get(), "pb_createkeypair")->isVisible());
    saveScreenshot(wizard.get(), "wizard-keypair-failure");
}

TEST_F(WizardKeyPair, SuccessPageShowsTheOldAndTheNewCertificate)
{
    const auto old = makeWizardCertificate(dir, "old", "Dunvale Eski", "1001", 5);
    const auto renewed = makeWizardCertificate(dir, "new", "Dunvale Yeni", "1002", 1000);
    wizard->viewSmartCardAndCertificateInfo(testCard("Token"), old);
    // The success page is opened directly with the new certificate's DER bytes; the old
    // certificate is the one given to the wizard in the line before.
    wizard->viewCertificateRenewalSuccessful(renewed.der);
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageStoreKeyPairCertSucc);
    EXPECT_EQ(labelText(wizard.get(), "lbl_keypairsucc_newCertificateIssuerCN"), QStringLiteral("Dunvale Yeni"));
    EXPECT_EQ(labelText(wizard.get(), "lbl_keypairsucc_oldCertificateIssuerCN"), QStringLiteral("Dunvale Eski"));
    // The fixture's certificates end at wizardCertificateEnd and begin 400 days before now.
    const QDateTime now = QDateTime::currentDateTime();
    // A label in another format gives an invalid QDateTime, for which secsTo returns 0. That is
    // far outside the tolerance of the values expected below, so a wrong format fails too.
    const auto shown = [&](const char *name) {
        return QDateTime::fromString(labelText(wizard.get(), name), QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    };
    EXPECT_NEAR(now.secsTo(shown("lbl_keypairsucc_newCertNotAfter")), now.secsTo(wizardCertificateEnd(1000)), 120);
    // 400 days are 34,560,000 seconds, negative because the start lies in the past. The 120
    // seconds allow for the time between making the certificate and taking now.
    EXPECT_NEAR(now.secsTo(shown("lbl_keypairsucc_newCertNotBefore")), -400 * 86400, 120);
    EXPECT_NEAR(now.secsTo(shown("lbl_keypairsucc_oldCertNotAfter")), now.secsTo(wizardCertificateEnd(5)), 120);
    saveScreenshot(wizard.get(), "wizard-keypair-success");
    widget<QPushButton>(wizard.get(), "btn_keypairsucc_listSmartcards")->click();
    // The listing started by the click must end before the test does, or it would still be running
    // while the fixture is taken down.
    EXPECT_TRUE(waitUntil([&] { return !wizard->isListing(); }, 30000));
}

} // namespace
