// A certificate removed from the token, with the keys that share its CKA_ID unless a renewal's new
// key pair holds that CKA_ID, on a worker thread.

#include "certificateinfomodal.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>

#include <easylogging++.h>

#include "wizard-form.h"
#include "wizard-helpers.h"

namespace {

// The token refused the PIN typed.
constexpr int kWrongPin = 27;

} // namespace

void CertificateInfoModal::on_btn_conn_RemoveCertificate_clicked()
{
    LOG(DEBUG) << "Remove Certificate Clicked";
    viewDeleteCertificate();
}

// Fills the page from the current selection and empties the PIN, so each visit needs it typed
// again.
void CertificateInfoModal::viewDeleteCertificate()
{
    playAnimation(ui->lbl_deletecert_video, QStringLiteral("://resources/pin-yeni-400x400.gif"), QSize(400, 400));
    showPage(PageDeleteCertificate);
    const velk::x509::Certificate certificate = getSelectedCertificate();
    ui->lbl_deletecert_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
    ui->lbl_deletecert_certificateHolderCN->setText(selectedHolderName());
    ui->lbl_deletecert_certificateIssuerCN->setText(QString::fromStdString(certificate.issuerCommonName));
    ui->pb_deletecertificate->hide();
    ui->itxt_deleteCert_PIN->clear();
    ui->itxt_deleteCert_PIN->setAttribute(Qt::WA_MacShowFocusRect, false);
    ui->lbl_deletecert_err->clear();
    ui->lbl_deletecert_err->hide();
    ui->itxt_deleteCert_PIN->setFocus();
}

// Guards both ways of starting a deletion. It returns true only when no deletion is running, the
// user chose Yes and the guard still allows going on.
bool CertificateInfoModal::confirmDeletion()
{
    // startDeletion overwrites deletionWorker, which would destroy a worker still at its job. A
    // set pointer therefore refuses the click.
    if (deletionWorker) {
        LOG(INFO) << "A deletion is still running: the click is ignored";
        return false;
    }
    // The question box runs its own event loop, so other events are handled while it is open.
    // mayGoOn() is asked after a Yes, before the deletion starts.
    BoxGuard box(this);
    const bool yes =
        QMessageBox::question(this, tr("e-İmza Sertifikası Silinmesi"),
                              tr("Kart okuyucusunda yüklü e-imza sertifikasını silmek istediğinizden emin misiniz?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    return yes && box.mayGoOn();
}

void CertificateInfoModal::on_btn_deleteCertificate_VerifyPIN_clicked()
{
    ui->lbl_deletecert_err->hide();
    ui->lbl_deletecert_err->setText(tr(""));
    if (ui->itxt_deleteCert_PIN->text().isEmpty()) {
        showBanner(ui->lbl_deletecert_err, tr("Lütfen PIN kodunu giriniz"));
        return;
    }
    if (!confirmDeletion())
        return;
    // No CKA_ID is passed, so there is no new key pair to spare and the matching keys go with the
    // certificate.
    startDeletion(ui->itxt_deleteCert_PIN->text(), std::nullopt, ui->pb_deletecertificate, ui->lbl_deletecert_err);
}

void CertificateInfoModal::on_btn_keypairsucc_deleteCertificate_clicked()
{
    if (!confirmDeletion())
        return;
    // The renewal's new key pair stays, also when it shares the old certificate's CKA_ID.
    startDeletion(pin, ckaId, ui->pb_keypairsucc, ui->lbl_keypairsucc_errMsg);
}

// Starts the worker for either page. The caller's progress bar and error label are captured for
// deletionFinished, so the outcome appears on the page that started the job.
void CertificateInfoModal::startDeletion(const QString &tokenPin, const std::optional<QByteArray> &newKeyPairCkaId,
                                         QProgressBar *progress, QLabel *errorLabel)
{
    // The worker gets a plain pointer to this context, so the member has to outlive it. Both are
    // released together in deletionFinished.
    deletionContext = wizardhelpers::tokenContext(getSelectedSmartCard(), tokenPin);
    const QString serial = QString::fromStdString(getSelectedCertificate().serialNumber);
    LOG(INFO) << "Certificate serial number " << serial.toStdString();
    progress->show();
    // The test is whether a CKA_ID was passed at all, not whether it has any bytes.
    deletionWorker = newKeyPairCkaId
                         ? std::make_unique<Action_DeleteCertificateObjects>(deletionContext.get(), serial, *newKeyPairCkaId)
                         : std::make_unique<Action_DeleteCertificateObjects>(deletionContext.get(), serial);
    // Connected before start(), so that even a very quick result is not missed. With this as the
    // receiver, the handler runs in the dialog's thread, where widgets may be touched.
    connect(deletionWorker.get(), &Action_DeleteCertificateObjects::finished, this,
            [this, progress, errorLabel](int result) { deletionFinished(result, progress, errorLabel); });
    deletionWorker->start(QThread::InheritPriority);
}

void CertificateInfoModal::deletionFinished(int result, QProgressBar *progress, QLabel *errorLabel)
{
    // Read before the worker goes with the job.
    const bool keyPairKept = deletionWorker && deletionWorker->keptKeyPair();
    // Done before the result is looked at, so success and failure both free the job and
    // confirmDeletion can accept another click.
    wizardhelpers::finishTokenJob(deletionWorker, deletionContext);
    progress->hide();
    if (result != 0) {
        // With result 27 the PIN stays in its field to be corrected. Any other error clears it,
        // and both cases show the error text.
        if (result != kWrongPin)
            clearSecretFields(PageDeleteCertificate); // nothing to correct in the PIN typed
        showBanner(errorLabel, errorCodeText(result));
        return;
    }
    // After a renewal whose key pair shares the old CKA_ID, only the certificate went.
    const QString done = keyPairKept ? tr("Eski sertifika silindi; yeni anahtar çifti kartta korundu.")
                                     : tr("Sertifika ve ilgili anahtarlar silindi.");
    // open() returns at once, so the box must outlive this method: it is created on the heap and
    // deletes itself when closed.
    auto *box = new QMessageBox(QMessageBox::Information, tr("İşlem tamamlandı"), done, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("deletionDoneBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The list is read again however the box is closed, so the deleted certificate does not stay
    // on display.
    connect(box, &QMessageBox::finished, this, [this] { listSmartcardsAndCertificates(); });
    box->open();
}

void CertificateInfoModal::on_btn_deletecert_back_clicked() { listSmartcardsAndCertificates(); }
