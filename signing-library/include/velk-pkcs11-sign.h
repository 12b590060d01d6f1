#pragma once

// Signing a digest with the private key of a certificate chosen by its serial number, on a
// token reached through a PKCS#11 module or, for the library "akisp11", on an AKIS card.
//
// One signature is one module cycle on one context:
//   initializeSigningContextForSigning   load, initialise, open a session on slotId
//   getCertificateWithProvidedSerialNumber
//   signDigestWithProvidedSlotAndCertificate   log in, sign, log out, end, finalise, unload
// Failures of the last two are thrown: an int (the response codes below) or an unsigned long
// (a PKCS#11 return value or an AKIS card code). Log records: logger "default", "PKCS11 : ".

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>

#include <QByteArray>
#include <QString>

#include "velk-certificate.h"
#include "velk-pkcs11.h"

namespace velk::kxsigner::pkcs11 {

// The library name whose signatures are made on an AKIS card with APDUs.
constexpr const char *AKIS_LIBRARY = "akisp11";

// Bytes of the signature buffer handed to C_Sign (RSA keys up to 4096 bits).
constexpr CK_ULONG SIGNATURE_BUFFER_LENGTH = 512;

// Code of a C_Sign that answered CKR_OK without any signature byte (or more bytes than the
// buffer holds): handled as a failed C_Sign.
constexpr CK_RV PKCS11_EMPTY_SIGNATURE = CKR_FUNCTION_FAILED;

// Response code of a certificate whose key is neither RSA nor ECC: refused before login.
constexpr int ERROR_UNSUPPORTED_KEY_TYPE = 12;

// Loads the module, initialises it and opens a session on slotId; for "akisp11" nothing.
// 0; 37 when the module cannot be loaded; PKCS11_NOT_INITIALIZED when it did not initialise;
// or the session step's code. Never throws.
int initializeSigningContextForSigning(SignerContext *context);

// The certificate of the slot whose serialNumber equals the decimal text exactly (the first
// of several). Throws the int 516 after ending the session and the unload step when the
// certificates cannot be listed or none matches. For "akisp11" the AKIS card lookup, whose
// exceptions pass through.
velk::x509::Certificate getCertificateWithProvidedSerialNumber(SignerContext *context, std::string serialNumber);

// Signs signature->data with the key of *context->certificate into signature->signature.
// Returns 0; throws the int 23 (expired certificate, module tokens), 27, 38, 39 (login),
// 12 (key neither RSA nor ECC, before login), 516 (no certificate or no usable context), or
// an unsigned long (other login codes, key lookup, C_SignInit, C_Sign, AKIS card codes).
// On the module path every exit ends the session, finalises and does the unload step.
int signDigestWithProvidedSlotAndCertificate(SignerContext *context, velk::kxsigner::Signature *signature);

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.1, NULL }, OCTET STRING digest } as bytes,
// whatever the digest's length.
QByteArray sha256DigestInfo(const QByteArray &digest);

// One whole signature on its own context: the certificate with the serial number signs the
// SHA-256 DigestInfo of the digest (RSA keys) or the bare digest (ECC keys). *out is cleared
// and receives the signature; returns 0. A digest that is not 32 bytes is refused (41 thrown)
// before the module is loaded. Failures are thrown as above (a module that cannot
// be loaded or initialised, or a session that cannot be opened, ends in 516).
int signPKCS1_Padding_1_5(const std::string &library, const QString &driverPath, const std::string &pin,
                          std::string serialNumber, int slotId, const QByteArray &digest, QByteArray *out);

} // namespace velk::kxsigner::pkcs11

// With an open, logged-in session and context->certificate set: finds the certificate's
// private key, C_SignInit with CKM_RSA_PKCS and C_Sign over the data into a 512-byte buffer;
// the signature is put in front of *out. 0, or the failing step's code
// (PKCS11_EMPTY_SIGNATURE for an answer without signature bytes).
CK_RV signDataAfterStartSessionLoginToSmartcard(velk::kxsigner::pkcs11::SignerContext *context, QByteArray data,
                                                QByteArray *out);

// Checks a CKM_RSA_PKCS signature with the token's first public key on the context's
// session; prints "The signature is valid" to standard output when it holds.
void verifyData(velk::kxsigner::pkcs11::SignerContext *context, const char *data, int32_t dataLength,
                const char *signature, int32_t signatureLength);

// Does nothing.
void decrypt_data();

// SHA-256 (32 bytes) of the bytes; of no bytes for a null pointer or a length below 1.
QByteArray calculateHash(const char *data, int32_t length);
