// The renewal identity check against the portal stand-in: the token's description as
// pkcs11-tool reads it, the refusal texts, and the customer-application page whose nonce
// opens the portal's form in the browser a second later.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QUrlQuery>

#include "softhsm-fixture.h"
#include "token-slots.h"
#include "velk-smartcard.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

const QString kCheck = QStringLiteral("/api/publicservices/CheckIdentityProofV2");
const QString kNonce = QStringLiteral("/api/publicservices/GetNonce");
const QString kPricesOthers = QStringLiteral("/api/publicservices/GetRenewalPriceForOthers");

// Stands in for the system browser. QDesktopServices calls the handler by its name, so open has to
// be a slot known to moc, which is why the .moc file is included at the end.
class Browser : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl &url)
    {
        urls << url;
        elapsedMs << clock.elapsed();
    }

public:
    QList<QUrl> urls;
    // Filled together with urls, so an index means the same opening in both lists. The values mean
    // something only after the test has started the clock.
    QList<qint64> elapsedMs;
    QElapsedTimer clock;
};

// The value pkcs11-tool lists for the slot's token, e.g. "serial num".
std::string tokenField(const std::string &listing, const std::string &name)
{
    // The two blanks tie the name to the indentation of a listing line. From "  serial num
    // : 1a2b" the value begins at the first non-blank after the colon and ends before the newline,
    // giving "1a2b". The first slot that lists the name decides, and a name that is not listed
    // gives an empty string.
    const size_t at = listing.find("  " + name);
    if (at == std::string::npos)
        return {};
    const size_t colon = listing.find(':', at);
    const size_t start = listing.find_first_not_of(' ', colon + 1);
    return listing.substr(start, listing.find('\n', start) - start);
}

class WizardRenewal : public WizardWithPortal {
protected:
    void SetUp() override
    {
        WizardWithPortal::SetUp();
        // Links with https now go to the test's object. Qt does not own it, so TearDown has to
        // unset the handler while the fixture, and browser with it, still exists.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    }
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    // The prices page of a certificate on the card, its own price request answered.
    void showPrices(const velk::kxsigner::pkcs11::PKCS11Card &card)
    {
        // Scripted before the page is opened, because showing the prices sends this request
        // itself.
        portal.script(kPricesOthers, {{200, R"({"isSuccess":true,"Data":[]})", 0}});
        certificate = makeWizardCertificate(dir, "renewed", "Baska Nitelikli", "7007", 100);
        wizard->viewSmartCardAndCertificateInfo(card, certificate);
        wizard->viewCertificatePrices();
        ASSERT_TRUE(settled());
        // Leaves no box behind, so that a text read later by shownText belongs to the renewal
        // check.
        dismissBoxes();
    }

    // Presses the renew button of the prices page with one scripted reply to the check. The ASSERT
    // in here ends only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    void renew(const char *checkReply)
    {
        portal.script(kCheck, {{200, checkReply, 0}});
        widget<QPushButton>(wizard.get(), "btn_certprice_renewCert")->click();
        ASSERT_TRUE(settled());
    }

    Browser browser;
    velk::x509::Certificate certificate;
};

// The expected values are read from the token by pkcs11-tool through the same module, because
// SoftHSM2 gives each new token a serial number of its own that no constant could match.
TEST_F(WizardRenewal, CheckDescribesTheTokenAsItReportsItselfAndGoesOnToThePin)
{
    ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
    SoftHsmFixture hsm;
    hsm.addToken("Renewal Kart", "12345678", "4321");
    velk::kxsigner::pkcs11::PKCS11Card card = testCard("Renewal Kart");
    card.driverPath = QString::fromLatin1(SoftHsmFixture::modulePath());
    card.slotId = slotOfTokenLabel(card.driverPath, "Renewal Kart");
    std::string listing;
    ASSERT_EQ(runCommand(std::string("pkcs11-tool --module ") + SoftHsmFixture::modulePath() + " --list-token-slots",
                         &listing),
              0);
    const std::string serial = tokenField(listing, "serial num");
    // tokenField answers an unlisted name with an empty string; without this check an empty serial
    // could match an empty value in the request.
    ASSERT_FALSE(serial.empty()) << listing;

    showPrices(card);
    ASSERT_NO_FATAL_FAILURE(renew(R"({"isSuccess":true})"));
    const QJsonObject body = lastBody(portal, kCheck);
    EXPECT_EQ(body.value("identityNumber").toString(), QStringLiteral("12345678950"));
    EXPECT_EQ(body.value("deviceSerialNumber").toString().toStdString(), serial);
    // PKCS#11 pads these token fields with blanks to a fixed width. The description must carry
    // them trimmed, joined by " | ", with the label last and nothing after it.
    EXPECT_EQ(body.value("deviceDescription").toString().toStdString(),
              "Manufacturer: " + tokenField(listing, "token manufacturer") + " | Model: " + tokenField(listing, "token model") +
                  " | SerialNumber: " + serial + " | Label: Renewal Kart");
    EXPECT_EQ(wizard->tokenSerialNumber.toStdString(), serial);
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageVerifyPin);
    EXPECT_TRUE(wizard->isRenewalMode());
}

