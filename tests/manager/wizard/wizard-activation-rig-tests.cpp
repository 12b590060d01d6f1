// Activation of the wizard on the rig: the identity check with the card's CKA_ID read from the
// AKIS card in the simulator, the mobile verification's QR code, the one-time code, against
// the portal stand-in.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>

#include "card-simulator-client.h"
#include "velk-akis-personalisation.h"
#include "wizard-rig-fixture.h"

using namespace tolvane::test;

namespace {

constexpr int AKIS_READER = WizardOnRigCard::AkisReader;
const QString kCheck = QStringLiteral("/api/publicservices/CheckIdentityProof");
const QString kSend = QStringLiteral("/api/publicservices/SendOTP");
const QString kVerify = QStringLiteral("/api/publicservices/VerifyOTP");

// Opens the wizard anew for each test. Whether a card can be read is left to the test, which
// inserts one or does not.
class WizardActivation : public WizardOnRigCard {
protected:
    void SetUp() override
    {
        // The base has to be set up first: the wizard opened next, the portal and the folder used
        // by the helpers come from it.
        WizardOnRigCard::SetUp();
        // An empty certificate, as the card to activate does not carry one yet.
        openWizard(rigCard(), velk::x509::Certificate());
    }

    // What zbarimg reads from the label's picture.
    std::string qrText(const char *label)
    {
        const std::string path = dir.file(std::string(label) + ".png");
        EXPECT_TRUE(widget<QLabel>(wizard.get(), label)->pixmap(Qt::ReturnByValue).save(QString::fromStdString(path)));
        std::string output;
        EXPECT_EQ(runCommand("zbarimg --quiet --raw " + shellQuote(path) + " 2>/dev/null", &output), 0) << output;
        // Without zbarimg's binary setting the text ends in a newline, which is cut off here. The
        // check for empty comes first because back() on an empty string is undefined.
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }
    // Waits until no portal client is left among the wizard's children, which means that no
    // request is under way. False if that takes longer than PatientMs.
    bool settled()
    {
        return waitUntil([&] { return wizard->findChildren<PortalClient *>().isEmpty(); }, PatientMs);
    }
    // Fills the six cells, named from 1 to 6, with code[0] to code[5]; `code` needs at least six
    // characters. setText() replaces what a cell held before.
    void typeCode(const char *code)
    {
        for (int i = 0; i < 6; ++i) {
            const std::string name = "itxt_otp_cell_" + std::to_string(i + 1);
            widget<QLineEdit>(wizard.get(), name.c_str())->setText(QString(QLatin1Char(code[i])));
        }
    }
};

// Walks the long way through the activation, where each portal step is first refused and then
// accepted, and ends with a second identity check that is refused for good.
TEST_F(WizardActivation, IdentityCheckMobileVerificationAndCodeLeadToTheFirstPin)
{
    // The card to activate: its key pair without a certificate.
    insertCard(AKIS_READER, akisCard({c().rsa}, {{"personalisation", "key-pair-no-certificate"}}));
    QByteArray serial;
    QByteArray ckaId;
    // Reads the CKA_ID straight from the card, as the expected value for the requests, the address
    // and the QR code below. 7 is the state reported for a card with a key pair but no
    // certificate.
    ASSERT_EQ(velk::kxsigner::pcsc::checkIfSmartCardIsPersonalized(slot, &serial, &ckaId), 7u);
    ASSERT_FALSE(ckaId.isEmpty());
    // The replies are used up in order. CRM_404 leads on to the verification methods; CRM_408 is
    // kept for the second identity check at the end of the test.
    portal.script(kCheck, {{200, R"({"isSuccess":false,"ErrCode":"CRM_404","ErrMsg":"none"})", 0},
                           {200, R"({"isSuccess":false,"ErrCode":"CRM_408","ErrMsg":"x"})", 0}});
    // The refusal answers the first click under the QR code and the success the second one, so the
    // page is left only on the second.
    portal.script(kSend, {{200, R"({"isSuccess":false,"ErrCode":"OTPMobile403","ErrMsg":"first"})", 0},
                          {200, R"({"isSuccess":true})", 0}});
    portal.script(kVerify, {{200, R"({"isSuccess":false,"errCode":"OTP403","errMsg":"wrong"})", 0},
                            {200, R"({"isSuccess":true})", 0}});

    wizard->viewCheckTckn();
    ASSERT_EQ(wizard->currentPage(), CertificateInfoModal::PageCheckTckn);
    saveScreenshot(wizard.get(), "activation-identity-page");
    // The blanks belong to the case: the requests checked below carry the number with them,
    // unchanged.
    widget<QLineEdit>(wizard.get(), "itxt_checkTckn_tcnk")->setText(" 12345678950 ");
    widget<QPushButton>(wizard.get(), "btn_checkTckn_Check")->click();
    ASSERT_TRUE(waitUntil([&] { return wizard->currentPage() == CertificateInfoModal::PageIdVerificationMethods; },
                          15000));
    // The same CKA_ID travels in two forms: Base64 in the JSON and in the QR code, hexadecimal in
    // the address. A single byte 05 would be "BQ==" in the first and "05" in the second.
    EXPECT_EQ(lastBody(portal, kCheck), (QJsonObject{{"ckaId", QString::fromLatin1(ckaId.toBase64())},
                                             {"identityNumber", " 12345678950 "}}));
    EXPECT_EQ(wizard->identityVerificationAddress().toStdString(),
              "https://" + portal.host().toStdString() + "/dunvale/IdentityVerificationForm?ac=" +
                  ckaId.toHex().toStdString() + "&identityTypeName=");
    saveScreenshot(wizard.get(), "activation-methods");

    widget<QPushButton>(wizard.get(), "btn_methods_mobileKYC")->click();
    // Checked without waiting: these page changes happen within the click and need no answer from
    // the portal.
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageMobileKycInfo);
    widget<QPushButton>(wizard.get(), "btn_mobilekyc_nextPage")->click();
    ASSERT_EQ(wizard->currentPage(), CertificateInfoModal::PageActivationMobileApp);
    EXPECT_EQ(qrText("lbl_mobile_QrCode"), "https://" + portal.host().toStdString() + "/mobil");
    saveScreenshot(wizard.get(), "activation-mobile-app");
    widget<QPushButton>(wizard.get(), "btn_smobile_nextPage")->click();
    ASSERT_EQ(wizard->currentPage(), CertificateInfoModal::PageShowQrCode);
    // The QR code carries the CKA_ID in the same Base64 form as the requests.
    EXPECT_EQ(qrText("lblQrCode"), ckaId.toBase64().toStdString());

