// Token signing on a PKCS#11 module: the signing context, the certificate lookup and the
// signature itself.

#include <vector>

#include <QString>

#include <easylogging++.h>

#include "velk-pkcs11-admin-cycle.h"
#include "velk-pkcs11-objects.h"
#include "velk-pkcs11-sign.h"
#include "velk-signature-check.h"

using velk::x509::Certificate;

namespace velk::kxsigner::pkcs11 {

// Carries a signing operation through a PKCS#11 module, with the SignerContext holding the
// function list, session and certificate between the steps. initializeModuleSigningContext comes
// first and leaves an open session, which the certificate lookup then searches. signDigestOnModule
// needs the chosen certificate in the context; it checks it, logs in, has the raw signature made
// and closes everything again. Setup reports failure by return code, while the lookup and
// signDigestOnModule throw after closing down.
bool keyTypeContains(const Certificate &certificate, const char *name)
{
    return QString::fromStdString(certificate.publicKeyType).contains(QLatin1String(name), Qt::CaseInsensitive);
}

// The match is a case-insensitive part of the type name, so "rsaEncryption" passes, while a type
// of just "EC" does not, as it lacks the second c.
bool hasSignableKey(const Certificate &certificate)
{
    return keyTypeContains(certificate, "rsa") || keyTypeContains(certificate, "ecc");
}

void logUnsignableKey(const Certificate &certificate)
{
    LOG(ERROR) << "PKCS11 : " << "Cannot sign with a key of type '" << certificate.publicKeyType
               << "' - only RSA and ECC keys sign";
}

// Returns 0 or throws. The certificate is checked before the login, so an expired certificate or
// an unsupported key is refused without a login attempt.
int signDigestOnModule(SignerContext *context, velk::kxsigner::Signature *signature)
{
    // Every exit below ends the cycle itself; the guard covers an unexpected one.
    ModuleCycle cycle(context);
    // The context must come from a successful initializeModuleSigningContext and have its
    // certificate set by the caller.
    if (!context->certificate || !signature || !context->functions || !context->initialized) {
        LOG(ERROR) << "PKCS11 : " << "Cannot retrieve signing certificate - cancelling task";
        endModuleCycle(context);
        throw ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    }
    const Certificate &certificate = *context->certificate;
    if (certificate.isExpired) {
        LOG(ERROR) << "PKCS11 : " << "Cannot sign with an expired certificate with serial number "
                   << certificate.serialNumber;
        endModuleCycle(context);
        throw ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND;
    }
    if (!hasSignableKey(certificate)) {
        logUnsignableKey(certificate);
        endModuleCycle(context);
        throw ERROR_UNSUPPORTED_KEY_TYPE;
    }

    const CK_RV loginResult = loginToSmartCardAfterStartingSessionOnSlot(context);
    if (loginResult != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cancelling signing due to error code " << loginResult;
        endModuleCycle(context);
        // The flow relies on this call throwing; if it returned, signing would go on without a
        // login.
        detail::throwLoginCode(loginResult);
    }

    // The new signature is put in front of whatever signature->signature already holds, so that
    // array must be empty to receive the signature alone.
    const CK_RV signResult = signDataAfterStartSessionLoginToSmartcard(context, signature->data, &signature->signature);
    if (signResult != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot sign raw data due to " << signResult;
        endModuleCycle(context);
        // Thrown as unsigned long. Handlers match the exact arithmetic type, so a catch of int
        // does not receive it.
        throw static_cast<unsigned long>(signResult);
    }
    LOG(INFO) << "PKCS11 : " << "Successfully signed the data";

    // The order matters: logout needs the session, the session needs the initialised module, and
    // every call needs the loaded library. The signature exists by now, so a failure here is
    // logged and the result stays 0.
    CK_RV rv = logout(context);
    if (rv != CKR_OK)
        LOG(ERROR) << "PKCS11 : " << "Cannot logout from smartcard due to " << rv;
    rv = endSession(context);
    if (rv != CKR_OK)
        LOG(ERROR) << "PKCS11 : " << "Cannot end session due to " << rv;
    rv = finalize(context);
    if (rv != CKR_OK)
        LOG(ERROR) << "PKCS11 : " << "Cannot finalize PKCS11 task due to " << rv;
    rv = unloadPKCS11LibraryDynamically(context);
    if (rv != CKR_OK)
        LOG(ERROR) << "PKCS11 : " << "Cannot unload library due to " << rv;
    return 0;
}


// Returns 0 with the library loaded, the module initialised and a session open. Any other value is
// either the driver error or a PKCS#11 code cast to int, so callers can only treat non-zero as
// failure in general.
int initializeModuleSigningContext(SignerContext *context)
{
    LOG(INFO) << "PKCS11 : " << "Initializing the signing context with PKCS11 driver";
    // A context reused from an earlier operation must not hand its stale handle on.
    context->session = 0;

    const CK_RV loaded = loadPKCS11LibraryDynamically(context);
    if (loaded != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot load pkcs11 library due to " << loaded;
        unloadPKCS11LibraryDynamically(context);
        return ERROR_CANNOT_LOAD_DRIVER;
    }
    initializePKCS11AfterLoadingLibrary(context);
    // Success is read from the flag in the context, not from a return value of the call above.
    if (!context->initialized) {
        LOG(ERROR) << "PKCS11 : " << "Cannot initialize the signing context due to " << PKCS11_NOT_INITIALIZED;
        return static_cast<int>(PKCS11_NOT_INITIALIZED);
    }
    const CK_RV opened = openSessionOnProvidedSlotOfSmartCard(context);
    if (opened != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot initialize the signing context due to " << opened;
        return static_cast<int>(opened);
    }
    LOG(INFO) << "PKCS11 : " << "Initialized signing context successfully on the smart card";
    return 0;
}

// Returns a copy of the certificate and leaves the session open for signing. If nothing is found
// it ends the session and unloads the library before throwing, so the context cannot be used
// further without a new setup.
Certificate getModuleCertificateWithSerialNumber(SignerContext *context, std::string serialNumber)
{
    std::vector<Certificate> certificates;
    CK_RV listed = CKR_OK;
    if (context->functions && !context->initialized) {
        // A module that did not initialise is not called again, not even to end a session.
        listed = PKCS11_NOT_INITIALIZED;
        context->session = 0;
    } else if (context->functions && context->session == 0) {
        // Zero stands for no session, the value initializeModuleSigningContext sets before it
        // opens one.
        listed = PKCS11_SESSION_HANDLE_INVALID;
    } else {
        // Most tokens answer the serial number search; the whole listing is the way back.
        Certificate found;
        switch (findSigningCertificateBySerialAttribute(context, serialNumber, &found)) {
        case SerialSearch::Found:
            return found;
        case SerialSearch::ListingFails:
            // Any code other than CKR_OK skips the comparison below, so this case ends in the
            // throw without a listing.
            listed = CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case SerialSearch::Undecided:
            listed = getSigningCertificatesOnSlot(context, &certificates); // 37 without a function list
            break;
        }
    }

    if (listed == CKR_OK) {
        for (const Certificate &certificate : certificates) {
            // Serial numbers are compared as exact text, so case and leading zeros count. With
            // duplicates the first one listed wins.
            if (certificate.serialNumber == serialNumber)
                return certificate;
        }
    }
    LOG(ERROR) << "PKCS11 : " << "Cannot retrieve signing certificate - cancelling task";
    endSession(context);
    unloadPKCS11LibraryDynamically(context);
    throw ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
}

} // namespace velk::kxsigner::pkcs11

