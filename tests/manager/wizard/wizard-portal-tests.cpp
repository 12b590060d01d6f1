// The wizard's portal requests against the stand-in: the wire shape of every request, the
// price page's reply handling, verified TLS, time-outs, and requests outliving nothing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>

#include "log-record-capture.h"
#include "portal-stand-in.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

// Sends the wizard's requests to a local portal and checks both directions: path, headers and body
// as they arrive, and what the wizard shows for each kind of answer. A test scripts the answers
// for a path, calls the wizard or clicks a button, waits until the requests have settled, and then
// reads labels, message boxes and the recorded requests. The later tests turn to failure and
// lifetime: a server certificate from the wrong authority, a time-out, an oversized answer, an
// answer that comes too late, and a wizard deleted while its request is open.
const QString kPricesOthers = QStringLiteral("/api/publicservices/GetRenewalPriceForOthers");

class WizardPortal : public WizardWithPortal {
protected:
    // The name passed as issuer decides which price request is sent, and it is also the name the
    // page shows as the holder. The request goes out during the second call, and the caller has to
    // wait for the answer.
    void showPricesFor(const char *issuer, int days)
    {
        auto card = testCard("Token");
        auto certificate = makeWizardCertificate(dir, "priced", issuer, "4242", days);
        wizard->viewSmartCardAndCertificateInfo(card, certificate);
        wizard->viewCertificatePrices();
    }
};

