// A card without a certificate activated: the identity number checked with the card's CKA_ID,
// the identity verified (mobile application or browser) when the portal has none yet, then a
// one-time code sent by SMS and verified.

#include "certificateinfomodal.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>

#include <easylogging++.h>

#include "velk-akis-personalisation.h"
#include "wizard-form.h"

using wizardportal::Answer;
using wizardportal::Envelope;

namespace {

// Starts the label's movie again. A label with no movie is left alone, and a movie that is already
// running simply plays on, so calling this after any failed request is harmless.
void restartAnimation(QLabel *animated)
{
    if (QMovie *movie = animated->movie())
        movie->start();
}

} // namespace

// Shared by the refusal of the identity check and the refusal of the SMS request, so that code 403
// reads the same on both pages.
QString CertificateInfoModal::oneMinuteText()
{
    return tr("1 dakika dolmadan, cep telefonunuza tekrar doğrulama kodu gönderemezsiniz. Lütfen 1 dakika sonra "
              "tekrar deneyiniz.");
}

// Turns a refusal of the identity check into text for the user. Codes without a text of their own
// fall through to the answer's refusalText(). CRM_404 has no branch here because
// serverResponse_CheckTckn changes page on that code before it asks for a text.
QString CertificateInfoModal::identityRefusalText(const Answer &answer)
{
    if (answer.code == QLatin1String("403"))
        return oneMinuteText();
    if (answer.code == QLatin1String("CRM_406"))
        return tr("Kimliğiniz başarı ile doğrulanmış olup sertifikanızın üretimi onay aşamasındadır.\n\nSize sertifika "
                  "onay mesajı gelince tekrar deneyiniz.");
    if (answer.code == QLatin1String("CRM_408"))
        return tr("Elinizdeki kart okuyucu uyumsuz gözüküyor. Lütfen iletişime geçiniz.");
    return answer.refusalText();
}

QString CertificateInfoModal::portalHost() const
{
    return connectToProd() ? portalConfiguration.productionHost : portalConfiguration.testHost;
}

// Builds the browser address around the card's CKA_ID in hexadecimal, two lower-case digits per
// byte: the bytes 0A FF become "0aff". Such digits need no escaping in a query string. The
// identityTypeName parameter goes out without a value, and ckaId must already have been read,
// which on_btn_checkTckn_Check_clicked sees to.
QString CertificateInfoModal::identityVerificationAddress() const
{
    return QStringLiteral("https://") + portalHost() + QStringLiteral("/dunvale/IdentityVerificationForm?ac=") +
           QString::fromLatin1(ckaId.toHex()) + QStringLiteral("&identityTypeName=");
}

// The cells in reading order. The list is what joinedCode receives, so a changed order here would
// change the code sent to the portal.
QList<QLineEdit *> CertificateInfoModal::activationOtpCells() const
{
    return {ui->itxt_otp_cell_1, ui->itxt_otp_cell_2, ui->itxt_otp_cell_3,
            ui->itxt_otp_cell_4, ui->itxt_otp_cell_5, ui->itxt_otp_cell_6};
}

void CertificateInfoModal::viewActivateCertificate()
{
    showPage(PageNotPersonalized);
    playAnimation(ui->lbl_notactive_video, QStringLiteral("://resources/quellor-mini-esim-400x400.gif"), QSize(240, 240));
}

void CertificateInfoModal::on_btn_notactive_nextPage_clicked() { listSmartcardsAndCertificates(); }

// Opens the page in its starting state. The number is emptied each time, so coming back from the
// method page or the code page means typing it again.
void CertificateInfoModal::viewCheckTckn()
{
    showPage(PageCheckTckn);
    ui->pb_checkTckn_check->hide();
    ui->lbl_checkTckn_err->clear();
    ui->itxt_checkTckn_tcnk->clear();
    ui->itxt_checkTckn_tcnk->setAttribute(Qt::WA_MacShowFocusRect, false);
    ui->itxt_checkTckn_tcnk->setFocus();
}

