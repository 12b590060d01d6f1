#pragma once

// PKCS#11 objects on an open session: object search, the signing certificates of a slot,
// the private key of a certificate, the CKA_ID of a certificate by serial number.
// A context here has a loaded module and an open session. Results are CK_RV unless stated.

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "velk-certificate.h"
#include "velk-pkcs11.h"

namespace velk::kxsigner::pkcs11 {

// Room of the object search's handle buffer; objects beyond it are not seen.
constexpr CK_ULONG MAX_FOUND_OBJECTS = 1024;

// Longest attribute value read from a module; a longer reported length is refused.
constexpr CK_ULONG MAX_ATTRIBUTE_LENGTH = 1024 * 1024;

// Reads one attribute in two calls (length, then value) into *value, which is cleared
// first. 0; the module's code; 7 for a null function list or output;
// PKCS11_ATTRIBUTE_LENGTH_INVALID when the module reports CK_UNAVAILABLE_INFORMATION with
// CKR_OK or a length above MAX_ATTRIBUTE_LENGTH. A value shorter on the second call is
// taken at its reported length; a longer one is refused with the same code.
CK_RV readAttributeValue(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                         CK_ATTRIBUTE_TYPE type, QByteArray *value);

} // namespace velk::kxsigner::pkcs11

// A PKCS#11 return value for log lines: "0x" and lower-case hexadecimal (0 gives 0x0).
QString rvStr(unsigned long rv);

// C_FindObjectsInit / C_FindObjects (at most 1024 into handles, which the caller owns) /
// C_FindObjectsFinal; logs each object found (class, label, CKA_ID) as toolkit messages.
// 0 with *found and handles filled, or the failing call's code.
CK_RV findPKCS11Object(velk::kxsigner::pkcs11::SignerContext *context, CK_ATTRIBUTE *attributes,
                       CK_ULONG attributeCount, CK_ULONG *found, CK_OBJECT_HANDLE *handles);

// Appends a record for each readable certificate object (CKA_CLASS certificate, CKA_TOKEN
// true). The last object's build result (0 when none was found); 37 without a function
// list; or the search's code.
CK_RV getSigningCertificatesOnSlot(velk::kxsigner::pkcs11::SignerContext *context,
                                   std::vector<velk::x509::Certificate> *certificates);

// Fills *certificate from the object's CKA_VALUE, CKA_LABEL and CKA_ID: 0, or the code of
// the failing read. A value that is no DER certificate gives CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV buildCertificateObject(velk::kxsigner::pkcs11::SignerContext *context, CK_OBJECT_HANDLE object,
                             velk::x509::Certificate *certificate);

// The signer certificate by an attribute search (certificate class, on the token,
// CKA_SERIAL_NUMBER of the decimal number) instead of reading every certificate of the slot.
enum class SerialSearch {
    Found,        // *certificate is what the whole listing would give as the first match
    ListingFails, // the whole listing would fail: its last object cannot be read
    Undecided,    // no answer without the whole listing (no match, attribute missing, a failed call)
};
// Of the objects the search finds, the first in the slot's order whose certificate reads and
// carries the serial number; the slot's last certificate object must read too, as the listing
// requires. Only the certificate taken is built (with its records).
SerialSearch findSigningCertificateBySerialAttribute(velk::kxsigner::pkcs11::SignerContext *context,
                                                     const std::string &serialDecimal,
                                                     velk::x509::Certificate *certificate);

// Private key of the certificate, by label and CKA_ID, then label, then CKA_ID, then the
// token's only private key (only when it holds exactly one). 0 with *key written; else the
// last strategy's code (224 when nothing was found) and *key unchanged.
CK_RV getPrivateKey(velk::kxsigner::pkcs11::SignerContext *context, const velk::x509::Certificate &certificate,
                    CK_OBJECT_HANDLE *key);

// The four strategies: 0 with the first key in handles[0]; 224 when nothing was found; or
// C_FindObjectsFinal's code. handles has room for one handle per template attribute
// (3, 2, 2, 1).
CK_RV getPrivateKeyByLabelAndID(velk::kxsigner::pkcs11::SignerContext *context,
                                const velk::x509::Certificate &certificate,
                                CK_OBJECT_HANDLE *handles);
CK_RV getPrivateKeyByLabel(velk::kxsigner::pkcs11::SignerContext *context, const velk::x509::Certificate &certificate,
                           CK_OBJECT_HANDLE *handles);
CK_RV getPrivateKeyByID(velk::kxsigner::pkcs11::SignerContext *context, const velk::x509::Certificate &certificate,
                        CK_OBJECT_HANDLE *handles);
CK_RV getPrivateKeyInQueue(velk::kxsigner::pkcs11::SignerContext *context, const velk::x509::Certificate &certificate,
                           CK_OBJECT_HANDLE *handles);

// The first X.509 certificate object whose serial number (CKA_SERIAL_NUMBER, or the serial of
// its CKA_VALUE) equals the decimal number, with its CKA_ID when asked; CK_INVALID_HANDLE (and
// an empty CKA_ID) when none or on any failure. More than 64 digits name no certificate.
CK_OBJECT_HANDLE findCertificateBySerialDecimal(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                                const QString &serialDecimal, QByteArray *ckaId);

// CKA_ID of the first X.509 certificate object whose serial number (CKA_SERIAL_NUMBER, or
// the serial of its CKA_VALUE) equals the decimal number; empty when none or on any failure.
QByteArray getCkaIdByCertificateSerialDecimal(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                              const QString &serialDecimal);

// Lookups without a caller in the programs.
CK_RV readPrivateKeys(velk::kxsigner::pkcs11::SignerContext *context);
CK_RV showKeyInfo(velk::kxsigner::pkcs11::SignerContext *context, CK_OBJECT_HANDLE key);
// First public key of the token (the ID takes no part in the search): 0, or 42.
CK_RV getPublicKey(velk::kxsigner::pkcs11::SignerContext *context, const CK_BYTE *id, CK_ULONG idLength,
                   CK_OBJECT_HANDLE *key);
CK_RV getPrivateKeyAttributes(velk::kxsigner::pkcs11::SignerContext *context, CK_OBJECT_HANDLE *key);
