/*
 * Runs a signing call and passes its result on only after the signature it left verifies under the
 * context's certificate. A failed verification and a CKR_SIGNATURE_INVALID from the call itself
 * share one ending, which clears the signature, logs and throws. When the signature or the
 * certificate is missing, no verification is possible and the call's result is returned as it is.
 */
#include "velk-signer-check.h"

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-pkcs11-sign.h"
#include "velk-signature-check.h"

namespace velk::kxsigner::pkcs11 {

namespace {

[[noreturn]] void refuse(const SignerContext &context, velk::kxsigner::Signature *signature)
{
    // Cleared before the throw, so a caller that catches the code finds no rejected bytes.
    signature->signature.clear();
    LOG(ERROR) << "PKCS11 : " << "The signature of " << velk::logging::loggableText(context.library)
               << " with the certificate of serial number "
               << (context.certificate ? context.certificate->serialNumber : std::string("(none)"))
               << " does not verify under its public key: refused";
    throw static_cast<unsigned long>(CKR_SIGNATURE_INVALID);
}

} // namespace

int checkedSignature(const SignerContext &context, velk::kxsigner::Signature *signature,
                     const std::function<int()> &sign)
{
    int result = 0;
    try {
        result = sign();
    } catch (unsigned long code) {
        if (code == CKR_SIGNATURE_INVALID && signature)
            refuse(context, signature);
        throw;
    }
    if (!signature || !context.certificate)
        return result;
    velk::x509::SignedValue value;
    value.scheme = keyTypeContains(*context.certificate, "ecc") ? velk::x509::SignatureScheme::Ecdsa
                                                               : velk::x509::SignatureScheme::Pkcs1;
    value.value = signature->data;
    if (!velk::x509::signatureVerifies(context.certificate->der, value, signature->signature))
        refuse(context, signature);
    return result;
}

} // namespace velk::kxsigner::pkcs11
