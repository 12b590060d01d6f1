#pragma once

// Whether a signature a token or card returned holds under its certificate's public key: the
// one check every signature passes before anything is built from it.

#include <QByteArray>

namespace velk::x509 {

enum class SignatureScheme {
    Pkcs1, // RSA PKCS#1 v1.5; the value is the DigestInfo the token padded
    Pss,   // RSA-PSS; the value is the digest, MGF1 with the digest's own hash
    Ecdsa, // ECDSA; the value is the digest, the signature the token's raw r||s or a DER value
};

struct SignedValue {
    SignatureScheme scheme = SignatureScheme::Pkcs1;
    QByteArray value;
    int pssSaltLength = 0; // PSS only: the salt's length in bytes
};

// Bytes of a signature made with the certificate's key: an RSA key's modulus length, twice the
// field size of an EC key (raw r||s); 0 for a certificate that cannot be read or another key.
int signatureLengthOf(const QByteArray &certificateDer);

// Whether the signature holds for the value under the certificate's public key. An RSA signature
// of any other length than signatureLengthOf gives false, as does an ECDSA signature that is
// neither of that length (raw r||s) nor one strict DER ECDSA-Sig-Value, and an unreadable
// certificate.
bool signatureVerifies(const QByteArray &certificateDer, const SignedValue &signed_, const QByteArray &signature);

} // namespace velk::x509
