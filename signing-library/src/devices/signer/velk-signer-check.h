#pragma once

// The check at the signer's seam: a signature a module (in this process or its host) or an AKIS
// card returns is used only once it holds under the signing certificate's public key.

#include <functional>

#include "velk-pkcs11.h"
#include "velk-signature.h"

namespace velk::kxsigner::pkcs11 {

// Runs `sign` and returns its result once signature->signature verifies over signature->data
// (PKCS#1 v1.5 over the DigestInfo for an RSA key, ECDSA over the digest for an EC key). A
// signature that does not verify, or a CKR_SIGNATURE_INVALID thrown by `sign`, is cleared,
// written as one record naming the library and the certificate's serial, and thrown as the
// unsigned long CKR_SIGNATURE_INVALID. Other exceptions pass through.
int checkedSignature(const SignerContext &context, velk::kxsigner::Signature *signature,
                     const std::function<int()> &sign);

} // namespace velk::kxsigner::pkcs11
