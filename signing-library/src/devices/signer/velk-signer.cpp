// The signer: "akisp11" signs on an AKIS card with APDUs, every other library on its PKCS#11
// module. Neither device part knows of the other; this is the one place that chooses.

#include <QString>

#include <easylogging++.h>

#include "velk-akis.h"
#include "velk-module-calls.h"
#include "velk-pkcs11-sign.h"
#include "velk-pkcs11-slots.h"
#include "velk-signer.h"
#include "velk-signer-check.h"

using velk::x509::Certificate;

namespace velk::kxsigner::pkcs11 {

namespace {

// Reads through the pointer, so callers test for null first. The comparison is exact and
// case-sensitive.
bool isAkis(const SignerContext *context)
{
    return context->library == AKIS_LIBRARY;
}

// The algorithm name the AKIS card signs with, by the certificate's key.
QString akisAlgorithm(const Certificate &certificate)
{
    // The key size in bits selects the hash: a 256-bit EC key signs as ecdsa-with-sha256, a
    // 384-bit one as ecdsa-with-sha384. RSA keys skip the switch.
    if (keyTypeContains(certificate, "ecc")) {
        switch (certificate.publicKeySize) {
        case 128:
            return QStringLiteral("ecdsa-with-sha1");
        case 256:
            return QStringLiteral("ecdsa-with-sha256");
        case 384:
            return QStringLiteral("ecdsa-with-sha384");
        case 512:
            return QStringLiteral("ecdsa-with-sha512");
        default:
            break;
        }
    }
    return QStringLiteral("rsa-with-sha256");
}

int signOnAkisCard(SignerContext *context, velk::kxsigner::Signature *signature)
{
    LOG(INFO) << "PKCS11 : " << "Using AKIS APDU as signer";
    // The certificate lookup must have run before this, because the card is asked for the key by
    // that certificate's serial number. Both this test and the key type test come before the card
    // is used.
    if (!context->certificate || !signature) {
        LOG(ERROR) << "PKCS11 : " << "Cannot retrieve signing certificate - cancelling task";
        throw ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    }
    const Certificate &certificate = *context->certificate;
    if (!hasSignableKey(certificate)) {
        logUnsignableKey(certificate);
        throw ERROR_UNSUPPORTED_KEY_TYPE;
    }
    const unsigned long result =
        velk::kxsigner::pcsc::signWithAKISCertificate(context->slotId, context->pin, certificate.serialNumber,
                                                      akisAlgorithm(certificate), signature->data,
                                                      &signature->signature);
    if (result != 0) {
        LOG(ERROR) << "PKCS11 : " << "Cancelling signing due to error code " << result;
        // Thrown as unsigned long, the type checkedSignature catches; as an int, a
        // CKR_SIGNATURE_INVALID would pass it by.
        throw result;
    }
    return 0;
}

} // namespace

int initializeSigningContextForSigning(SignerContext *context)
{
    // Reported as a return value, while the two later steps throw for a null context.
    if (!context)
        return static_cast<int>(PKCS11_ARGUMENTS_BAD);
    if (isAkis(context))
        return 0;
    return moduleCalls().openSigning(context);
}

Certificate getCertificateWithProvidedSerialNumber(SignerContext *context, std::string serialNumber)
{
    if (!context)
        throw ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    if (isAkis(context)) {
        Certificate certificate =
            velk::kxsigner::pcsc::retrieveAKISCertificateWithSerialNumber(context->slotId, serialNumber);
        LOG(INFO) << "PKCS11 : " << "Retrieved AKIS certificates with result: " << 0;
        return certificate;
    }
    return moduleCalls().signingCertificate(context, serialNumber);
}

int signDigestWithProvidedSlotAndCertificate(SignerContext *context, velk::kxsigner::Signature *signature)
{
    if (!context)
        throw ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    // Both routes run inside the callback, so a card's signature is verified in the same way as a
    // module's.
    return checkedSignature(*context, signature, [&] {
        if (isAkis(context))
            return signOnAkisCard(context, signature);
        return moduleCalls().signDigest(context, signature);
    });
}

int listModuleSlots(SignerContext *context, std::vector<PKCS11Card> *cards)
{
    return moduleCalls().listSlots(context, cards);
}

int listModuleCertificates(SignerContext *context, std::vector<Certificate> *certificates)
{
    return moduleCalls().listCertificates(context, certificates);
}


int signPKCS1_Padding_1_5(const std::string &library, const QString &driverPath, const std::string &pin,
                          std::string serialNumber, int slotId, const QByteArray &digest, QByteArray *out)
{
    // Returned rather than thrown, unlike the other refusals of this function.
    if (!out)
        return static_cast<int>(PKCS11_ARGUMENTS_BAD);
    // The digest goes into a SHA-256 DigestInfo: any other length gives a signature no
    // verifier accepts. Refused before any module or card is touched.
    if (digest.size() != 32) {
        LOG(ERROR) << "PKCS11 : " << "The digest to sign is " << digest.size() << " bytes, not a SHA-256 digest";
        throw ERROR_INVALID_DIGEST;
    }
    SignerContext context;
    context.library = library;
    context.driverPath = driverPath;
    context.pin = pin;
    context.slotId = slotId;
    // Ends the cycle should this call stop between the certificate lookup and the signing call.
    ModuleCycle cycle(&context);

    // A failure here shows at the certificate lookup, which then throws 516.
    initializeSigningContextForSigning(&context);
    Certificate certificate = getCertificateWithProvidedSerialNumber(&context, serialNumber);
    // Signing reads the certificate through this pointer, so it must be set before the signing
    // call and the local must outlive that call.
    context.certificate = &certificate;

    velk::kxsigner::Signature signature;
    // An RSA key gets the digest wrapped in its DigestInfo, 19 bytes of DER header plus 32 of
    // digest, 51 in all; an EC key gets the bare 32 bytes. For any other key type data stays empty
    // and the signing call throws 12.
    if (keyTypeContains(certificate, "rsa"))
        signature.data = sha256DigestInfo(digest);
    else if (keyTypeContains(certificate, "ecc"))
        signature.data = digest;
    const int result = signDigestWithProvidedSlotAndCertificate(&context, &signature);

    // Reached only when signing did not throw, so after an exception the caller's buffer still
    // holds what it held before.
    out->clear();
    out->append(signature.signature);
    return result;
}

} // namespace velk::kxsigner::pkcs11

