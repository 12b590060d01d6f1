#pragma once

// These functions stand in namespace velk::kxsigner::pkcs11, beside the module operations of
// devices/pkcs11, as callers know them; they live here, one layer up, because they choose
// between a module in this process, a module's host process and the AKIS card.
//
// Signing a digest with the private key of a certificate chosen by its serial number: for the
// library "akisp11" on an AKIS card with APDUs (velk-akis.h), for any other on a token reached
// through its PKCS#11 module (velk-pkcs11-sign.h), in this process or in the module's own host
// process when the process runs its modules apart (velk-module-host-client.h).
//
// One signature is one module cycle on one context:
//   initializeSigningContextForSigning   load, initialise, open a session on slotId
//   getCertificateWithProvidedSerialNumber
//   signDigestWithProvidedSlotAndCertificate   log in, sign, log out, end, finalise, unload
// Failures of the last two are thrown: an int (the response codes of velk-pkcs11-sign.h) or an
// unsigned long (a PKCS#11 return value or an AKIS card code). Log records: logger "default",
// "PKCS11 : ".

#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "velk-certificate.h"
#include "velk-pkcs11-sign.h"
#include "velk-signer-calls.h"

namespace velk::kxsigner::pkcs11 {

// The library name whose signatures are made on an AKIS card with APDUs.
constexpr const char *AKIS_LIBRARY = "akisp11";

// Loads the module, initialises it and opens a session on slotId; for "akisp11" nothing.
// 0; 7 for a null context; 37 when the module cannot be loaded; PKCS11_NOT_INITIALIZED when it
// did not initialise; or the session step's code. Never throws.
int initializeSigningContextForSigning(SignerContext *context);

// The certificate of the slot whose serialNumber equals the decimal text exactly (the first
// of several). Throws the int 516 for a null context, and after ending the session and the
// unload step when the certificates cannot be listed or none matches. For "akisp11" the AKIS
// card lookup, whose exceptions pass through.
velk::x509::Certificate getCertificateWithProvidedSerialNumber(SignerContext *context, std::string serialNumber);

// Signs signature->data with the key of *context->certificate into signature->signature.
// Returns 0; throws the int 23 (expired certificate, module tokens), 27, 38, 39 (login),
// 12 (key neither RSA nor ECC, before login), 516 (no certificate or no usable context), or
// an unsigned long (other login codes, key lookup, C_SignInit, C_Sign, AKIS card codes;
// CKR_SIGNATURE_INVALID when the signature does not verify under the certificate's key,
// velk-signer-check.h). On the module path every exit ends the session, finalises and does the unload step.
int signDigestWithProvidedSlotAndCertificate(SignerContext *context, velk::kxsigner::Signature *signature);

// The module's token-present slots and one slot's certificates, as listAvailablePKCS11Slots and
// listCertificatesOnSmartCardSlot (velk-pkcs11-slots.h) give them: in this process, or in the
// module's own host when the process runs its modules apart (velk-module-host-client.h).
int listModuleSlots(SignerContext *context, std::vector<PKCS11Card> *cards);
int listModuleCertificates(SignerContext *context, std::vector<velk::x509::Certificate> *certificates);


// One whole signature on its own context: the certificate with the serial number signs the
// SHA-256 DigestInfo of the digest (RSA keys) or the bare digest (ECC keys). *out is cleared
// and receives the signature; returns 0. A digest that is not 32 bytes is refused (41 thrown)
// before the module is loaded. Failures are thrown as above (a module that cannot
// be loaded or initialised, or a session that cannot be opened, ends in 516).
int signPKCS1_Padding_1_5(const std::string &library, const QString &driverPath, const std::string &pin,
                          std::string serialNumber, int slotId, const QByteArray &digest, QByteArray *out);

} // namespace velk::kxsigner::pkcs11
