// Renewal after the identity check: the token's PIN checked on a worker, the key-pair page that
// picks how the new key pair is made, and the page that shows the old and the new certificate.

#include "certificateinfomodal.h"

#include <QMovie>
#include <QPushButton>

#include <easylogging++.h>

#include "wizard-form.h"
#include "wizard-helpers.h"

// Asks for the token's PIN before any key is made. A correct PIN leads from the button's handler
// to viewCreateKeyPairAndCertificate. The input and the error of an earlier attempt are cleared
// first, so a PIN typed before does not linger in the field.
void CertificateInfoModal::viewVerifyPIN()
{
    playAnimation(ui->lbl_verifypin_video, QStringLiteral("://resources/pin-yeni-400x400.gif"), QSize(400, 400));
    showPage(PageVerifyPin);
    ui->lbl_verifypin_smartcardName->setText(QString::fromStdString(getSelectedSmartCard().terminal));
    const velk::x509::Certificate certificate = getSelectedCertificate();
    ui->lbl_verifyPIN_certificateHolderCN->setText(QString::fromStdString(certificate.subjectNameSurname));
    ui->lbl_verifyPIN_certificateIssuerCN->setText(QString::fromStdString(certificate.issuerCommonName));
    ui->pb_verifyPIN->hide();
    ui->itxt_verifypin_NewPin->clear();
    ui->lbl_verifypin_err_pin->clear();
    ui->lbl_verifypin_err_pin->hide();
    ui->itxt_verifypin_NewPin->setFocus();
}

// Checks the typed PIN by a login on a worker thread, so the window stays responsive while the
// token answers. The outcome arrives in the finished handler, which either shows an error or goes
// on to the key-pair page.
void CertificateInfoModal::on_btn_verifypin_VerifyPIN_clicked()
{
    // One check at a time: two would use the token at once.
    if (verifyWorker)
        return;
    ui->lbl_verifypin_err_pin->hide();
    ui->lbl_verifypin_err_pin->clear();
    const QString typed = ui->itxt_verifypin_NewPin->text();
    if (typed.isEmpty()) {
        showBanner(ui->lbl_verifypin_err_pin, tr("Lütfen PIN kodunu giriniz"));
        return;
    }
    // Kept in a member because the worker is handed a raw pointer: the context has to live until
    // the job has ended.
    verifyContext = wizardhelpers::tokenContext(getSelectedSmartCard(), typed);
    ui->pb_verifyPIN->show();
    verifyWorker = std::make_unique<Action_VerifyPIN>(verifyContext.get());
    // Naming this dialog as the receiver makes the handler run in the dialog's thread, where
    // widgets may be touched, although the signal comes from the worker.
    connect(verifyWorker.get(), &Action_VerifyPIN::finished, this, [this, typed](int result) {
        // Comes first on success and failure alike: the guard at the top of the click handler
        // refuses a new check while verifyWorker is set.
        wizardhelpers::finishTokenJob(verifyWorker, verifyContext);
        ui->pb_verifyPIN->hide();
        if (result != 0) {
            showBanner(ui->lbl_verifypin_err_pin, tr("Hatalı PIN Kodu"));
            LOG(WARNING) << "Cannot login to the smartcard reader due to error code " << result;
            return;
        }
        LOG(INFO) << "Completed login successfully";
        // Stored after a successful login, so the later token steps, such as the key import, work
        // with a PIN the token has accepted. clearCardState wipes it again.
        pin = typed;
        viewCreateKeyPairAndCertificate();
    });
    verifyWorker->start(QThread::InheritPriority);
}

