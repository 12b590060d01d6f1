#pragma once

// Putting RSA keys and certificates on a token, and generating RSA key pairs on it. Each
// operation runs one whole module cycle on a context prepared with library, driverPath,
// slotId and pin: load, initialise, open a session, log in, create or generate, log out, end
// the session, finalise, unload. Thrown codes as in velk-pkcs11-admin.h (33 and the login
// codes).
//
// Objects that belong together share the caller's CKA_ID and carry labels made of one base
// label and a suffix: "-public", "-private", "-certificate" for stored objects, "-publickey"
// and "-privatekey" for generated keys. Byte arrays are unsigned big-endian numbers.

#include <QByteArray>
#include <QString>

#include "velk-pkcs11.h"

namespace velk::kxsigner::pkcs11 {

// Code of private-key parts that do not make one RSA key (missing, or not consistent with
// each other, the modulus or the public exponent): returned before the module is loaded.
constexpr int PKCS11_KEY_PARTS_INVALID = CKR_ATTRIBUTE_VALUE_INVALID;

// Public key ("-public") and private key ("-private"). The private key also gets its
// private exponent (derived from the primes and CRT exponents) and public exponent, and is
// sensitive and not extractable. publicExponentOfPrivateKey is used only when publicExponent
// is empty. 0, the failing C_CreateObject code (a public key created before stays), 37, or
// PKCS11_KEY_PARTS_INVALID.
int storeRsaKeyPair(SignerContext *context, const QByteArray &ckaId, const QString &label, const QByteArray &modulus,
                    const QByteArray &publicExponent, const QByteArray &prime1, const QByteArray &prime2,
                    const QByteArray &exponent1, const QByteArray &exponent2, const QByteArray &coefficient,
                    const QByteArray &privateModulus, const QByteArray &publicExponentOfPrivateKey);

// As storeRsaKeyPair, then a certificate object ("-certificate") with the DER as CKA_VALUE.
int storeRsaKeyPairAndCertificate(SignerContext *context, const QByteArray &ckaId, const QString &label,
                                  const QByteArray &modulus, const QByteArray &publicExponent,
                                  const QByteArray &prime1, const QByteArray &prime2, const QByteArray &exponent1,
                                  const QByteArray &exponent2, const QByteArray &coefficient,
                                  const QByteArray &privateModulus, const QByteArray &publicExponentOfPrivateKey,
                                  const QByteArray &certificateDer);

// One public key object, labelled as given. The C_CreateObject code, or 37.
int storeRsaPublicKey(SignerContext *context, const QByteArray &ckaId, const QString &label,
                      const QByteArray &modulus, const QByteArray &publicExponent);

// One private key object, labelled as given; publicExponent may be empty (it is then
// derived). The C_CreateObject code, 37, or PKCS11_KEY_PARTS_INVALID.
int storeRsaPrivateKey(SignerContext *context, const QByteArray &ckaId, const QString &label,
                       const QByteArray &prime1, const QByteArray &prime2, const QByteArray &exponent1,
                       const QByteArray &exponent2, const QByteArray &coefficient, const QByteArray &modulus,
                       const QByteArray &publicExponent);

// A certificate object ("-certificate") with subject, issuer and serial number taken from
// the DER. The C_CreateObject code, 32 when they cannot be taken, or 37.
int storeRsaCertificate(SignerContext *context, const QByteArray &ckaId, const QString &label,
                        const QByteArray &certificateDer);

// A 2048-bit RSA key pair with public exponent 65537 generated on the token ("-publickey",
// "-privatekey"); its modulus and public exponent are appended to the two outputs. 0, the
// C_GenerateKeyPair code, the public-key read code (the keys stay on the token), or 37.
int generateRsaKeyPair(SignerContext *context, const QByteArray &ckaId, const QString &label, QByteArray &modulus,
                       QByteArray &publicExponent);

} // namespace velk::kxsigner::pkcs11
