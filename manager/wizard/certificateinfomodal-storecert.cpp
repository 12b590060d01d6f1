// The activated card's first PIN (set with the security-officer PIN the portal hands out), the
// issued certificate downloaded, confirmed to the portal and written onto the card.

#include "certificateinfomodal.h"

#include <QIntValidator>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>

#include <easylogging++.h>

#include "velk-akis-personalisation.h"
#include "wizard-form.h"
#include "wizard-helpers.h"

using wizardportal::Answer;
using wizardportal::Envelope;

namespace {

// Counts characters of base64 text, not bytes: 65536 characters decode to at most 49152 bytes.
constexpr int kMaxCertificateBase64 = 64 * 1024;

} // namespace

// Brings the page back to its starting state on each showing: empty fields, hidden errors, enabled
// button.
void CertificateInfoModal::viewSetPIN()
{
    playAnimation(ui->lbl_setpin_video, QStringLiteral("://resources/pin-yeni-400x400.gif"), QSize(400, 400));
    showPage(PageSetPin);
    ui->lbl_setpin_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
    for (QLineEdit *field : {ui->itxt_setpin_NewPin1, ui->itxt_setpin_NewPin2}) {
        field->clear();
        field->setAttribute(Qt::WA_MacShowFocusRect, false);
        // Installed once per field. setValidator() does not delete the one it replaces, so
        // creating one at each showing would pile up children on the field. The range means four
        // to nine digits, but a short entry such as 12 can still be typed, so the click handler
        // has to check the pair itself.
        if (!field->validator())
            field->setValidator(new QIntValidator(1000, 999999999, field));
    }
    for (QLabel *label : {ui->lbl_setpin_err_pin1, ui->lbl_setpin_err_pin2}) {
        label->clear();
        label->hide();
    }
    endFirstPinSetting(); // a reply of an earlier showing is dropped with its page
    ui->itxt_setpin_NewPin1->setFocus();
}

// In a renewal the accepted PIN is enough and the wizard goes straight to storing. For a first
// issue the card must be identified, and the portal is then asked for the security-officer PIN;
// the work continues in serverResponse_GetSoPinAndSetFirstPin().
void CertificateInfoModal::on_btn_setpin_SetPIN_clicked()
{
    // Clicks queued meanwhile must not ask again: each GetTokenPin reply is presented to the
    // card as its security-officer PIN.
    if (settingFirstPin)
        return;
    for (QLabel *label : {ui->lbl_setpin_err_pin1, ui->lbl_setpin_err_pin2}) {
        label->clear();
        label->hide();
    }
    if (!acceptNewPinPair(ui->itxt_setpin_NewPin1, ui->itxt_setpin_NewPin2, ui->lbl_setpin_err_pin1,
                          ui->lbl_setpin_err_pin2))
        return;
    if (renewalMode) {
        LOG(INFO) << "Başarılı bir şekilde PIN kodunu aldı";
        viewStoreCertificate();
        return;
    }
    // The security-officer PIN is asked for one named card only.
    int result = 0;
    // Read anew at the click, so a serial number left from an earlier token is not sent. A failed
    // read makes it empty and leaves the code in result.
    tokenSerialNumber = QString::fromStdString(tokenInfoOf(getSelectedSmartCard(), &result).serialNumber);
    // Either serial number is enough. The card's own identity is read only when both are empty,
    // and if that fails too nothing is requested.
    if (tokenSerialNumber.isEmpty() && cardSerialNumber.isEmpty()) {
        unsigned long read = 0;
        if (!readCardIdentity(&read)) {
            // The token's error is shown first. If the token answered without error but with an
            // empty serial number, result is 0 and the code of the identity read is shown instead.
            showBanner(ui->lbl_setpin_err_pin2, errorCodeText(result != 0 ? result : long(read)));
            return;
        }
    }
    // Set after the last early return, so a rejected PIN or unreadable card leaves the button
    // usable. endFirstPinSetting() undoes both lines.
    settingFirstPin = true;
    ui->btn_setpin_SetPIN->setEnabled(false);
    server_GetSoPinAndSetFirstPin();
}

