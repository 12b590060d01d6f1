/*
 * Runs token operations off the caller's thread and turns their outcome into one signal. The
 * workers on a signer context pass their library call through runCatchingCodes, so a returned code
 * and a thrown one reach the receiver in the same way. Storing and deleting also list the token's
 * objects before they signal. The PIN change uses no context: it owns copies of both PINs and
 * clears them in its destructor.
 */
#include "tokenactions.h"

#include <QDebug>

#include <functional>
#include <vector>

#include <openssl/crypto.h>

#include "velk-akis-pin.h"
#include "velk-pkcs11-admin.h"
#include "velk-pkcs11-slots.h"
#include "velk-pkcs11-store.h"

namespace p11 = velk::kxsigner::pkcs11;

namespace {

constexpr int ERROR_UNDEFINED_SIGNER_EXCEPTION = 12;

// The library throws its codes as int or unsigned long; a worker reports them as its result.
// Anything else thrown would end the process from a thread, so it becomes the library's
// undefined-error code.
int runCatchingCodes(const std::function<int()> &operation)
{
    try {
        return operation();
    } catch (int code) {
        return code;
    } catch (unsigned long code) {
        // The signals carry an int, and PKCS#11 return values such as CKR_PIN_INCORRECT (160) fit
        // into it.
        return static_cast<int>(code);
    } catch (...) {
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }
}

// The token's objects after a change, for the log; its result is not the worker's.
void logTokenObjects(p11::SignerContext *context)
{
    // The wrapper is needed here as well: a throw from the listing must neither end the thread nor
    // replace the result of the operation before it.
    runCatchingCodes([context] { return p11::listAllObjectsWithLogin(context); });
}

} // namespace

Action_VerifyPIN::Action_VerifyPIN(p11::SignerContext *context, QObject *parent)
    : TokenAction(context, parent)
{
}

void Action_VerifyPIN::run()
{
    const int result = runCatchingCodes([this] { return p11::verifyPIN(context); });
    // Emitted from inside run, so the thread has not ended yet when the signal goes out; it must
    // be waited for before the worker is deleted.
    emit finished(result);
}

Action_GenerateRsaKeys::Action_GenerateRsaKeys(p11::SignerContext *context, const QByteArray &ckaId,
                                               const QString &label, QObject *parent)
    : TokenAction(context, parent), ckaId(ckaId), label(label)
{
}

void Action_GenerateRsaKeys::run()
{
    // Sent along with the result whatever it is; when the call throws before filling them they are
    // empty, so a receiver has to check the result first.
    QByteArray modulus;
    QByteArray exponent;
    const int result = runCatchingCodes(
        [this, &modulus, &exponent] { return p11::generateRsaKeyPair(context, ckaId, label, modulus, exponent); });
    emit finished(result, modulus, exponent);
}

Action_StoreCertificate::Action_StoreCertificate(p11::SignerContext *context, const QByteArray &ckaId,
                                                 const QString &label, const QByteArray &certificate,
                                                 QObject *parent)
    : TokenAction(context, parent), ckaId(ckaId), label(label), certificate(certificate)
{
}

void Action_StoreCertificate::run()
{
    qInfo() << "Starting importing the X509 certificate";
    const int result =
        runCatchingCodes([this] { return p11::storeRsaCertificate(context, ckaId, label, certificate); });
    // Comes before the signal because it still uses the context, which the caller may release once
    // the result has arrived.
    logTokenObjects(context);
    emit finished(result);
}

Action_DeleteCertificateObjects::Action_DeleteCertificateObjects(p11::SignerContext *context,
                                                                 const QString &serialNumber, QObject *parent)
    : TokenAction(context, parent), serialNumber(serialNumber)
{
}

Action_DeleteCertificateObjects::Action_DeleteCertificateObjects(p11::SignerContext *context,
                                                                 const QString &serialNumber,
                                                                 const QByteArray &newKeyPairCkaId, QObject *parent)
    : TokenAction(context, parent), serialNumber(serialNumber), replacedByRenewal(true),
      newKeyPairCkaId(newKeyPairCkaId)
{
}

bool Action_DeleteCertificateObjects::sharesTheNewKeyPair(const std::string &serial)
{
    if (newKeyPairCkaId.isEmpty())
        return true;
    // Reads the token afresh and compares the CKA_ID of the first certificate with this serial
    // number, byte for byte and including the length.
    std::vector<velk::x509::Certificate> certificates;
    p11::listCertificatesOnSmartCardSlot(context, &certificates);
    for (const velk::x509::Certificate &certificate : certificates)
        if (certificate.serialNumber == serial)
            return QByteArray(reinterpret_cast<const char *>(certificate.ckaId), int(certificate.ckaIdLength)) ==
                   newKeyPairCkaId;
    return false; // not on the token: the deletion below reports it
}

void Action_DeleteCertificateObjects::run()
{
    const int result = runCatchingCodes([this] {
        const std::string serial = serialNumber.toUtf8().toStdString();
        // The check runs inside the guarded operation: if listing the certificates throws, its
        // code becomes the result and nothing is deleted.
        if (replacedByRenewal && sharesTheNewKeyPair(serial)) {
            // Set before the deletion, so it tells which way was chosen, not that it succeeded. It
            // is atomic because the worker writes it and another thread may read it.
            keyPairKept = true;
            return p11::destroyCertificateWithSerialNumber(context, serial);
        }
        return p11::destroyCertificateObjectsWithCertificateSerialNumber(context, serial);
    });
    logTokenObjects(context);
    emit finished(result);
}

Action_ChangePin::Action_ChangePin(int slot, const QString &currentPin, const QString &newPin, QObject *parent)
    : QThread(parent), slot(slot), currentPin(currentPin.toStdString()), newPin(newPin.toStdString())
{
}

Action_ChangePin::~Action_ChangePin()
{
    // run reads both PINs, so the thread must have ended before they are overwritten and the
    // members destroyed.
    wait();
    // OPENSSL_cleanse is not optimised away, as a plain memset before destruction could be.
    OPENSSL_cleanse(currentPin.data(), currentPin.size());
    OPENSSL_cleanse(newPin.data(), newPin.size());
}

void Action_ChangePin::run()
{
    emit finished(velk::kxsigner::pcsc::changePin(slot, currentPin, newPin));
}