// Stores the number typed, makes sure the card's CKA_ID is known, then asks the portal. The answer
// arrives later in serverResponse_CheckTckn.
void CertificateInfoModal::on_btn_checkTckn_Check_clicked()
{
    identityNumber = ui->itxt_checkTckn_tcnk->text();
    ui->lbl_checkTckn_err->clear();
    // The portal is asked only for a card whose CKA_ID could be read.
    unsigned long result = 0;
    // A CKA_ID already held is reused: the card is read only when ckaId is empty. When that
    // reading fails, result carries the error code for the text and no request is sent.
    if (ckaId.isEmpty() && !readCardIdentity(&result)) {
        ui->pb_checkTckn_check->hide();
        ui->lbl_checkTckn_err->setText(errorCodeText(long(result)));
        return;
    }
    // Shown before the request because the answer comes asynchronously. After a successful check
    // it stays visible while the SMS is requested as well.
    ui->pb_checkTckn_check->show();
    server_CheckTckn();
}

void CertificateInfoModal::on_btn_checkTckn_back_clicked() { viewInfoPage(); }

// Chooses the next step from the portal's answer. Success means the identity is already verified,
// so the SMS is requested at once and the verification pages are skipped. CRM_404 leads to the
// choice of a verification method, and other refusals are explained on the current page.
void CertificateInfoModal::serverResponse_CheckTckn(QNetworkReply *reply)
{
    const Answer answer = readAnswer(reply, Envelope::standard(), QStringLiteral("Identity Verification Checked"));
    if (answer.transportFailed) {
        ui->pb_checkTckn_check->hide();
        return;
    }
    if (answer.emptyBody)
        return;
    if (answer.success) {
        server_SendOTPForActivation();
        return;
    }
    // Has to come before the general refusal text, since this code moves the user on to another
    // page instead of reporting an error.
    if (answer.code == QLatin1String("CRM_404")) {
        viewChooseIdVerification();
        return;
    }
    ui->pb_checkTckn_check->hide();
    ui->lbl_checkTckn_err->setText(identityRefusalText(answer));
}

void CertificateInfoModal::viewChooseIdVerification() { showPage(PageIdVerificationMethods); }
void CertificateInfoModal::on_btn_methods_mobileKYC_clicked() { viewMobileKYCInfo(); }
void CertificateInfoModal::on_btn_methods_back_clicked() { viewCheckTckn(); }

// Hands the address to the system's browser and returns without waiting. The wizard stays on the
// method page and learns nothing here about how the verification went.
void CertificateInfoModal::on_btn_methods_edkKYC_clicked()
{
    const QString address = identityVerificationAddress();
    LOG(INFO) << "Dunvale Wizard: " << "Opening eDK link " << address.toStdString();
    QDesktopServices::openUrl(QUrl(address));
}

void CertificateInfoModal::viewMobileKYCInfo() { showPage(PageMobileKycInfo); }

void CertificateInfoModal::on_btn_mobilekyc_open_video_clicked()
{
    LOG(INFO) << "Dunvale Wizard: " << "Opening Video";
    QDesktopServices::openUrl(QUrl(QStringLiteral("https://") + portalHost() + QStringLiteral("/kimlik-dogrulama")));
}

void CertificateInfoModal::on_btn_mobilekyc_nextPage_clicked() { viewActivationMobileApp(); }
void CertificateInfoModal::on_btn_mobilekyc_back_clicked() { viewInfoPage(); }

void CertificateInfoModal::viewActivationMobileApp()
{
    showPage(PageActivationMobileApp);
    playAnimation(ui->lbl_mobile_video, QStringLiteral("://resources/mobil-animasyon-400x400.gif"), QSize(400, 400));
    // This QR code carries a web address for the phone to open, unlike the one in viewShowQRCode,
    // which carries the card's CKA_ID.
    ui->lbl_mobile_QrCode->setPixmap(QPixmap::fromImage(qrCodeGenerator.generateQr(
        QStringLiteral("https://") + portalHost() + QStringLiteral("/mobil"), 162, 1, qrcodegen::QrCode::Ecc::MEDIUM)));
}

void CertificateInfoModal::on_btn_smobile_nextPage_clicked() { viewShowQRCode(); }
void CertificateInfoModal::on_btn_mobile_back_clicked() { viewMobileKYCInfo(); }