    // Not yet verified on the phone: the text under the QR code, "İleri" usable again.
    widget<QPushButton>(wizard.get(), "btn_showqrcode_nextPage")->click();
    // The button is locked within the click and stays so while the request runs, which keeps a
    // second click from sending another one. That it is usable again therefore marks the arrival
    // of the answer.
    EXPECT_FALSE(widget<QPushButton>(wizard.get(), "btn_showqrcode_nextPage")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return widget<QPushButton>(wizard.get(), "btn_showqrcode_nextPage")->isEnabled(); },
                          15000));
    EXPECT_EQ(labelText(wizard.get(), "lbl_qr_err").toStdString(),
              "Lütfen önce mobil uygulama üzerinden kimliğinizi doğrulayınız");
    saveScreenshot(wizard.get(), "activation-qr-not-verified");
    widget<QPushButton>(wizard.get(), "btn_showqrcode_nextPage")->click();
    ASSERT_TRUE(waitUntil([&] { return wizard->currentPage() == CertificateInfoModal::PageOtp; }, PatientMs));
    EXPECT_EQ(lastBody(portal, kSend), (QJsonObject{{"ckaId", QString::fromLatin1(ckaId.toBase64())},
                                            {"identityNumber", " 12345678950 "}}));
    EXPECT_EQ(labelText(wizard.get(), "lbl_otp_smartcardName").toStdString(), "Rig Reader");

    // Five digits are not sent; a code starting with 0 is.
    typeCode("12345x");
    EXPECT_TRUE(widget<QLineEdit>(wizard.get(), "itxt_otp_cell_6")->text().isEmpty()) << "a letter is not kept";
    EXPECT_EQ(widget<QLineEdit>(wizard.get(), "itxt_otp_cell_1")->echoMode(), QLineEdit::Password);
    widget<QPushButton>(wizard.get(), "btn_otp_verify")->click();
    EXPECT_EQ(labelText(wizard.get(), "lbl_otp_err").toStdString(),
              "Cep telefonunuza gelen 6 haneli şifreyi eksiksiz giriniz");
    // The count of zero shows that the incomplete code was stopped in the wizard and not refused
    // by the portal.
    EXPECT_EQ(requestsTo(portal, kVerify), 0u);
    // The code has to stay text all the way: as a number, 012345 would lose its zero and arrive as
    // 12345.
    typeCode("012345");
    widget<QPushButton>(wizard.get(), "btn_otp_verify")->click();
    // This works because the click clears the label. If the text about the incomplete code were
    // still there, the wait would end before the portal's answer.
    ASSERT_TRUE(waitUntil([&] { return !labelText(wizard.get(), "lbl_otp_err").isEmpty(); }, PatientMs));
    EXPECT_EQ(labelText(wizard.get(), "lbl_otp_err").toStdString(),
              "Tek seferlik şifrenizi hatalı girdiniz, lütfen kontrol ediniz");
    EXPECT_EQ(lastBody(portal, kVerify).value("verificationCode").toString().toStdString(), "012345");
    EXPECT_EQ(lastBody(portal, kVerify).value("mobileNumber").toString().toStdString(), "");
    saveScreenshot(wizard.get(), "activation-code-wrong");
    // Nothing is typed again: after a wrong code the cells keep their digits, so the same code is
    // sent once more and meets the second scripted reply.
    widget<QPushButton>(wizard.get(), "btn_otp_verify")->click();
    ASSERT_TRUE(waitUntil([&] { return wizard->currentPage() == CertificateInfoModal::PageSetPin; }, PatientMs));
    // The accepted code is kept in the wizard beyond its own page.
    EXPECT_EQ(wizard->activationOtpCode.toStdString(), "012345");

    // Back on the identity page, a refusal with a known code shows its own text.
    wizard->viewCheckTckn();
    widget<QLineEdit>(wizard.get(), "itxt_checkTckn_tcnk")->setText("12345678950");
    widget<QPushButton>(wizard.get(), "btn_checkTckn_Check")->click();
    ASSERT_TRUE(waitUntil([&] { return !labelText(wizard.get(), "lbl_checkTckn_err").isEmpty(); }, PatientMs));
    EXPECT_EQ(labelText(wizard.get(), "lbl_checkTckn_err").toStdString(),
              "Elinizdeki kart okuyucu uyumsuz gözüküyor. Lütfen iletişime geçiniz.");
    // The progress bar has to be gone after a refusal as well, not only when the page is left.
    EXPECT_FALSE(widget<QProgressBar>(wizard.get(), "pb_checkTckn_check")->isVisible());
    saveScreenshot(wizard.get(), "activation-identity-refused");
}