TEST_F(WizardPortal, EveryRequestHasItsPathHeadersAndIndentedBody)
{
    // In Base64 the bytes 01 02 fe give "AQL+". The plus sign shows that the standard alphabet is
    // used, not the URL one, which would give "AQL-".
    wizard->ckaId = QByteArray::fromHex("0102fe");
    wizard->identityNumber = QStringLiteral("12345678950");
    // The two serial numbers differ so that the bodies show which one was taken: setting the first
    // PIN sends TS-77, resetting the PIN sends a1b2, the hex form of the card's bytes.
    wizard->tokenSerialNumber = QStringLiteral("TS-77");
    wizard->cardSerialNumber = QByteArray::fromHex("a1b2");
    // Comes back as verificationCode in the GetAndStoreCertificate body, which takes the code from
    // the wizard and not from an argument.
    wizard->activationOtpCode = QStringLiteral("482913");
    // Key spelling differs between requests, such as ckaId, ckaid and SerialNumber, and is
    // compared exactly. Do not make it uniform here without changing the wizard and the portal
    // too.
    const struct {
        std::function<void()> send;
        const char *path;
        const char *body; // as json.dumps(sort_keys=True, indent=4) writes it
    } cases[] = {
        {[&] { wizard->server_CheckTckn(); }, "/api/publicservices/CheckIdentityProof",
         R"({"ckaId": "AQL+", "identityNumber": "12345678950"})"},
        {[&] { wizard->server_SendOTPForActivation(); }, "/api/publicservices/SendOTP",
         R"({"ckaId": "AQL+", "identityNumber": "12345678950"})"},
        {[&] { wizard->server_VerifyOTPActivation("111222"); }, "/api/publicservices/VerifyOTP",
         R"({"ckaId": "AQL+", "identityNumber": "12345678950", "mobileNumber": "", "verificationCode": "111222"})"},
        {[&] { wizard->server_GetSoPinAndSetFirstPin(); }, "/api/PublicServices/GetTokenPin",
         R"({"SerialNumber": "TS-77"})"},
        {[&] { wizard->server_DownloadCertificate(); }, "/api/publicservices/GetAndStoreCertificate",
         R"({"cardSerialNumber": "TS-77", "ckaid": "AQL+", "identityNumber": "12345678950", "verificationCode": "482913"})"},
        {[&] { wizard->server_DownloadCertificateCompleted("10000000146", "4711"); },
         "/api/publicservices/GetAndStoreCertificateFinalize",
         R"({"certSerialNumber": "4711", "identityNumber": "10000000146"})"},
        {[&] { wizard->server_CheckTcknV2("DS1", "desc"); }, "/api/publicservices/CheckIdentityProofV2",
         R"({"deviceDescription": "desc", "deviceSerialNumber": "DS1", "identityNumber": "12345678950"})"},
        {[&] { wizard->server_GenerateCkaId("SC1", "details"); }, "/api/publicservices/GenerateCkaId",
         R"({"smartCardDetails": "details", "smartCardSerialNumber": "SC1"})"},
        {[&] { wizard->server_CreateRsaKeyPairForDunvale("DS1", "detail"); },
         "/api/publicservices/createkeypairfordunvale", R"({"deviceDetail": "detail", "deviceSerialNumber": "DS1"})"},
        {[&] { wizard->server_CreateRsaKeyPairForOthers("DS2", "detail"); },
         "/api/publicservices/createkeypairforothers", R"({"deviceDetail": "detail", "deviceSerialNumber": "DS2"})"},
        {[&] { wizard->server_GenerateCertificateWithPublicKey("DS1", "MIIB"); },
         "/api/publicservices/GetAndStoreCertificateWithPublicKey",
         R"({"ckaid": "AQL+", "deviceSerialNumber": "DS1", "identityNumber": "12345678950", "publicKeyDerBase64": "MIIB"})"},
        {[&] { wizard->server_CheckSalesChannelOfCertificate("d", "s", "99", nullptr); },
         "/api/publicservices/GetSalesChannelForCertificate",
         R"({"certificateSerialNumber": "99", "deviceIdentifier": "d", "subjectIdentifier": "s"})"},
        {[&] { wizard->server_CheckRenewalPrice4Dunvale("d", "s", "99"); },
         "/api/publicservices/GetRenewalPriceForDunvale",
         R"({"certificateSerialNumber": "99", "deviceIdentifier": "d", "subjectIdentifier": "s"})"},
        {[&] { wizard->server_CheckRenewalPrice4Others("s"); }, "/api/publicservices/GetRenewalPriceForOthers",
         R"({"subjectIdentifier": "s"})"},
        {[&] { wizard->server_CertificateRenewalGetNonce("99"); }, "/api/publicservices/GetNonce",
         R"({"CertificateSerialNumber": "99"})"},
        {[&] { wizard->server_SendOTPForPinReset(); }, "/api/PublicServices/SendOTPForPinReset",
         R"({"ckaid": "AQL+"})"},
        {[&] { wizard->server_VerifyOTPForPinReset("333444"); }, "/api/PublicServices/VerifyOTPForPinReset",
         R"({"VerificationCode": "333444", "ckaId": "AQL+"})"},
        {[&] { wizard->server_GetSoPinAndResetPin(); }, "/api/PublicServices/GetTokenPin",
         R"({"SerialNumber": "a1b2"})"},
    };
    for (const auto &c : cases) {
        // The requests go out one at a time, and each is awaited before the next. That is why the
        // last recorded one belongs to this case.
        const size_t before = portal.requests().size();
        c.send();
        ASSERT_TRUE(waitUntil([&] { return portal.requests().size() >= size_t(before + 1); }, PatientMs)) << c.path;
        const auto request = portal.requests().back();
        EXPECT_EQ(request.method.toStdString(), "POST");
        EXPECT_EQ(request.path.toStdString(), c.path);
        EXPECT_EQ(request.header("VelkMobileKey"), "7c94e2b0-3f18-4c6a-b2e7-8d0f1e5c9b34") << c.path;
        EXPECT_EQ(request.header("VelkMobileApiClientName"), "e2a9b047-6c3d-41f5-8e1b-3f7d92c0a6e5") << c.path;
        EXPECT_EQ(request.header("Content-Type"), "application/json") << c.path;
        // The independent form: python's json module, keys sorted as the toolkit writes them.
        std::string expected;
        // Sorting puts capitals before small letters, so VerificationCode stands before ckaId. The
        // body is compared byte for byte, indentation included.
        ASSERT_EQ(runCommand("/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1]), sort_keys=True, "
                             "indent=4))' " + shellQuote(c.body),
                             &expected),
                  0);
        EXPECT_EQ(request.body.toStdString(), expected) << c.path;
    }
    // Waits for the last answers too, so that no request is still open when the fixture is taken
    // down.
    EXPECT_TRUE(settled());
}