// Shows the QR code that ties the phone's verification to this card, and puts back the controls
// that a click on the next button changes.
void CertificateInfoModal::viewShowQRCode()
{
    showPage(PageShowQrCode);
    ui->lbl_qr_err->hide();
    ui->lbl_qr_err->clear();
    playAnimation(ui->lbl_qrcode_video, QStringLiteral("://resources/qr-animasyon-400x400.gif"), QSize(400, 400));
    // The CKA_ID is in Base64 here but in hexadecimal in identityVerificationAddress: the bytes 01
    // 02 03 give "AQID" here and "010203" there. The two forms are not interchangeable.
    ui->lblQrCode->setPixmap(QPixmap::fromImage(qrCodeGenerator.generateQr(
        QString::fromLatin1(ckaId.toBase64()), 212, 1, qrcodegen::QrCode::Ecc::MEDIUM)));
    // The waiting animation is loaded now and kept hidden, so that the click handler only has to
    // show and start it.
    playAnimation(ui->img_qr_SendOtp, QStringLiteral("://resources/rolling-white-v2-44x44.gif"), QSize(32, 32));
    ui->img_qr_SendOtp->hide();
    ui->btn_showqrcode_nextPage->setEnabled(true);
}

void CertificateInfoModal::on_btn_showqrcode_nextPage_clicked()
{
    ui->lbl_qr_err->clear();
    ui->img_qr_SendOtp->show();
    if (QMovie *movie = ui->img_qr_SendOtp->movie())
        movie->start();
    // Prevents a second SMS request while the first is unanswered. restoreQrPage enables the
    // button again after a failure, and viewShowQRCode does so when the page is reopened.
    ui->btn_showqrcode_nextPage->setEnabled(false);
    server_SendOTPForActivation();
}

void CertificateInfoModal::on_btn_showqrcode_back_clicked() { viewActivationMobileApp(); }

// Undoes what the click on the next button did, so that the user can try again, and shows the
// reason.
void CertificateInfoModal::restoreQrPage(const QString &text)
{
    restartAnimation(ui->lbl_qrcode_video);
    ui->img_qr_SendOtp->hide();
    ui->btn_showqrcode_nextPage->setEnabled(true);
    showBanner(ui->lbl_qr_err, text);
}

// Handles the answer to an SMS request, which may have been started from the identity number page,
// the QR page or an expired code. Success opens the code page from any of them.
void CertificateInfoModal::serverResponse_SendOTPForActivation(QNetworkReply *reply)
{
    const Answer answer = readAnswer(reply, Envelope::standard(), QStringLiteral("Activation OTP Sent"));
    if (answer.transportFailed) {
        restoreQrPage(answer.failureText);
        return;
    }
    if (answer.emptyBody)
        return;
    if (answer.success) {
        viewVerifyCellphoneOTP();
        return;
    }
    // The request may have come from the identity number page, so the refusal is written there too
    // and its progress bar hidden, before the QR page is restored.
    ui->lbl_checkTckn_err->setText(answer.message);
    ui->pb_checkTckn_check->hide();
    if (answer.code == QLatin1String("OTPMobile403"))
        restoreQrPage(QString::fromUtf8(wizardportal::kVerifyOnMobileFirstText));
    else if (answer.code == QLatin1String("403"))
        restoreQrPage(oneMinuteText());
    else
        restoreQrPage(answer.refusalText());
}

// Prepares the code page for a fresh code. It also runs after a resend, when the cells may still
// hold digits of the previous code.
void CertificateInfoModal::viewVerifyCellphoneOTP()
{
    showPage(PageOtp);
    playAnimation(ui->lbl_smsotp_video, QStringLiteral("://resources/sms-bildirim-400x400.gif"), QSize(400, 400));
    ui->lbl_otp_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
    ui->lbl_otp_err->hide();
    ui->lbl_otp_err->clear();
    for (QLineEdit *cell : activationOtpCells()) {
        cell->clear();
        cell->setAttribute(Qt::WA_MacShowFocusRect, false);
        cell->setEchoMode(QLineEdit::Normal);
        // Removing a filter that was never installed does nothing, so the pair works on the first
        // visit and leaves one filter per cell on later ones.
        cell->removeEventFilter(this);
        cell->installEventFilter(this);
    }
    // Comes after the loop because clearing a filled cell emits textChanged, whose handlers deal
    // with the neighbouring cells. Setting the focus last makes typing start in the first cell.
    ui->itxt_otp_cell_1->setFocus();
}

