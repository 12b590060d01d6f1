// Renewal with a key pair the token generates itself: the portal names the CKA_ID, the token
// makes the keys under it, and the portal issues the certificate for the new public key.

#include "certificateinfomodal.h"

#include <QUuid>

#include <easylogging++.h>

#include "wizard-form.h"
#include "wizard-helpers.h"

using wizardportal::Answer;
using wizardportal::Envelope;

namespace {

// A CKA_ID longer than this is no portal's: refused before it reaches the token.
constexpr int kMaxCkaIdBase64 = 256;

} // namespace

// The label is a fixed eight-character prefix plus a random UUID. Id128 writes the UUID as 32 hex
// digits without braces or dashes, so a label has 40 characters and two generations on one token
// do not share it.
QString CertificateInfoModal::newKeyLabel()
{
    return QStringLiteral("Dunvale-") + QUuid::createUuid().toString(QUuid::Id128);
}

// First step of the on-token renewal: takes Data.ckaIdBase64 out of the reply, decodes it and
// hands the bytes to visualDownloadedCkaId. A missing or wrongly typed field gives an empty string
// through the chained lookups, so it ends in the same refusal as bad Base64.
void CertificateInfoModal::serverResponse_GenerateCkaId(QNetworkReply *reply)
{
    const Answer answer = readAnswer(reply, Envelope::standard(), QStringLiteral("CKA_ID generated successfully"));
    if (reportedDownloadFailure(answer))
        return;
    const QString encoded =
        answer.object.value(QStringLiteral("Data")).toObject().value(QStringLiteral("ckaIdBase64")).toString();
    // The cut bounds the decoding work: 256 characters give at most 192 bytes. Because the cut
    // text may itself decode well, the full length is still tested below.
    const auto decoded = QByteArray::fromBase64Encoding(encoded.left(kMaxCkaIdBase64).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (encoded.size() > kMaxCkaIdBase64 || !decoded || decoded.decoded.isEmpty()) {
        // Keys under an empty or unreadable CKA_ID could never be matched to their certificate.
        LOG(ERROR) << "The portal's reply holds no usable CKA_ID";
        showStoreFailure(tr("Sunucudan anahtar kimliği alınamadı."), false);
        return;
    }
    visualDownloadedCkaId(decoded.decoded);
}

void CertificateInfoModal::visualDownloadedCkaId(const QByteArray &downloadedCkaId)
{
    // A worker still held means a generation is running. A second reply must not replace the
    // ckaId, the label or the context that this worker was started with.
    if (keyGenerationWorker)
        return;
    LOG(INFO) << "Retrieved CKA_ID " << downloadedCkaId.toBase64().toStdString();
    // Kept as a member because server_GenerateCertificateWithPublicKey sends it again once the
    // keys exist.
    ckaId = downloadedCkaId;
    keyLabel = newKeyLabel();
    // The worker gets only a raw pointer to this context, so the context is created first and held
    // in a member until the job is over.
    keyGenerationContext = wizardhelpers::tokenContext(getSelectedSmartCard(), pin);
    keyGenerationWorker = std::make_unique<Action_GenerateRsaKeys>(keyGenerationContext.get(), ckaId, keyLabel);
    connect(keyGenerationWorker.get(), &Action_GenerateRsaKeys::finished, this,
            [this](int result, const QByteArray &modulus, const QByteArray &exponent) {
                // Runs before the result is looked at, so failure and success give up the worker
                // and its context in the same way.
                wizardhelpers::finishTokenJob(keyGenerationWorker, keyGenerationContext);
                if (result != 0) {
                    LOG(WARNING) << "Cannot complete RSA key generation !! " << result;
                    ui->pb_createkeypair->hide();
                    showBanner(ui->lbl_keypair_errMsg,
                               tr("Anahtar çifti oluşturulurken bir hata ile karşılaşıldı. Hata kodu: ") +
                                   QString::number(result));
                    return;
                }
                LOG(INFO) << "Completed RSA key generation successfully";
                ui->img_keypair_CreatingKeyPair->show();
                ui->img_keypair_StoringCert->hide();
                QByteArray publicKey;
                // The token returns modulus and exponent separately, while the portal wants one
                // DER public key. An empty encoding counts as a failure, so no request goes out
                // without a key.
                if (!velk::x509::rsaPublicKeyDerFromModExp(modulus, exponent, publicKey) || publicKey.isEmpty()) {
                    ui->pb_createkeypair->hide();
                    showBanner(ui->lbl_keypair_errMsg, tr("Anahtar çifti oluşturulurken bir hata ile karşılaşıldı."));
                    return;
                }
                server_GenerateCertificateWithPublicKey(tokenSerialNumber, QString::fromLatin1(publicKey.toBase64()));
            });
    // The finished signal is connected before the start, so even a job that ends at once is heard.
    keyGenerationWorker->start(QThread::InheritPriority);
}

void CertificateInfoModal::serverResponse_GenerateCertificateWithPublicKey(QNetworkReply *reply)
{
    finaliseDownloadedCertificate(
        readAnswer(reply, Envelope::standard(), QStringLiteral("Certificate downloaded successfully")));
}
