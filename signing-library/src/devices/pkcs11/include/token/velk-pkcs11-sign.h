#pragma once

// Signing a digest with the private key of a certificate chosen by its serial number on a
// token reached through a PKCS#11 module. The signer (velk-signer.h) routes here every library
// but "akisp11", whose signatures are made on an AKIS card.
//
// One signature is one module cycle on one context:
//   initializeModuleSigningContext   load, initialise, open a session on slotId
//   getModuleCertificateWithSerialNumber
//   signDigestOnModule               log in, sign, log out, end, finalise, unload
// Each takes a context that is not null. Failures of the last two are thrown: an int (the
// response codes below) or an unsigned long (a PKCS#11 return value). Log records: logger
// "default", "PKCS11 : ".

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>

#include <QByteArray>

#include "velk-certificate.h"
#include "velk-pkcs11.h"

namespace velk::kxsigner::pkcs11 {

// Bytes of the signature buffer handed to C_Sign (RSA keys up to 4096 bits).
constexpr CK_ULONG SIGNATURE_BUFFER_LENGTH = 512;

// Code of a C_Sign that answered CKR_OK without any signature byte (or more bytes than the
// buffer holds): handled as a failed C_Sign.
constexpr CK_RV PKCS11_EMPTY_SIGNATURE = CKR_FUNCTION_FAILED;

// Response code of a certificate whose key is neither RSA nor ECC: refused before login.
constexpr int ERROR_UNSUPPORTED_KEY_TYPE = 12;

// Whether the certificate's key type holds the name ("rsa", "ecc"), in any case.
bool keyTypeContains(const velk::x509::Certificate &certificate, const char *name);

// Whether a token signs with the certificate's key: RSA and ECC keys do.
bool hasSignableKey(const velk::x509::Certificate &certificate);

// Logs the refusal of a certificate whose key hasSignableKey refuses.
void logUnsignableKey(const velk::x509::Certificate &certificate);

// Loads the module, initialises it and opens a session on slotId.
// 0; 37 when the module cannot be loaded; PKCS11_NOT_INITIALIZED when it did not initialise;
// or the session step's code. Never throws.
int initializeModuleSigningContext(SignerContext *context);

// The certificate of the slot whose serialNumber equals the decimal text exactly (the first
// of several). Throws the int 516 after ending the session and the unload step when the
// certificates cannot be listed or none matches.
velk::x509::Certificate getModuleCertificateWithSerialNumber(SignerContext *context, std::string serialNumber);

// Signs signature->data with the key of *context->certificate into signature->signature.
// Returns 0; throws the int 23 (expired certificate), 27, 38, 39 (login), 12 (key neither RSA
// nor ECC, before login), 516 (no certificate or no usable context), or an unsigned long
// (other login codes, key lookup, C_SignInit, C_Sign). Every exit ends the session, finalises
// and does the unload step.
int signDigestOnModule(SignerContext *context, velk::kxsigner::Signature *signature);

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.1, NULL }, OCTET STRING digest } as bytes,
// whatever the digest's length.
QByteArray sha256DigestInfo(const QByteArray &digest);

} // namespace velk::kxsigner::pkcs11

// With an open, logged-in session and context->certificate set: finds the certificate's
// private key, C_SignInit with CKM_RSA_PKCS and C_Sign over the data into a 512-byte buffer;
// the signature is put in front of *out. 0, or the failing step's code
// (PKCS11_EMPTY_SIGNATURE for an answer without signature bytes, CKR_SIGNATURE_INVALID for one
// whose length is not the key's signature length: no byte of it is taken).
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