// An unreadable token must not stop the check: the request still goes out, with its four headings
// and nothing after each. The label is empty too, although the card's record was made with the
// name "Gone".
TEST_F(WizardRenewal, UnreadableTokenStillChecksWithEmptyValues)
{
    velk::kxsigner::pkcs11::PKCS11Card card = testCard("Gone");
    card.library = "no-such-module";
    card.driverPath = dir.file("missing.so").c_str();
    showPrices(card);
    ASSERT_NO_FATAL_FAILURE(renew(R"({"isSuccess":false,"ErrCode":"X1","ErrMsg":"m"})"));
    const QJsonObject body = lastBody(portal, kCheck);
    EXPECT_EQ(body.value("deviceSerialNumber").toString(), QString());
    EXPECT_EQ(body.value("deviceDescription").toString(),
              QStringLiteral("Manufacturer:  | Model:  | SerialNumber:  | Label: "));
}

TEST_F(WizardRenewal, RefusalsShowTheirTextsOnTheOpenPage)
{
    showPrices(testCard("Token"));
    // Three codes have a text of their own, and other refusals show "code : message". Codes are
    // compared with their case, so "crm_404" is shown as it came and does not open the application
    // page as "CRM_404" does. A success given as the string "true", or a reply that is no JSON,
    // counts as a refusal with both parts empty, hence " : ".
    const struct {
        const char *reply;
        QString text;
    } cases[] = {
        {R"({"isSuccess":false,"ErrCode":"403","ErrMsg":"m"})",
         QStringLiteral("1 dakika dolmadan, cep telefonunuza tekrar doğrulama kodu gönderemezsiniz. Lütfen 1 dakika "
                        "sonra tekrar deneyiniz.")},
        {R"({"isSuccess":false,"ErrCode":"CRM_406","ErrMsg":"m"})",
         QStringLiteral("Kimliğiniz başarı ile doğrulanmış olup sertifikanızın üretimi onay aşamasındadır.\n\nSize "
                        "sertifika onay mesajı gelince tekrar deneyiniz.")},
        {R"({"isSuccess":false,"ErrCode":"CRM_408","ErrMsg":"m"})",
         QStringLiteral("Elinizdeki kart okuyucu uyumsuz gözüküyor. Lütfen iletişime geçiniz.")},
        {R"({"isSuccess":false,"ErrCode":"crm_404","ErrMsg":"m"})", QStringLiteral("crm_404 : m")},
        {R"({"isSuccess":"true"})", QStringLiteral(" : ")},
        {"not json", QStringLiteral(" : ")},
    };
    for (const auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(renew(c.reply));
        EXPECT_EQ(shownText(), c.text) << c.reply;
        // A refusal stays on the prices page, which also lets the next case press the same button
        // again.
        EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageCertificatePrices) << c.reply;
        dismissBoxes();
    }
    portal.script(kCheck, {{500, "", 0}});
    widget<QPushButton>(wizard.get(), "btn_certprice_renewCert")->click();
    ASSERT_TRUE(settled());
    EXPECT_EQ(shownText(), QString()) << "a failed transfer shows nothing";
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageCertificatePrices);
    // None of the replies above may lead to the application page, whose nonce request would be
    // counted here.
    EXPECT_EQ(requestsTo(portal, kNonce), 0u);
}