namespace velk::kxsigner::signer {

namespace {

namespace pkcs11 = velk::kxsigner::pkcs11;

// A device's signature cycle on its own context; the cycle's guard ends what the steps left
// open (declared after the context: it goes first).
class DeviceSession : public SignerSession {
public:
    // Copies the request's values, so the session does not depend on the SigningKey staying alive.
    explicit DeviceSession(const SigningKey &key)
    {
        context.library = key.library;
        context.driverPath = key.driverPath;
        context.pin = key.pin;
        context.slotId = key.slotId;
    }

    pkcs11::SignerContext context;
    Certificate certificate;
    // Members are destroyed in reverse order, so this guard ends the cycle while the certificate
    // and the context still exist. It is given the address of this object's own context, which is
    // why the session is built in place and handled through a pointer.
    pkcs11::ModuleCycle end{&context};
};

// Returns a session even when opening failed: the code goes to *result, if the caller wants it,
// and the certificate lookup is where the failure is thrown.
std::shared_ptr<SignerSession> openOnDevice(const SigningKey &key, int *result)
{
    auto session = std::make_shared<DeviceSession>(key);
    const int opened = pkcs11::initializeSigningContextForSigning(&session->context);
    if (result)
        *result = opened;
    return session;
}

Certificate certificateOnDevice(SignerSession *session, const std::string &serialNumber)
{
    // The cast is not checked at run time, so only sessions made by openOnDevice may be passed. A
    // null pointer stays null and is caught below.
    auto *device = static_cast<DeviceSession *>(session);
    if (!device)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    // Stored in the session first, because the context keeps only a pointer to it and signOnDevice
    // needs it later. The caller receives a separate copy.
    device->certificate = pkcs11::getCertificateWithProvidedSerialNumber(&device->context, serialNumber);
    device->context.certificate = &device->certificate;
    return device->certificate;
}

// Relies on certificateOnDevice having set the context's certificate; without one, signing ends in
// the thrown 516.
int signOnDevice(SignerSession *session, velk::kxsigner::Signature *signature)
{
    auto *device = static_cast<DeviceSession *>(session);
    if (!device)
        throw pkcs11::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    return pkcs11::signDigestWithProvidedSlotAndCertificate(&device->context, signature);
}

} // namespace

const SignerCalls &deviceSigner()
{
    // Built once, on first use, and valid for the rest of the program, so callers may keep the
    // reference. The order of the functions must follow the fields of SignerCalls.
    static const SignerCalls calls{openOnDevice, certificateOnDevice, signOnDevice};
    return calls;
}

QByteArray sha256DigestInfo(const QByteArray &digest)
{
    // The qualifier matters: without it the name would resolve to this very function and recurse
    // without end.
    return pkcs11::sha256DigestInfo(digest);
}

} // namespace velk::kxsigner::signer
