// The blocked or forgotten user PIN replaced: a one-time code by SMS proves the request, the
// portal hands out the card's security-officer PIN, which sets the new PIN at once and is
// never kept.

#include "certificateinfomodal.h"

#include <algorithm>
#include <cmath>

#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QProgressBar>
#include <QPushButton>

#include <easylogging++.h>

#include "velk-akis-personalisation.h"
#include "velk-akis-pin.h"
#include "wizard-form.h"

using wizardportal::Answer;
using wizardportal::Envelope;

namespace {

// Longest security-officer PIN accepted as text. A longer one is refused in soPinFromReply, before
// it can reach the card.
constexpr int kMaxSoPinDigits = 16;
constexpr unsigned long kKeyPairWithoutCertificate = 7;

// A reply that did not arrive, or arrived empty: the banner says so and the page's animation
// plays again. False when there is an answer to read.
bool reportedUnanswered(const Answer &answer, QLabel *banner, QLabel *animated)
{
    // Only these two cases are handled here. A refusal by the portal counts as an answer, and the
    // caller deals with it.
    if (!answer.transportFailed && !answer.emptyBody)
        return false;
    // A label without an animation returns null here.
    if (QMovie *movie = animated->movie())
        movie->start();
    CertificateInfoModal::showBanner(banner, answer.transportFailed
                                                 ? answer.failureText
                                                 : CertificateInfoModal::tr("Sunucu herhangi bir cevap dönmedi"));
    return true;
}

// Empty text would pass as well, since all_of is true for an empty range. The caller therefore
// tests for emptiness first.
bool allDigits(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

} // namespace

// Checks both entries for the change and reset pages and shows one message at most. The member pin
// changes only when everything passes. For example, 12 and 1234 puts "too short" on the first
// label, while 1234 and 12345 puts the mismatch on the second.
bool CertificateInfoModal::acceptNewPinPair(QLineEdit *first, QLineEdit *second, QLabel *firstError,
                                            QLabel *secondError)
{
    if (const QString problem = newPinProblem(first->text()); !problem.isEmpty()) {
        showBanner(firstError, problem);
        return false;
    }
    QString problem = newPinProblem(second->text());
    // Compared only when the second entry is acceptable by itself, so a too short repeat gets the
    // more exact message.
    if (problem.isEmpty() && first->text() != second->text())
        problem = tr("Girmiş olduğunuz PIN değerleri uyumsuz");
    if (!problem.isEmpty()) {
        showBanner(secondError, problem);
        return false;
    }
    // Later steps read the new PIN from this member, so this method has to run before
    // setPinWithSecurityOfficerPin or the change worker.
    pin = first->text();
    return true;
}

// Unlocks the card with the portal's PIN and sets the one in pin. A result of 0 is success, and
// another value comes from the card. kSoPinUnusable means the card was not touched and the message
// is already on errorLabel, so the caller adds none.
unsigned long CertificateInfoModal::setPinWithSecurityOfficerPin(const Answer &answer, QLabel *errorLabel)
{
    QString soPinText = soPinFromReply(answer.object.value(QStringLiteral("Data")));
    if (soPinText.isEmpty()) {
        LOG(ERROR) << "The portal's security-officer PIN is no number: it is not sent to the card";
        showBanner(errorLabel, QString::fromUtf8(wizardportal::kInvalidReplyText));
        return kSoPinUnusable;
    }
    std::string soPin = soPinText.toStdString();
    std::string newPin = pin.toStdString();
    // soPin has taken its copy by now. Overwriting the text any earlier would send zeros to the
    // card.
    soPinText.fill(QLatin1Char('0'));
    const unsigned long result = velk::kxsigner::pcsc::resetPin(getSelectedSmartCard().slotId, soPin, newPin);
    // Both buffers are overwritten whatever the result, which is why it is held in a variable
    // instead of being returned straight from the call.
    std::fill(soPin.begin(), soPin.end(), '\0');
    std::fill(newPin.begin(), newPin.end(), '\0');
    return result;
}

QString CertificateInfoModal::errorCodeText(long code)
{
    return tr("Hata oluştu. Hata kodu: ") + QString::number(code);
}

// The portal may send the PIN as a JSON number or as a string, and an empty result means neither
// form was usable. A string is passed on as it is, so "00123456" keeps its leading zeros, which a
// number cannot carry.
QString CertificateInfoModal::soPinFromReply(const QJsonValue &data)
{
    if (data.isDouble()) {
        const double value = data.toDouble();
        // Only whole numbers from 0 to 2147483647 pass, so the conversion to an integer loses
        // nothing: 12345678.0 becomes "12345678", while 1.5 and -1 give an empty result.
        if (value >= 0 && value <= 2147483647.0 && std::floor(value) == value)
            return QString::number(qint64(value));
        return {};
    }
    if (data.isString()) {
        const QString text = data.toString();
        if (!text.isEmpty() && text.size() <= kMaxSoPinDigits && allDigits(text))
            return text;
    }
    return {};
}

// Fills cardSerialNumber and ckaId from the selected card. The result code is written on failure
// as well, so callers can show it.
bool CertificateInfoModal::readCardIdentity(unsigned long *result)
{
    // Emptied before the read, so a failure cannot leave the identity of a card read earlier. With
    // tokenSerialNumber empty, server_DownloadCertificate falls back to the card serial read here.
    cardSerialNumber.clear();
    tokenSerialNumber.clear();
    ckaId.clear();
    *result = velk::kxsigner::pcsc::checkIfSmartCardIsPersonalized(getSelectedSmartCard().slotId, &cardSerialNumber,
                                                                   &ckaId);
    // 7: a key pair without its certificate yet, the card that is being activated.
    const bool read = *result == 0 || *result == kKeyPairWithoutCertificate;
    // A good result code is not enough: both values must be there, because the portal requests
    // name the card by one or the other.
    if (read && !ckaId.isEmpty() && !cardSerialNumber.isEmpty())
        return true;
    LOG(ERROR) << "Reading the card's identity failed: " << *result;
    // A half-filled identity is dropped, since callers take a non-empty member as proof that the
    // card has been read.
    cardSerialNumber.clear();
    ckaId.clear();
    return false;
}

void CertificateInfoModal::on_btn_conn_ResetPIN_clicked() { viewResetPINSendOTP(); }

// Sets the page to its starting state: the code can be requested, but the cells and the verify
// button stay disabled until the portal confirms that it was sent.
void CertificateInfoModal::viewResetPINSendOTP()
{
    showPage(PageResetOtp);
    ui->lbl_resetotp_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
    ui->lbl_resetotp_certificateHolderCN->setText(selectedHolderName());
    playAnimation(ui->lbl_resetotp_video, QStringLiteral("://resources/sms-bildirim-400x400.gif"), QSize(400, 400));
    ui->lbl_resetotp_err->hide();
    ui->lbl_resetotp_err->clear();
    for (QLineEdit *cell : resetOtpCells()) {
        cell->clear();
        cell->setEnabled(false);
        cell->setAttribute(Qt::WA_MacShowFocusRect, false);
        // The page can be opened repeatedly. Taking the filter off first leaves it installed once
        // per cell.
        cell->removeEventFilter(this);
        cell->installEventFilter(this);
        // Typing masks earlier cells, so a former visit may have left some in password mode.
        cell->setEchoMode(QLineEdit::Normal);
    }
    ui->btn_resetotp_send->setEnabled(true);
    ui->btn_resetotp_verify->setEnabled(false);
    playAnimation(ui->img_resetotp_SendOtp, QStringLiteral("://resources/loading-indicator-purple-44x44.gif"),
                  QSize(24, 24));
    playAnimation(ui->img_resetotp_VerifyOtp, QStringLiteral("://resources/rolling-white-v2-44x44.gif"),
                  QSize(24, 24));
    // Both spinners are loaded now and hidden, so the click handlers only have to show them.
    ui->img_resetotp_SendOtp->hide();
    ui->img_resetotp_VerifyOtp->hide();
}

void CertificateInfoModal::on_btn_resetotp_send_clicked()
{
    // Digits of an earlier code are of no use with a new one. Clearing raises textChanged with
    // empty text, which does not move the focus.
    for (QLineEdit *cell : resetOtpCells())
        cell->clear();
    ui->lbl_resetotp_err->hide();
    // A card that cannot be read, or holds no CKA_ID, stops here: nothing goes to the portal.
    unsigned long result = 0;
    // A ckaId already known is used again, and the card is read only when there is none.
    if (ckaId.isEmpty() && !readCardIdentity(&result)) {
        showBanner(ui->lbl_resetotp_err, errorCodeText(long(result)));
        return;
    }
    // Blocks a second request while this one is under way. The response slot enables the button
    // again.
    ui->btn_resetotp_send->setEnabled(false);
    ui->img_resetotp_SendOtp->show();
    server_SendOTPForPinReset();
}

void CertificateInfoModal::serverResponse_SendOTPForPinReset(QNetworkReply *reply)
{
    // Done before the reply is read, so the user can ask again after any outcome.
    ui->img_resetotp_SendOtp->hide();
    ui->btn_resetotp_send->setEnabled(true);
    const Answer answer = readAnswer(reply, Envelope::lowerCaseErrors(), QStringLiteral("OTP sent successfully"));
    if (reportedUnanswered(answer, ui->lbl_resetotp_err, ui->lbl_resetotp_video))
        return;
    if (answer.success) {
        ui->lbl_resetotp_err->clear();
        ui->lbl_resetotp_err->hide();
        // From here a code can exist, so the cells and the verify button open together.
        ui->btn_resetotp_verify->setEnabled(true);
        for (QLineEdit *cell : resetOtpCells())
            cell->setEnabled(true);
        ui->itxt_resetotp_cell_1->setFocus();
        return;
    }
    if (QMovie *movie = ui->lbl_resetotp_video->movie())
        movie->start();
    // Code 403 gets the wizard's own text, and other refusals show the text taken from the answer.
    showBanner(ui->lbl_resetotp_err,
               answer.code == QLatin1String("403") ? oneMinuteText() : answer.refusalText());
}

// Checks the joined cells before anything is sent, so an incomplete code costs no request.
void CertificateInfoModal::on_btn_resetotp_verify_clicked()
{
    ui->lbl_resetotp_err->clear();
    ui->lbl_resetotp_err->hide();
    const QString code = joinedCode(resetOtpCells());
    if (!isSixDigitCode(code)) {
        showBanner(ui->lbl_resetotp_err, tr("Cep telefonunuza gelen 6 haneli şifreyi eksiksiz giriniz"));
        return;
    }
    // Stays disabled until serverResponse_VerifyOTPForPinReset, so one code is not submitted twice
    // by a double click.
    ui->btn_resetotp_verify->setEnabled(false);
    ui->img_resetotp_VerifyOtp->show();
    pinResetOtpCode = code;
    server_VerifyOTPForPinReset(pinResetOtpCode);
}

// An accepted code leads straight to the new PIN page. The security-officer PIN is not fetched
// yet: that waits until the user has entered a valid new PIN.
void CertificateInfoModal::serverResponse_VerifyOTPForPinReset(QNetworkReply *reply)
{
    ui->img_resetotp_VerifyOtp->hide();
    ui->btn_resetotp_verify->setEnabled(true);
    const Answer answer = readAnswer(reply, Envelope::lowerCaseErrors(), QStringLiteral("OTP sent successfully"));
    if (reportedUnanswered(answer, ui->lbl_resetotp_err, ui->lbl_resetotp_video))
        return;
    if (answer.success) {
        viewResetPINSetPIN();
        return;
    }
    ui->lbl_resetotp_err->show();
    const bool wrong = answer.code == QLatin1String("OTP403");
    const bool expired = answer.code == QLatin1String("O2");
    if (wrong)
        ui->lbl_resetotp_err->setText(tr("Tek seferlik şifrenizi hatalı girdiniz, lütfen kontrol ediniz."));
    if (expired) {
        ui->lbl_resetotp_err->setText(
            tr("Tek seferlik şifreyi 3 dk içinde girmediniz. Yeni tek seferlik şifreniz gönderilmiştir."));
        ui->btn_resetotp_send->setEnabled(true);
    }
    // A wrong and an expired code are equally useless, so the cells are emptied and typing starts
    // again at the first one.
    if (wrong || expired) {
        for (QLineEdit *cell : resetOtpCells())
            cell->clear();
        ui->itxt_resetotp_cell_1->setFocus();
    }
}

void CertificateInfoModal::viewResetPINSetPIN()
{
    showPage(PageResetPin);
    ui->lbl_reset_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
    ui->lbl_reset_certificateHolderCN->setText(selectedHolderName());
    playAnimation(ui->lbl_reset_video, QStringLiteral("://resources/pin-yeni-400x400.gif"), QSize(400, 400));
    for (QLineEdit *field : {ui->itxt_reset_NewPin1, ui->itxt_reset_NewPin2}) {
        field->clear();
        field->setAttribute(Qt::WA_MacShowFocusRect, false);
    }
    for (QLabel *label : {ui->lbl_reset_err_pin1, ui->lbl_reset_err_pin2, ui->lbl_reset_err}) {
        label->clear();
        label->hide();
    }
    ui->itxt_reset_NewPin1->setFocus();
    // A reply that arrives after the page was left is dropped without running its slot, so the
    // busy state of an earlier visit has to be undone here.
    ui->btn_reset_ResetPin->setEnabled(true);
    ui->pb_reset_pin->hide();
}

void CertificateInfoModal::on_btn_reset_ResetPin_clicked()
{
    for (QLabel *label : {ui->lbl_reset_err_pin1, ui->lbl_reset_err_pin2, ui->lbl_reset_err})
        label->clear();
    ui->lbl_reset_err->hide();
    // The new PIN is settled before the card is read or the portal asked. Once the
    // security-officer PIN arrives it can be used immediately, with no further input from the
    // user.
    if (!acceptNewPinPair(ui->itxt_reset_NewPin1, ui->itxt_reset_NewPin2, ui->lbl_reset_err_pin1,
                          ui->lbl_reset_err_pin2))
        return;
    // The security-officer PIN is asked for one card only: without the card's serial number the
    // request would name no card.
    unsigned long result = 0;
    if (cardSerialNumber.isEmpty() && !readCardIdentity(&result)) {
        showBanner(ui->lbl_reset_err, errorCodeText(long(result)));
        return;
    }
    ui->btn_reset_ResetPin->setEnabled(false);
    ui->pb_reset_pin->show();
    server_GetSoPinAndResetPin();
}

void CertificateInfoModal::serverResponse_GetSoPinAndResetPin(QNetworkReply *reply)
{
    ui->pb_reset_pin->hide();
    // The last argument marks the payload as secret: readAnswer overwrites the raw body after
    // parsing and passes the mark on to the log redaction.
    const Answer answer =
        readAnswer(reply, Envelope::standard(), QStringLiteral("SO PIN received successfully"), true);
    // Every failure ends the busy state with its text: the user may ask again with a new click,
    // never the wizard on its own (each refused try burns one of the card's SO PIN tries).
    ui->btn_reset_ResetPin->setEnabled(true);
    if (reportedUnanswered(answer, ui->lbl_reset_err, ui->lbl_reset_video))
        return;
    if (!answer.success) {
        showBanner(ui->lbl_reset_err, answer.refusalText());
        return;
    }
    const unsigned long result = setPinWithSecurityOfficerPin(answer, ui->lbl_reset_err);
    if (result != 0)
        clearSecretFields(PageResetPin); // the card refused the portal's PIN, not the typed one
    // setPinWithSecurityOfficerPin has already put up its message, and the code text further down
    // would replace it.
    if (result == kSoPinUnusable)
        return;
    if (result == 0) {
        LOG(DEBUG) << "Reset PIN Successful";
        viewChangePINSuccessful();
        return;
    }
    LOG(DEBUG) << "!!! Cannot reset PIN " << result;
    showBanner(ui->lbl_reset_err, errorCodeText(long(result)));
}

void CertificateInfoModal::on_btn_resetotp_back_clicked() { viewSmartCardAndCertificateInfo(); }
void CertificateInfoModal::on_btn_reset_back_clicked() { viewSmartCardAndCertificateInfo(); }