TEST_F(WizardRenewal, NoApplicationOpensTheFormWithTheNonceASecondLater)
{
    showPrices(testCard("Token"));
    // Each special character would damage an unencoded query: "&" would start a second item and
    // "#" a fragment, while "+" is read as a blank by some decoders.
    const QString nonce = QStringLiteral("a b&c+d#e");
    portal.script(kNonce, {{200, QJsonDocument(QJsonObject{{"Success", true}, {"Data", QJsonObject{{"NonceValue", nonce}}}})
                                     .toJson(),
                            0}});
    // Started before the button is pressed, so the time measured includes both requests and can
    // only be longer than the delay itself. The bound of 900 ms leaves a little room below the
    // second.
    browser.clock.start();
    ASSERT_NO_FATAL_FAILURE(renew(R"({"isSuccess":false,"ErrCode":"CRM_404","ErrMsg":"none"})"));
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageCustomerInfo);
    EXPECT_EQ(lastBody(portal, kNonce).value("CertificateSerialNumber").toString(), QStringLiteral("7007"));
    saveScreenshot(wizard.get(), "wizard-renewal-customer-application");
    // The form opens although the wizard is hidden meanwhile.
    wizard->hide();
    ASSERT_TRUE(waitUntil([&] { return !browser.urls.isEmpty(); }, PatientMs));
    EXPECT_GE(browser.elapsedMs[0], 900);
    const QUrl opened = browser.urls[0];
    EXPECT_EQ(opened.toString(QUrl::RemoveQuery), QStringLiteral("https://") + portal.host() +
                                                       QStringLiteral("/dunvale/applyrenewforclient"));
    EXPECT_EQ(QUrlQuery(opened).queryItemValue(QStringLiteral("nonceValue"), QUrl::FullyDecoded), nonce)
        << opened.toString(QUrl::FullyEncoded).toStdString();
    // One item only: an unescaped "&" would have split the nonce into two.
    EXPECT_EQ(QUrlQuery(opened).queryItems().size(), 1);
    wizard->show();

    // Back from the form: still no application only tells the user to wait.
    portal.script(kCheck, {{200, R"({"isSuccess":false,"ErrCode":"CRM_404","ErrMsg":"none"})", 0}});
    widget<QPushButton>(wizard.get(), "btn_custinfo_renewCert")->click();
    ASSERT_TRUE(settled());
    auto *box = wizard->findChild<QMessageBox *>(QStringLiteral("applicationPendingBox"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Bilgi"));
    EXPECT_EQ(box->text(), QStringLiteral("Başvuru işleminiz inceleniyor.\nLütfen bekleyiniz."));
    saveScreenshot(box, "wizard-renewal-application-pending");
    dismissBoxes();
    // Still the single request from the first visit: the second CRM_404, answered on the
    // application page, asks for no new nonce.
    EXPECT_EQ(requestsTo(portal, kNonce), 1u);
    // The condition is never true, so this runs the event loop for the full 1300 ms, longer than
    // the one-second delay; a second form would have opened by then.
    waitUntil([] { return false; }, 1300);
    EXPECT_EQ(browser.urls.size(), 1);

    // An accepted check leads from this page to the PIN just as it does from the prices page.
    portal.script(kCheck, {{200, R"({"isSuccess":true})", 0}});
    widget<QPushButton>(wizard.get(), "btn_custinfo_renewCert")->click();
    ASSERT_TRUE(settled());
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageVerifyPin);
    EXPECT_TRUE(wizard->isRenewalMode());
}

TEST_F(WizardRenewal, NonceRepliesAndAnAddressKeptAsReceived)
{
    wizard->viewSmartCardAndCertificateInfo(testCard("Token"),
                                            makeWizardCertificate(dir, "c", "Baska Nitelikli", "8008", 100));
    // Letters, digits and "-_.~" need no escaping in a URL, so the nonce has to appear in the
    // address unchanged.
    EXPECT_EQ(wizard->renewalApplicationAddress(QStringLiteral("AbC123-_.~")).toString(QUrl::FullyEncoded),
              QStringLiteral("https://") + portal.host() + QStringLiteral("/dunvale/applyrenewforclient?nonceValue=AbC123-_.~"));
    // CRM_Err403 is passed over without a text, while other codes are shown. The nonce reply
    // reports success under "Success": the third case has "isSuccess" and even a nonce, yet is
    // treated as a refusal with empty code and message, as is a reply that is an array.
    const struct {
        const char *reply;
        QString text;
    } cases[] = {
        {R"({"Success":false,"ErrCode":"CRM_Err403","ErrMsg":"m"})", QString()},
        {R"({"Success":false,"ErrCode":"E7","ErrMsg":"m"})", QStringLiteral("E7 : m")},
        {R"({"isSuccess":true,"Data":{"NonceValue":"n"}})", QStringLiteral(" : ")},
        {"[]", QStringLiteral(" : ")},
    };
    for (const auto &c : cases) {
        portal.script(kNonce, {{200, c.reply, 0}});
        wizard->viewCustomerApplication();
        ASSERT_TRUE(settled());
        EXPECT_EQ(shownText(), c.text) << c.reply;
        dismissBoxes();
    }
    // Success without a NonceValue still opens the form, with the parameter present but empty.
    portal.script(kNonce, {{200, R"({"Success":true,"Data":{}})", 0}});
    wizard->viewCustomerApplication();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(waitUntil([&] { return !browser.urls.isEmpty(); }, PatientMs));
    EXPECT_EQ(browser.urls[0].query(QUrl::FullyEncoded), QStringLiteral("nonceValue="));

    widget<QPushButton>(wizard.get(), "btn_custinfo_cancel")->click();
    EXPECT_FALSE(wizard->isRenewalMode());
    // The wizard is destroyed only after any listing has ended, so its worker does not run into
    // the teardown.
    EXPECT_TRUE(waitUntil([&] { return !wizard->isListing(); }, 30000));
}

} // namespace

#include "wizard-renewal-tests.moc"