// Needs an open, logged-in session. The data is signed as given, without hashing, and out changes
// only on success.
CK_RV signDataAfterStartSessionLoginToSmartcard(velk::kxsigner::pkcs11::SignerContext *context, QByteArray data,
                                                QByteArray *out)
{
    using namespace velk::kxsigner::pkcs11;
    if (!context || !context->functions || !context->certificate || !out)
        return PKCS11_ARGUMENTS_BAD;

    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = getPrivateKey(context, *context->certificate, &key);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot retrieve the private key - cancelling signing of raw data";
        return rv;
    }
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    rv = context->functions->C_SignInit(context->session, &mechanism, key);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot initialize smartcard to sign";
        return rv;
    }
    // Zeroed, and only the key's signature length taken: a module that reports more than it wrote
    // must not hand this process's memory on.
    unsigned char buffer[SIGNATURE_BUFFER_LENGTH] = {};
    // Goes in as the room in the buffer and comes back as the size the module reports.
    CK_ULONG length = SIGNATURE_BUFFER_LENGTH;
    rv = context->functions->C_Sign(context->session, reinterpret_cast<CK_BYTE_PTR>(data.data()),
                                    static_cast<CK_ULONG>(data.size()), buffer, &length);
    // A module can report success with no bytes. Turning that into an error also means that an
    // expected length of 0 can never match below.
    if (rv == CKR_OK && length == 0)
        rv = PKCS11_EMPTY_SIGNATURE;
    // The length comes from the certificate, not from the module. With a 2048-bit RSA key 256
    // bytes are expected, so a reported 512 ends as CKR_SIGNATURE_INVALID. The second test covers
    // keys whose signature would not fit in the buffer.
    const CK_ULONG expected = CK_ULONG(velk::x509::signatureLengthOf(context->certificate->der));
    if (rv == CKR_OK && (length != expected || length > SIGNATURE_BUFFER_LENGTH)) {
        LOG(ERROR) << "PKCS11 : " << "The module's signature has " << length << " bytes, the key's has " << expected;
        rv = CKR_SIGNATURE_INVALID;
    }
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot perform signing on smartcard";
        return rv;
    }
    out->prepend(QByteArray(reinterpret_cast<const char *>(buffer), static_cast<int>(length)));
    LOG(INFO) << "PKCS11 : " << "Signature length (2)" << out->size();
    return CKR_OK;
}