// The six scripted answers are used strictly in order: one by showPricesFor, four by the loop over
// the refusals, and the empty one by the last call. Adding a request in between would shift the
// rest.
TEST_F(WizardPortal, PricesAreShownAndRefusalsExplained)
{
    portal.script(kPricesOthers,
                  {{200, R"({"isSuccess":true,"Data":[{"listType":0,"prices":{"1":1250.5,"2":2000,"3":"950"}},{"listType":1,"prices":{"1":999.99,"2":1500,"3":1800}}]})", 0},
                   {200, R"({"isSuccess":false,"ErrCode":"CRM_Err403","ErrMsg":"x"})", 0},
                   {200, R"({"isSuccess":false,"ErrCode":"crm_err403","ErrMsg":"Yetkisiz"})", 0},
                   {200, R"({"isSuccess":"true"})", 0},
                   {500, R"({"isSuccess":true,"Data":[]})", 0},
                   {200, "", 0}});
    showPricesFor("Baska Nitelikli", 100);
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageCertificatePrices);
    // Read before the answer can be handled: the dots stand in until the prices arrive.
    EXPECT_EQ(labelText(wizard.get(), "lbl_certprice_standard1YPrice").toStdString(), ".........."); // waiting
    ASSERT_TRUE(settled());
    // listType 0 fills the standard prices and 1 the discounted ones. 1250.5 becomes "1.250,50
    // TL", while a whole amount such as 2000 has no decimals. The third standard price comes as
    // the string "950", not as a number, and its label stays empty.
    const std::vector<std::pair<const char *, const char *>> shown = {
        {"lbl_certprice_standard1YPrice", "1.250,50 TL"}, {"lbl_certprice_standard2YPrice", "2.000 TL"},
        {"lbl_certprice_standard3YPrice", ""},            {"lbl_certprice_discounted1YPrice", "999,99 TL"},
        {"lbl_certprice_discounted2YPrice", "1.500 TL"},  {"lbl_certprice_discounted3YPrice", "1.800 TL"}};
    for (const auto &[name, text] : shown)
        EXPECT_EQ(labelText(wizard.get(), name).toStdString(), text) << name;
    EXPECT_EQ(labelText(wizard.get(), "lbl_certprice_certficateHolder").toStdString(), "Baska Nitelikli");
    EXPECT_TRUE(shownText().isEmpty());
    saveScreenshot(wizard.get(), "prices-page");

    // The known code is matched with its case, so crm_err403 falls back to code and message. An
    // isSuccess of "true" is a string, not a boolean, and counts as a refusal with both parts
    // empty. For status 500 the HTTP error wins over the isSuccess in the body.
    const char *refusals[] = {"Lütfen önce mobil uygulama üzerinden kimliğinizi doğrulayınız", "crm_err403 : Yetkisiz",
                              " : ", "" /* 500: the reply's own error text */};
    for (const char *text : refusals) {
        wizard->server_CheckRenewalPrice4Others(QStringLiteral("s"));
        ASSERT_TRUE(settled());
        if (*text)
            EXPECT_EQ(shownText().toStdString(), text);
        else
            EXPECT_TRUE(shownText().contains(QLatin1String("Internal Server Error"))) << shownText().toStdString();
        EXPECT_EQ(labelText(wizard.get(), "lbl_certprice_discounted1YPrice").toStdString(), "999,99 TL"); // kept
        // Closes the box so that the next round reads its own text and not this one.
        dismissBoxes();
    }
    wizard->server_CheckRenewalPrice4Others(QStringLiteral("s")); // empty body: nothing at all
    ASSERT_TRUE(settled());
    EXPECT_TRUE(shownText().isEmpty());
}

// The prices page is entered twice before the click. If each visit connected the button anew, one
// click would send two identity checks, and if the first certificate stuck, the nonce would be
// asked for 9001.
TEST_F(WizardPortal, RenewOnThePricesPageChecksTheLastShownCertificateOnce)
{
    portal.script(kPricesOthers, {{200, R"({"isSuccess":true,"Data":[]})", 0}});
    auto card = testCard("Token");
    auto first = makeWizardCertificate(dir, "first", "Baska Nitelikli", "9001", 100);
    auto second = makeWizardCertificate(dir, "second", "Baska Nitelikli", "9002", 100);
    wizard->viewSmartCardAndCertificateInfo(card, first);
    wizard->viewCertificatePrices();
    wizard->viewSmartCardAndCertificateInfo(card, second);
    wizard->viewCertificatePrices();
    // The price answers have to be in before the click, so that what follows comes from the button
    // alone.
    ASSERT_TRUE(settled());
    // A refused identity check does not end the renewal: the nonce is still asked for. When that
    // is refused too, the wizard stands on the customer page.
    portal.script(QStringLiteral("/api/publicservices/CheckIdentityProofV2"),
                  {{200, R"({"isSuccess":false,"ErrCode":"CRM_404","ErrMsg":"none"})", 0}});
    portal.script(QStringLiteral("/api/publicservices/GetNonce"), {{200, R"({"Success":false,"ErrCode":"CRM_Err403"})", 0}});
    widget<QPushButton>(wizard.get(), "btn_certprice_renewCert")->click();
    ASSERT_TRUE(settled());
    EXPECT_EQ(requestsTo(portal, QStringLiteral("/api/publicservices/CheckIdentityProofV2")), 1u);
    EXPECT_EQ(lastBody(portal, QStringLiteral("/api/publicservices/GetNonce")).value("CertificateSerialNumber"),
              QStringLiteral("9002"));
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageCustomerInfo);
}