// The short way: an accepted identity has the one-time code sent without a further click. An
// expired code differs from a wrong one in that the wizard asks for a new one by itself.
TEST_F(WizardActivation, AcceptedIdentityGoesToTheCodeAndAnExpiredCodeIsSentAgain)
{
    insertCard(AKIS_READER, akisCard({c().rsa}, {{"personalisation", "key-pair-no-certificate"}}));
    QByteArray serial;
    QByteArray ckaId;
    ASSERT_EQ(velk::kxsigner::pcsc::checkIfSmartCardIsPersonalized(slot, &serial, &ckaId), 7u);
    portal.script(kCheck, {{200, R"({"isSuccess":true})", 0}});
    portal.script(kSend, {{200, R"({"isSuccess":true})", 0}});
    portal.script(kVerify, {{200, R"({"isSuccess":false,"errCode":"O2","errMsg":"expired"})", 0},
                            {200, R"({"isSuccess":true})", 0}});

    wizard->viewCheckTckn();
    widget<QLineEdit>(wizard.get(), "itxt_checkTckn_tcnk")->setText("12345678950");
    widget<QPushButton>(wizard.get(), "btn_checkTckn_Check")->click();
    ASSERT_TRUE(waitUntil([&] { return wizard->currentPage() == CertificateInfoModal::PageOtp; }, PatientMs));
    // QJsonObject keeps its keys sorted, so the order they are written in here has no effect on
    // the comparison.
    const QJsonObject asked{{"identityNumber", "12345678950"}, {"ckaId", QString::fromLatin1(ckaId.toBase64())}};
    // Pins the count at one, so that the second request awaited below can only be the one for the
    // expired code.
    EXPECT_EQ(requestsTo(portal, kSend), 1u);
    EXPECT_EQ(lastBody(portal, kSend), asked);
    saveScreenshot(wizard.get(), "activation-code-page");

    // An expired code: a new one is sent at once, the old one is gone from the cells.
    typeCode("123456");
    widget<QPushButton>(wizard.get(), "btn_otp_verify")->click();
    // The count rises when the portal receives the request, while the answer may still be on its
    // way; settled() then waits for the wizard to finish with it.
    ASSERT_TRUE(waitUntil([&] { return requestsTo(portal, kSend) == 2u; }, PatientMs));
    ASSERT_TRUE(settled());
    EXPECT_EQ(lastBody(portal, kSend), asked);
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageOtp);
    for (int i = 1; i <= 6; ++i)
        EXPECT_TRUE(widget<QLineEdit>(wizard.get(), ("itxt_otp_cell_" + std::to_string(i)).c_str())->text().isEmpty());
    saveScreenshot(wizard.get(), "activation-code-resent");

    typeCode("654321");
    widget<QPushButton>(wizard.get(), "btn_otp_verify")->click();
    ASSERT_TRUE(waitUntil([&] { return wizard->currentPage() == CertificateInfoModal::PageSetPin; }, PatientMs));
    // Only the new digits are sent, with nothing left over from the expired code.
    EXPECT_EQ(lastBody(portal, kVerify).value("verificationCode").toString().toStdString(), "654321");
}

// No card is inserted here, so there is no CKA_ID to send and the check has to stop before the
// portal is asked.
TEST_F(WizardActivation, UnreadableCardAsksThePortalNothing)
{
    wizard->viewCheckTckn();
    widget<QLineEdit>(wizard.get(), "itxt_checkTckn_tcnk")->setText("12345678950");
    widget<QPushButton>(wizard.get(), "btn_checkTckn_Check")->click();
    // Read right after the click without waiting, as the failure at the card is reported within
    // the click.
    const std::string text = labelText(wizard.get(), "lbl_checkTckn_err").toStdString();
    // rfind() with position 0 looks only at the start, so this tests the beginning of the text.
    // The error code after it is left open and printed on failure.
    EXPECT_EQ(text.rfind("Hata oluştu. Hata kodu: ", 0), 0u) << text;
    EXPECT_FALSE(widget<QProgressBar>(wizard.get(), "pb_checkTckn_check")->isVisible());
    // The predicate never holds: the wait leaves time for a request that should not exist to reach
    // the portal before the list is checked.
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(portal.requests().empty());
    saveScreenshot(wizard.get(), "activation-card-unreadable");
}

} // namespace