// Shows the progress page and starts one of three portal requests, chosen by the card's library
// and, for "akisp11", by the issuer. The rest of the renewal continues from the replies.
void CertificateInfoModal::viewCreateKeyPairAndCertificate()
{
    showPage(PageStoreKeyPairCert);
    const velk::kxsigner::pkcs11::PKCS11Card card = getSelectedSmartCard();
    const velk::x509::Certificate certificate = getSelectedCertificate();
    ui->lbl_keypair_smartcardName->setText(QString::fromStdString(card.terminal));
    ui->lbl_keypair_certificateHolderCN->setText(QString::fromStdString(certificate.subjectNameSurname));
    ui->lbl_keypair_certificateIssuerCN->setText(QString::fromStdString(certificate.issuerCommonName));
    ui->pb_createkeypair->show();
    ui->lbl_keypair_progress->show();
    ui->lbl_keypair_errMsg->clear();
    ui->lbl_keypair_errMsg->hide();
    ui->btn_keypair_Retry->hide();
    // The page can be opened more than once; the unique connection keeps one click from triggering
    // several retries.
    connect(ui->btn_keypair_Retry, &QPushButton::clicked, this, &CertificateInfoModal::retryRenewalStore,
            Qt::UniqueConnection);
    ui->img_keypair_CreatingKeyPair->hide();
    ui->img_keypair_StoringCert->hide();
    playAnimation(ui->img_keypair_StoringCert, QStringLiteral("://resources/rolling-white-v2-44x44.gif"), QSize(22, 22));

    const velk::kxsigner::pkcs11::TokenInfo info = tokenInfoOf(card);
    const QString description = deviceDescription(info);
    // Read from the token now, since clearCardState empties the member whenever the selected card
    // changes.
    tokenSerialNumber = QString::fromStdString(info.serialNumber);
    // Cards of other libraries make the key pair themselves and need just an identifier from the
    // portal. For "akisp11" the portal supplies the whole pair, which importServerKeyPair then
    // writes to the card.
    if (card.library != "akisp11") {
        LOG(INFO) << "Smartcard is " << card.library << ", creating key pair on smartcard";
        server_GenerateCkaId(tokenSerialNumber, description);
        return;
    }
    LOG(INFO) << "Smartcard is AKIS, downloading RSA Key Pair from CA";
    if (certificate_expiry::isOwnIssuer(certificate))
        server_CreateRsaKeyPairForDunvale(tokenSerialNumber, description);
    else
        server_CreateRsaKeyPairForOthers(tokenSerialNumber, description);
}

// Sets the new certificate, parsed from its DER bytes, beside the one it replaces.
void CertificateInfoModal::viewCertificateRenewalSuccessful(const QByteArray &certificateDer)
{
    velk::x509::Certificate renewed;
    velk::x509::buildCertificateFromData(certificateDer, &renewed);
    showPage(PageStoreKeyPairCertSucc);
    ui->pb_keypairsucc->hide();
    ui->lbl_keypairsucc_errMsg->clear();
    ui->lbl_keypairsucc_errMsg->hide();
    ui->lbl_keypairsucc_newCertificateHolderCN->setText(QString::fromStdString(renewed.subjectNameSurname));
    ui->lbl_keypairsucc_newCertificateIssuerCN->setText(QString::fromStdString(renewed.issuerCommonName));
    ui->lbl_keypairsucc_newCertNotBefore->setText(buildDateTimeStringForTurkiye(renewed.notBefore));
    ui->lbl_keypairsucc_newCertNotAfter->setText(buildDateTimeStringForTurkiye(renewed.notAfter));
    // Still the replaced certificate, because the lists have not been read again at this point. A
    // new listing before this line would lose the old values.
    const velk::x509::Certificate old = getSelectedCertificate();
    ui->lbl_keypairsucc_oldCertificateHolderCN->setText(QString::fromStdString(old.subjectNameSurname));
    ui->lbl_keypairsucc_oldCertificateIssuerCN->setText(QString::fromStdString(old.issuerCommonName));
    ui->lbl_keypairsucc_oldCertNotAfter->setText(buildDateTimeStringForTurkiye(old.notAfter));
}

// The fresh listing picks up the new certificate, ends the renewal mode and wipes the PIN.
void CertificateInfoModal::on_btn_keypairsucc_listSmartcards_clicked() { listSmartcardsAndCertificates(); }