// Ends the busy state set by the click. Calling it when nothing is running does no harm, which
// viewSetPIN() relies on.
void CertificateInfoModal::endFirstPinSetting()
{
    settingFirstPin = false;
    ui->btn_setpin_SetPIN->setEnabled(true);
}

// Prefers the token's serial number as text; otherwise the card's bytes are written in hex, so 0A
// 1F becomes "0a1f".
QString CertificateInfoModal::soPinRequestSerial() const
{
    return !tokenSerialNumber.isEmpty() ? tokenSerialNumber : QString::fromLatin1(cardSerialNumber.toHex());
}

// Uses the portal's security-officer PIN to set the PIN typed by the user. The scope guard ends
// the busy state on each return path, including after a failed or empty reply.
void CertificateInfoModal::serverResponse_GetSoPinAndSetFirstPin(QNetworkReply *reply)
{
    const Answer answer = readAnswer(reply, Envelope::standard(), QStringLiteral("Token PIN Received"), true);
    // Busy until the card call below has returned.
    const auto done = qScopeGuard([this] { endFirstPinSetting(); });
    if (answer.transportFailed || answer.emptyBody || !answer.success)
        return;
    const velk::kxsigner::pkcs11::PKCS11Card card = getSelectedSmartCard();
    LOG(INFO) << "Selected smartcard slot ID: " << card.slotId;
    LOG(INFO) << "Selected smartcard label: " << card.tokenLabel;
    const unsigned long result = setPinWithSecurityOfficerPin(answer, ui->lbl_setpin_err_pin2);
    if (result != 0)
        clearSecretFields(PageSetPin); // the card refused the portal's PIN, not the typed one
    // Tested before the general failure branch, because this value is a marker and not a card
    // error to be shown as a code.
    if (result == kSoPinUnusable)
        return;
    if (result != 0) {
        // Shown, and never tried again without a new click: each refused try burns one.
        LOG(DEBUG) << "!!! Cannot reset PIN " << result;
        showBanner(ui->lbl_setpin_err_pin2, errorCodeText(long(result)));
        return;
    }
    LOG(DEBUG) << "Reset PIN Successful";
    viewStoreCertificate();
}

// Runs both on first arrival and from the Retry button, so it restores the progress display and
// hides the previous error before starting.
void CertificateInfoModal::viewStoreCertificate()
{
    showPage(PageStoreCert);
    ui->lbl_cert_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
    ui->pb_storecert->show();
    ui->lbl_storecert_progress->show();
    ui->lbl_storecert_errMsg->hide();
    ui->lbl_storecert_errMsg->clear();
    ui->btn_storeCert_Retry->hide();
    playAnimation(ui->img_cert_StoringCert, QStringLiteral("://resources/rolling-white-v2-44x44.gif"), QSize(22, 22));
    // A certificate the portal already handed out whose store failed is stored again: the
    // portal may refuse a second download.
    if (!finalisedCertificate.isEmpty()) {
        // A first certificate is written directly in this thread, a renewed one by a worker
        // thread.
        if (renewalMode)
            visualNewCertificateDownloaded(finalisedCertificate);
        else
            visualFirstCertificateDownloaded(finalisedCertificate);
        return;
    }
    server_DownloadCertificate();
}

// Storing can be in progress on either of two pages, so the failure goes to the widgets of the
// page now shown.
void CertificateInfoModal::showStoreFailure(const QString &text, bool offerRetry)
{
    if (currentPage() == PageStoreKeyPairCert) {
        showKeyPairFailure(text, offerRetry);
        return;
    }
    ui->pb_storecert->hide();
    ui->lbl_storecert_progress->hide();
    showBanner(ui->lbl_storecert_errMsg, text);
    ui->btn_storeCert_Retry->setVisible(offerRetry);
}

