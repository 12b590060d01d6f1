// The user PIN of the selected card, changed directly on the card over PC/SC.

#include "certificateinfomodal.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <easylogging++.h>

#include "wizard-form.h"

namespace {

// The card refused the current PIN (or the PIN is blocked).
constexpr unsigned long kPinRefused = 27;

} // namespace

// The text is set before the label appears, so an earlier message does not flash up. It uses no
// member state, which lets free functions call it too.
void CertificateInfoModal::showBanner(QLabel *banner, const QString &text)
{
    banner->setText(text);
    banner->show();
}

// Returns the message to show, or an empty string when the entry is acceptable. Lengths 4 to 9
// pass, so 3 and 10 characters each get their own message.
QString CertificateInfoModal::newPinProblem(const QString &entry)
{
    if (entry.isEmpty())
        return tr("Lütfen geçerli bir PIN giriniz");
    if (entry.size() < 4)
        return tr("PIN en az 4 rakamdan oluşmalıdır");
    if (entry.size() > 9)
        return tr("PIN en fazla 9 rakamdan oluşmalıdır");
    return {};
}

// A card may be selected without a certificate. The name is then empty, and getSelectedCertificate
// is not called.
QString CertificateInfoModal::selectedHolderName() const
{
    return hasSelectedCertificate() ? QString::fromStdString(getSelectedCertificate().subjectNameSurname) : QString();
}

// The one place that maps a page to its PIN and code fields. A page that gains such a field needs
// an entry here, or clearSecretFields will skip it. Other pages get an empty list, so clearing
// them does nothing.
QList<QLineEdit *> CertificateInfoModal::secretFields(Page page) const
{
    switch (page) {
    case PageChangePin:
        return {ui->itxtCurrentPin, ui->itxtNewPin1, ui->itxtNewPin2};
    case PageResetOtp:
        return resetOtpCells();
    case PageResetPin:
        return {ui->itxt_reset_NewPin1, ui->itxt_reset_NewPin2};
    case PageOtp:
        return activationOtpCells();
    case PageSetPin:
        return {ui->itxt_setpin_NewPin1, ui->itxt_setpin_NewPin2};
    case PageDeleteCertificate:
        return {ui->itxt_deleteCert_PIN};
    case PageVerifyPin:
        return {ui->itxt_verifypin_NewPin};
    default:
        return {};
    }
}

void CertificateInfoModal::clearSecretFields(Page page)
{
    for (QLineEdit *field : secretFields(page))
        field->clear();
}

void CertificateInfoModal::on_btn_conn_ChangePIN_clicked() { viewChangePIN(); }

// Empties the fields and the banner on each opening, so nothing typed on an earlier visit is left.
// The attribute turns off the focus ring macOS draws around the fields.
void CertificateInfoModal::viewChangePIN()
{
    playAnimation(ui->lbl_chpin_video, QStringLiteral("://resources/pin-yeni-400x400.gif"), QSize(400, 400));
    showPage(PageChangePin);
    ui->lbl_chpin_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
    ui->lbl_chpin_certificateHolderCN->setText(selectedHolderName());
    for (QLineEdit *field : {ui->itxtCurrentPin, ui->itxtNewPin1, ui->itxtNewPin2}) {
        field->clear();
        field->setAttribute(Qt::WA_MacShowFocusRect, false);
    }
    ui->lbl_chpin_err->clear();
    ui->lbl_chpin_err->hide();
    ui->itxtCurrentPin->setFocus();
}

void CertificateInfoModal::on_btnChangePin_clicked()
{
    // One change at a time: every refused try costs the card one.
    if (pinChangeWorker)
        return;
    ui->lbl_chpin_err->clear();
    ui->lbl_chpin_err->hide();
    // The current PIN only has to be present here, as the card itself judges whether it is right.
    if (ui->itxtCurrentPin->text().isEmpty()) {
        showBanner(ui->lbl_chpin_err, tr("Lütfen geçerli bir PIN giriniz"));
        return;
    }
    // This page has a single error label, so it serves both entries. On success the call has
    // stored the new PIN in pin, which the worker below takes as its third argument.
    if (!acceptNewPinPair(ui->itxtNewPin1, ui->itxtNewPin2, ui->lbl_chpin_err, ui->lbl_chpin_err))
        return;

    LOG(DEBUG) << "Changing the user PIN";
    ui->btnChangePin->setEnabled(false);
    pinChangeWorker = std::make_unique<Action_ChangePin>(getSelectedSmartCard().slotId, ui->itxtCurrentPin->text(), pin);
    connect(pinChangeWorker.get(), &Action_ChangePin::finished, this, [this](unsigned long result) {
        // The signal can arrive while the thread is still winding down, and a QThread must not be
        // destroyed while it runs. Hence the wait before the reset, which also reopens the guard
        // at the top.
        pinChangeWorker->wait();
        pinChangeWorker.reset();
        ui->btnChangePin->setEnabled(true);
        if (result == 0) {
            LOG(DEBUG) << "Change PIN Successful";
            viewChangePINSuccessful();
        } else if (result == kPinRefused) {
            // The entries stay in place here, so the user can correct the current PIN without
            // typing the new one twice again.
            showBanner(ui->lbl_chpin_err, tr("Mevcut PIN'ininz doğrulanamadı. Tekrar kontrol ediniz."));
        } else {
            LOG(DEBUG) << "!!! Cannot change PIN " << result;
            clearSecretFields(PageChangePin); // nothing to correct in them
            showBanner(ui->lbl_chpin_err, tr("PIN değiştirilememektedir: ") + QString::number(result));
        }
    });
    pinChangeWorker->start(QThread::InheritPriority);
}

// Also the closing page of a PIN reset, so it relies only on the selected card and certificate,
// not on fields of the change page.
void CertificateInfoModal::viewChangePINSuccessful()
{
    showPage(PageChangePinSuccessful);
    ui->lbl_chpinsucc_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
    ui->lbl_chpinsucc_certificateHolderCN->setText(selectedHolderName());
}

void CertificateInfoModal::on_btn_chpin_back_clicked() { viewSmartCardAndCertificateInfo(); }
void CertificateInfoModal::on_btn_chpinsucc_back_clicked() { viewSmartCardAndCertificateInfo(); }
