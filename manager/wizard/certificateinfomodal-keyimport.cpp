// Renewal of an "akisp11" card: the portal makes the key pair and the wizard imports it.

#include "certificateinfomodal.h"

#include <easylogging++.h>

#include "velk-pkcs11-store.h"
#include "wizard-form.h"
#include "wizard-helpers.h"

using wizardportal::Answer;
using wizardportal::Envelope;

namespace {

// Far above a 4096-bit component: anything longer is refused before it is decoded.
constexpr int kMaxComponentBase64 = 2048;

// The Base64 text's bytes; empty when it is missing, too long or not Base64.
QByteArray component(const QJsonObject &object, const char *name)
{
    QString text = object.value(QLatin1String(name)).toString();
    if (text.size() > kMaxComponentBase64)
        return {};
    QByteArray latin = text.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    // The Base64 copies of a private part are as secret as the part.
    latin.fill('\0');
    wizardhelpers::wipe(text);
    return decoded ? decoded.decoded : QByteArray();
}

// The same unsigned number, whatever leading zero bytes either encoding carries.
bool sameNumber(const QByteArray &a, const QByteArray &b)
{
    const auto significant = [](const QByteArray &bytes) {
        int start = 0;
        while (start < bytes.size() && bytes.at(start) == '\0')
            ++start;
        return bytes.mid(start);
    };
    return significant(a) == significant(b);
}

void wipe(velk::x509::RsaKeyPair &keyPair)
{
    for (QByteArray *part : {&keyPair.primeQ, &keyPair.primeP, &keyPair.exponentP, &keyPair.exponentQ,
                             &keyPair.primeCoefficient})
        part->fill('\0');
}

} // namespace

void CertificateInfoModal::serverResponse_CreateRsaKeyPairForDunvale(QNetworkReply *reply)
{
    importServerKeyPair(readAnswer(reply, Envelope::standard(), QStringLiteral("CKA_ID generated successfully"), true));
}

void CertificateInfoModal::serverResponse_CreateRsaKeyPairForOthers(QNetworkReply *reply)
{
    importServerKeyPair(readAnswer(reply, Envelope::standard(), QStringLiteral("CKA_ID generated successfully"), true));
}

void CertificateInfoModal::importServerKeyPair(const Answer &answer)
{
    if (reportedDownloadFailure(answer))
        return;
    const QJsonObject data = answer.object.value(QStringLiteral("Data")).toObject();
    const QJsonObject publicValues = data.value(QStringLiteral("PublicKeyValues")).toObject();
    const QJsonObject privateValues = data.value(QStringLiteral("PrivKeyValues")).toObject();
    const QByteArray downloadedCkaId = component(data, "CkaId");
    velk::x509::RsaKeyPair keyPair{component(publicValues, "Modulus"),          component(publicValues, "Exponent"),
                                   component(privateValues, "PrimeQ"),          component(privateValues, "PrimeP"),
                                   component(privateValues, "ExponentP"),       component(privateValues, "ExponentQ"),
                                   component(privateValues, "PrimeCoefficient"), component(privateValues, "PrimeModulus"),
                                   component(privateValues, "PublicExponent")};
    const bool complete =
        !downloadedCkaId.isEmpty() && !keyPair.modulus.isEmpty() && !keyPair.exponent.isEmpty() &&
        !keyPair.primeQ.isEmpty() && !keyPair.primeP.isEmpty() && !keyPair.exponentP.isEmpty() &&
        !keyPair.exponentQ.isEmpty() && !keyPair.primeCoefficient.isEmpty() && !keyPair.primeModulus.isEmpty() &&
        !keyPair.publicExponent.isEmpty();
    // A public key of another pair would leave keys on the token that no certificate matches.
    const bool onePair = complete && sameNumber(keyPair.modulus, keyPair.primeModulus) &&
                         sameNumber(keyPair.exponent, keyPair.publicExponent);
    if (onePair) {
        visualDownloadedCkaIdAndRsaKeyPair(downloadedCkaId, &keyPair);
    } else {
        // A half key pair on the token could never sign: nothing is imported.
        LOG(ERROR) << "The portal's key pair is incomplete";
        showStoreFailure(tr("Sunucudan gelen anahtar çifti eksik."), false);
    }
    wipe(keyPair);
}

void CertificateInfoModal::visualDownloadedCkaIdAndRsaKeyPair(const QByteArray &downloadedCkaId,
                                                              velk::x509::RsaKeyPair *keyPair)
{
    LOG(INFO) << "-------------- RSA KEY PAIR ------------------";
    LOG(INFO) << "Retrieved CKA_ID " << downloadedCkaId.toBase64().toStdString();
    LOG(INFO) << "Public Exponent: " << keyPair->exponent.toBase64().toStdString();
    LOG(INFO) << "Public Modulus: " << keyPair->modulus.toBase64().toStdString();
    auto context = wizardhelpers::tokenContext(getSelectedSmartCard(), pin);
    const QString label = newKeyLabel();
    LOG(INFO) << "Starting importing RSA Key Pair";
    int result = 0;
    try {
        result = velk::kxsigner::pkcs11::storeRsaKeyPair(
            context.get(), downloadedCkaId, label, keyPair->modulus, keyPair->exponent, keyPair->primeP,
            keyPair->primeQ, keyPair->exponentP, keyPair->exponentQ, keyPair->primeCoefficient, keyPair->primeModulus,
            keyPair->publicExponent);
    } catch (int code) {
        result = code;
    } catch (unsigned long code) { // a login refusal other than the PIN's
        result = int(code);
    } catch (...) {
        result = -1;
    }
    context.reset();
    if (result != 0) {
        LOG(WARNING) << "Cannot complete importing RSA Key Pair";
        showStoreFailure(tr("Anahtar çifti karta yüklenirken bir hata ile karşılaşıldı. Hata kodu: ") +
                             QString::number(result),
                         false);
        return;
    }
    LOG(INFO) << "Completed importing RSA Key Pair successfully";
    ckaId = downloadedCkaId;
    keyLabel = label;
    activationOtpCode.clear();
    server_DownloadCertificate();
}