// offerRetry alone does not show the button: after a refused download it is true, yet with no
// finalised certificate there is nothing to store and the button stays hidden.
void CertificateInfoModal::showKeyPairFailure(const QString &text, bool offerRetry)
{
    ui->pb_createkeypair->hide();
    ui->lbl_keypair_progress->hide();
    showBanner(ui->lbl_keypair_errMsg, text);
    // Only a store can be tried again here: the certificate is kept, the keys are on the token.
    ui->btn_keypair_Retry->setVisible(offerRetry && !finalisedCertificate.isEmpty());
}

// Stores the kept certificate again without a new download or new keys. It does nothing while a
// store is running, since both would use the same worker and context members.
void CertificateInfoModal::retryRenewalStore()
{
    if (storeWorker || finalisedCertificate.isEmpty())
        return;
    ui->btn_keypair_Retry->hide();
    ui->lbl_keypair_errMsg->clear();
    ui->lbl_keypair_errMsg->hide();
    ui->pb_createkeypair->show();
    ui->lbl_keypair_progress->show();
    visualNewCertificateDownloaded(finalisedCertificate);
}

// Returns true when the answer ends the step, so callers just return. A refusal offers a retry, a
// transport failure does not, and an empty body ends the step without a message.
bool CertificateInfoModal::reportedDownloadFailure(const Answer &answer)
{
    if (answer.transportFailed) {
        showStoreFailure(answer.failureText, false);
        return true;
    }
    if (answer.emptyBody)
        return true;
    if (answer.success)
        return false;
    showStoreFailure(answer.code == QLatin1String("CRM_Err403") ? QString::fromUtf8(wizardportal::kVerifyOnMobileFirstText)
                                                                 : answer.refusalText(),
                     true);
    return true;
}

void CertificateInfoModal::serverResponse_DownloadCertificate(QNetworkReply *reply)
{
    finaliseDownloadedCertificate(readAnswer(reply, Envelope::standard(), QStringLiteral("Certificate Downloaded")));
}

// Checks the downloaded certificate before telling the portal that it arrived. The identity and
// serial numbers in the confirmation are read from the certificate itself, not from the reply
// around it.
void CertificateInfoModal::finaliseDownloadedCertificate(const Answer &answer)
{
    if (reportedDownloadFailure(answer))
        return;
    const QString encoded =
        answer.object.value(QStringLiteral("Data")).toObject().value(QStringLiteral("certFile")).toString();
    // left() bounds the work on an oversized reply, and the size test below rejects it: of 70000
    // characters 65536 are decoded, but the result is not used. Illegal base64 characters end the
    // decoding instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(encoded.left(kMaxCertificateBase64).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    velk::x509::Certificate record;
    // The order matters: the parser runs only on non-empty decoded bytes, and record is looked at
    // only after the parser has returned 0.
    const bool readable = encoded.size() <= kMaxCertificateBase64 && decoded && !decoded.decoded.isEmpty() &&
                          velk::x509::buildCertificateFromData(decoded.decoded, &record) == 0 &&
                          !record.serialNumber.empty();
    if (!readable) {
        // Never confirmed to the portal nor written to the card.
        LOG(ERROR) << "The downloaded certificate does not decode";
        showStoreFailure(tr("İndirilen sertifika okunamadı."), true);
        return;
    }
    // Kept before the request goes out because the confirmation's handler reads it. It becomes
    // finalisedCertificate only after the portal has confirmed.
    downloadedCertificate = decoded.decoded;
    LOG(DEBUG) << "Downloaded certificate with size : " << downloadedCertificate.size() << " bytes";
    server_DownloadCertificateCompleted(QString::fromStdString(record.subjectIdentityNumber),
                                        QString::fromStdString(record.serialNumber));
}