void CertificateInfoModal::on_btn_otp_verify_clicked()
{
    ui->lbl_otp_err->clear();
    ui->lbl_otp_err->hide();
    const QString code = joinedCode(activationOtpCells());
    // Checked before anything is sent, so an incomplete code costs no request to the portal.
    if (!isSixDigitCode(code)) {
        showBanner(ui->lbl_otp_err, tr("Cep telefonunuza gelen 6 haneli şifreyi eksiksiz giriniz"));
        return;
    }
    activationOtpCode = code;
    server_VerifyOTPActivation(activationOtpCode);
}

void CertificateInfoModal::on_btn_otp_back_clicked() { viewCheckTckn(); }

// Success leads on to setting the PIN. This answer is read with a different envelope from the
// other two requests, so the readers cannot be swapped.
void CertificateInfoModal::serverResponse_VerifyOTPForActivation(QNetworkReply *reply)
{
    const Answer answer = readAnswer(reply, Envelope::lowerCaseErrors(), QStringLiteral("OTP verified"));
    // Neither case says anything about the code itself, so the cells keep their digits and the
    // user can simply press verify again.
    if (answer.transportFailed || answer.emptyBody) {
        restartAnimation(ui->lbl_smsotp_video);
        showBanner(ui->lbl_otp_err,
                   answer.transportFailed ? answer.failureText : tr("Sunucu herhangi bir cevap dönmedi"));
        return;
    }
    if (answer.success) {
        viewSetPIN();
        return;
    }
    restartAnimation(ui->lbl_smsotp_video);
    ui->lbl_otp_err->show();
    if (answer.code != QLatin1String("OTP403"))
        clearSecretFields(PageOtp); // only a mistyped code is corrected in the cells
    if (answer.code == QLatin1String("OTP403")) {
        ui->lbl_otp_err->setText(tr("Tek seferlik şifrenizi hatalı girdiniz, lütfen kontrol ediniz"));
    } else if (answer.code == QLatin1String("O2")) {
        ui->lbl_otp_err->setText(
            tr("Tek seferlik şifreyi 3 dk içinde girmediniz. Yeni tek seferlik şifreniz gönderilmiştir."));
        // The expired code is replaced without a click. When the portal accepts,
        // serverResponse_SendOTPForActivation reopens this page with empty cells.
        server_SendOTPForActivation();
    }
}

// Each cell's handler passes its previous cell, itself and its next cell to checkOTPText. The
// first cell has no previous one, hence the null pointer.
void CertificateInfoModal::on_itxt_otp_cell_1_textChanged(const QString &text)
{
    checkOTPText(text, nullptr, ui->itxt_otp_cell_1, ui->itxt_otp_cell_2);
}
void CertificateInfoModal::on_itxt_otp_cell_2_textChanged(const QString &text)
{
    checkOTPText(text, ui->itxt_otp_cell_1, ui->itxt_otp_cell_2, ui->itxt_otp_cell_3);
}
void CertificateInfoModal::on_itxt_otp_cell_3_textChanged(const QString &text)
{
    checkOTPText(text, ui->itxt_otp_cell_2, ui->itxt_otp_cell_3, ui->itxt_otp_cell_4);
}
void CertificateInfoModal::on_itxt_otp_cell_4_textChanged(const QString &text)
{
    checkOTPText(text, ui->itxt_otp_cell_3, ui->itxt_otp_cell_4, ui->itxt_otp_cell_5);
}
void CertificateInfoModal::on_itxt_otp_cell_5_textChanged(const QString &text)
{
    checkOTPText(text, ui->itxt_otp_cell_4, ui->itxt_otp_cell_5, ui->itxt_otp_cell_6);
}
void CertificateInfoModal::on_itxt_otp_cell_6_textChanged(const QString &text)
{
    // The last cell has no next one, so null marks the end of the row.
    checkOTPText(text, ui->itxt_otp_cell_5, ui->itxt_otp_cell_6, nullptr);
}