TEST_F(WizardPortal, OwnIssuerPricedWithTheComputerAndCertificateRecord)
{
    portal.script(QStringLiteral("/api/publicservices/GetRenewalPriceForDunvale"), {{200, "{}", 0}});
    showPricesFor("Dunvale Nitelikli Elektronik Sertifika", 20);
    ASSERT_TRUE(waitUntil([&] { return portal.requests().size() >= size_t(1); }, PatientMs));
    const auto request = portal.requests().back();
    EXPECT_EQ(request.path.toStdString(), "/api/publicservices/GetRenewalPriceForDunvale");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    EXPECT_EQ(body.value("certificateSerialNumber").toString().toStdString(), "4242");
    // Both sides come from the same function, so the length is checked as well: a fingerprint of
    // 64 characters.
    EXPECT_EQ(body.value("deviceIdentifier").toString(), wizard->getComputerFingerPrint());
    EXPECT_EQ(body.value("deviceIdentifier").toString().size(), 64);
    // No token answers for this card: the record is an empty array.
    EXPECT_TRUE(QJsonDocument::fromJson(body.value("subjectIdentifier").toString().toUtf8()).isArray());
    // The certificate record above is JSON text inside a JSON string, which is why it had to be
    // parsed a second time.
    ASSERT_TRUE(settled());
    EXPECT_EQ(shownText().toStdString(), " : "); // "{}" is a refusal without code and message
}

// The wizard is told to rely on an authority that did not issue the portal's certificate. The TLS
// handshake has to fail, so the scripted success is not delivered and no request is recorded.
TEST_F(WizardPortal, WrongServerCertificateIsRefused)
{
    configuration.caCertificateFile = QString::fromStdString(portal.otherCaFile());
    // The wizard is given its configuration again, since the fixture's copy was changed after the
    // wizard was set up.
    wizard->setPortalConfiguration(configuration);
    portal.script(kPricesOthers, {{200, R"({"isSuccess":true,"Data":[]})", 0}});
    wizard->server_CheckRenewalPrice4Others(QStringLiteral("s"));
    ASSERT_TRUE(settled());
    EXPECT_FALSE(shownText().isEmpty());
    EXPECT_TRUE(portal.requests().empty()); // nothing reached the HTTP layer
}

// The answer is held back for 120 s and the wizard's limit is 1 s. An end before 120 s can
// therefore only come from the time-out, and the wide gap leaves room for a slow machine.
TEST_F(WizardPortal, StalledRequestTimesOutAndIsShownAsAFailure)
{
    configuration.timeoutMs = 1000;
    wizard->setPortalConfiguration(configuration);
    // Answered long after the wizard gives up, however slow the machine.
    portal.script(kPricesOthers, {{200, R"({"isSuccess":true,"Data":[]})", 120000}});
    QElapsedTimer clock;
    clock.start();
    wizard->server_CheckRenewalPrice4Others(QStringLiteral("s"));
    // The wait is longer than the wizard's own limit but shorter than the delay of the answer.
    ASSERT_TRUE(settled(60000));
    EXPECT_LT(clock.elapsed(), 120000);
    EXPECT_EQ(shownText().toStdString(),
              "Internet erişim problemi yaşanmakta. Bağlantınızı kontrol edebilir misiniz?");
}

TEST_F(WizardPortal, OversizedReplyIsShownAsAnInvalidAnswer)
{
    // The filler alone is as long as the limit, and the JSON around it adds 28 bytes. The text is
    // well-formed and reports success, so its size is the one reason to refuse it.
    const QByteArray huge = "{\"isSuccess\":true,\"Data\":\"" + QByteArray(PortalClient::kMaxReplyBytes, 'x') + "\"}";
    portal.script(kPricesOthers, {{200, huge, 0}});
    wizard->server_CheckRenewalPrice4Others(QStringLiteral("s"));
    ASSERT_TRUE(settled(30000));
    EXPECT_EQ(shownText().toStdString(), "Sunucudan geçersiz bir cevap alındı");
}