// With pageLeft set, nothing is shown or written to the card; a confirmed certificate is just
// kept, and viewStoreCertificate() picks it up later. Otherwise storing starts at once.
void CertificateInfoModal::serverResponse_DownloadCertificateCompleted(QNetworkReply *reply, bool pageLeft)
{
    const Answer answer = readAnswer(reply, Envelope::standard(), QStringLiteral("Certificate Download Completed"));
    if (pageLeft) {
        // The portal's confirmation counts wherever the user went: the certificate waits for
        // the storing page to be shown again.
        if (!answer.transportFailed && !answer.emptyBody && answer.success) {
            finalisedCertificate = downloadedCertificate;
            LOG(INFO) << "The confirmed certificate is kept until it is stored";
        }
        return;
    }
    if (reportedDownloadFailure(answer))
        return;
    if (renewalMode)
        visualNewCertificateDownloaded(downloadedCertificate);
    else
        visualFirstCertificateDownloaded(downloadedCertificate);
}

// Writes the certificate within this call, so the window waits for the card. finalisedCertificate
// is set first so that each failure below leaves it ready for Retry.
void CertificateInfoModal::visualFirstCertificateDownloaded(const QByteArray &der)
{
    finalisedCertificate = der;
    // The certificate is written under the key's identifier; without one it could not be tied to
    // its key on the card.
    if (ckaId.isEmpty()) {
        showStoreFailure(tr("Kartın anahtar kimliği okunamadı."), true);
        return;
    }
    const unsigned long result =
        velk::kxsigner::pcsc::storeCertificate(getSelectedSmartCard().slotId, pin, ckaId, der);
    if (result != 0) {
        LOG(DEBUG) << "!!! Cannot store certificate " << result;
        showStoreFailure(tr("Sertifika karta yüklenemedi. Hata kodu: ") + QString::number(result), true);
        return;
    }
    LOG(DEBUG) << "Store Certificate Successful";
    // Cleared only after the card has accepted it. If it stayed, the next viewStoreCertificate()
    // would store this certificate again instead of downloading.
    finalisedCertificate.clear();
    viewStoreCertificateSuccessful();
}

// Writes the renewed certificate on a worker thread and continues in the finished handler. If a
// worker is already running, the bytes are kept but no second job is started.
void CertificateInfoModal::visualNewCertificateDownloaded(const QByteArray &der)
{
    finalisedCertificate = der;
    if (storeWorker)
        return;
    // The worker receives a bare pointer to this context, so the member must outlive the job; both
    // are handed to finishTokenJob() together.
    storeContext = wizardhelpers::tokenContext(getSelectedSmartCard(), pin);
    storeWorker = std::make_unique<Action_StoreCertificate>(storeContext.get(), ckaId, keyLabel, der);
    // Connected before start(), so a job that ends quickly is not missed. With this as receiver
    // the lambda runs in the dialog's thread, where widgets may be changed.
    connect(storeWorker.get(), &Action_StoreCertificate::finished, this, [this, der](int result) {
        // Comes before the result is examined, because retryRenewalStore() refuses to run while
        // storeWorker is set.
        wizardhelpers::finishTokenJob(storeWorker, storeContext);
        if (result != 0) {
            LOG(WARNING) << "Importing the X509 certificate failed: " << result;
            showKeyPairFailure(tr("Sertifika yüklenirken bir hata ile karşılaşıldı. Hata kodu: ") +
                                   QString::number(result),
                               true);
            return;
        }
        LOG(INFO) << "Completed importing of the X509 certificate successfully";
        finalisedCertificate.clear();
        ui->img_keypair_CreatingKeyPair->show();
        ui->img_keypair_StoringCert->show();
        viewCertificateRenewalSuccessful(der);
    });
    storeWorker->start(QThread::InheritPriority);
}

void CertificateInfoModal::viewStoreCertificateSuccessful()
{
    showPage(PageStoreCertSucc);
    ui->lbl_storecertsucc_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
}

void CertificateInfoModal::on_btn_setpin_back_clicked() { viewShowQRCode(); }
// Goes back through viewStoreCertificate(), which stores a kept certificate or, with none kept,
// downloads again.
void CertificateInfoModal::on_btn_storeCert_Retry_clicked() { viewStoreCertificate(); }
void CertificateInfoModal::on_btn_storecert_back_clicked() { viewShowQRCode(); }
void CertificateInfoModal::on_btn_storecertsucc_retry_clicked() { listSmartcardsAndCertificates(); }