// Two certificates are shown one after the other, and the answer for the first is let go after the
// second's price is on the page. Nothing of it may appear, neither a price nor an error box.
TEST_F(WizardPortal, LatePriceReplyForThePreviousCertificateIsDropped)
{
    // The prices differ, 300 and 100, so the label tells whose answer it shows.
    const QByteArray current = R"({"isSuccess":true,"Data":[{"listType":0,"prices":{"1":300}}]})";
    // What the first certificate's reply brings when it comes after the second's.
    const QByteArray late[] = {R"({"isSuccess":true,"Data":[{"listType":0,"prices":{"1":100}}]})",
                               R"({"isSuccess":false,"ErrCode":"X9","ErrMsg":"eski"})"};
    auto card = testCard("Token");
    const auto first = makeWizardCertificate(dir, "first", "Baska Nitelikli", "9101", 100);
    const auto second = makeWizardCertificate(dir, "second", "Baska Nitelikli", "9102", 100);
    for (const QByteArray &body : late) {
        // The first certificate's reply waits until the second's has been shown.
        const FileHold firstReply(dir.file("first-reply-hold"));
        // Answers are handed out in the order of arrival: the first request gets the held one, the
        // second the one that is ready.
        portal.script(kPricesOthers, {{200, body, 0, false, firstReply.path()}, {200, current, 0}});
        wizard->viewSmartCardAndCertificateInfo(card, first);
        wizard->viewCertificatePrices();
        const size_t asked = requestsTo(portal, kPricesOthers);
        // The first request has to reach the portal before the second is sent, or the two could
        // swap their answers.
        ASSERT_TRUE(waitUntil([&] { return requestsTo(portal, kPricesOthers) > asked; }, PatientMs));
        wizard->viewSmartCardAndCertificateInfo(card, second);
        wizard->viewCertificatePrices();
        // Showing the prices page puts the dots back, so in the second round the 300 TL of the
        // first cannot end this wait.
        ASSERT_TRUE(waitUntil([&] { return labelText(wizard.get(), "lbl_certprice_standard1YPrice") == "300 TL"; }, PatientMs));
        firstReply.release();
        ASSERT_TRUE(settled());
        EXPECT_EQ(labelText(wizard.get(), "lbl_certprice_standard1YPrice").toStdString(), "300 TL") << body.constData();
        EXPECT_EQ(labelText(wizard.get(), "lbl_certprice_certficateHolder").toStdString(), "Baska Nitelikli");
        // Matters in the round with the X9 refusal, which would open a box if it were still
        // handled.
        EXPECT_TRUE(shownText().isEmpty()) << shownText().toStdString();
        dismissBoxes();
    }
}

// The wizard owns its access manager, so deleting the wizard has to end the open request as well.
// A reply handler that still ran would use a deleted object.
TEST_F(WizardPortal, DeletedWizardDropsItsOpenRequest)
{
    // The answer waits until the wizard is gone.
    const FileHold answer(dir.file("answer-hold"));
    portal.script(kPricesOthers,
                  {{200, R"({"isSuccess":true,"Data":[{"listType":1,"prices":{"1":5}}]})", 0, false, answer.path()}});
    wizard->server_CheckRenewalPrice4Others(QStringLiteral("s"));
    // Makes sure that the request is really open at the portal when the wizard is deleted.
    ASSERT_TRUE(waitUntil([&] { return portal.requests().size() >= size_t(1); }, PatientMs));
    // A QPointer turns null when its object is destroyed, so it can be asked after the wizard is
    // gone. Finding the manager among the children also shows who owns it.
    QPointer<QNetworkAccessManager> network = wizard->findChild<QNetworkAccessManager *>();
    ASSERT_FALSE(network.isNull());
    wizard.reset();
    EXPECT_TRUE(network.isNull()); // went with the wizard
    answer.release();
    // The answer comes and finds nothing to call (a sanitizer build reports any use).
    waitUntil([] { return false; }, 2500);
}

// Sends a hundred requests without waiting in between. Managers or replies that were not released
// would pile up as children of the wizard until it is deleted.
TEST_F(WizardPortal, NoAccessManagerOutlivesItsRequest)
{
    portal.script(kPricesOthers, {{200, R"({"isSuccess":true,"Data":[]})", 0}});
    // A hundred TLS exchanges at once take a loaded machine well past the usual time-out.
    configuration.timeoutMs = 60000;
    wizard->setPortalConfiguration(configuration);
    for (int i = 0; i < 100; ++i)
        wizard->server_CheckRenewalPrice4Others(QStringLiteral("s"));
    // Waits until the portal has seen them all, so the check for leftovers does not run before the
    // last ones have started.
    ASSERT_TRUE(waitUntil([&] { return portal.requests().size() >= size_t(100); }, 60000));
    ASSERT_TRUE(settled(30000));
    EXPECT_TRUE(wizard->findChildren<QNetworkAccessManager *>().isEmpty());
    EXPECT_TRUE(wizard->findChildren<QNetworkReply *>().isEmpty());
    // A box here would mean that some of the requests failed, and the check would then not cover a
    // hundred answered ones.
    EXPECT_TRUE(shownText().isEmpty());
}

} // namespace
