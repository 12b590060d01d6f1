#pragma once

// Looking after a token through its PKCS#11 module: PIN verification, object listing and
// destruction, and the token's description. Each operation runs one whole module cycle on a
// context prepared with library, driverPath, slotId and (when it logs in) pin:
//   load, initialise, open a session, log in, the work, log out, end the session, finalise.
//
// Thrown codes: the int 33 when no session can be opened (or the module did not initialise);
// login refusals as the int 27 (0xA0, 0xA1), 39 (0xA3), 38 (0xA4), else the code itself as
// unsigned long (verifyPIN returns the login code instead).

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>

#include <QByteArray>
#include <QString>

#include "velk-pkcs11.h"

namespace velk::kxsigner::pkcs11 {

// Most handles destroyed by one CKA_ID search; guards against a module that never ends it.
constexpr CK_ULONG MAX_DESTROYED_OBJECTS = 65536;

// 0 when the token accepts the PIN; the login code otherwise (0xA0 wrong, 0xA3 expired,
// 0xA4 locked, or another); 37 when the module cannot be loaded. Throws the int 33.
int verifyPIN(SignerContext *context);

// Logs every token object (class, label, CKA_ID) and their number. 0, the object search's
// code, or 37.
int listAllObjectsWithLogin(SignerContext *context);

// Destroys every token object. 0, the code of the last C_DestroyObject that failed, the
// object search's code, or 37.
int destroyAllObjects(SignerContext *context);

// Destroys every token object whose CKA_ID equals the bytes, searching in rounds of 64.
// 0; the failing C_FindObjects code; else the last failed C_DestroyObject code; else the
// C_FindObjectsFinal code; 37. An empty CKA_ID destroys nothing: 7, before the module is
// loaded.
int destroyAllObjectsWitkCkaId(SignerContext *context, const QByteArray &ckaId);

// Destroys the certificate with the decimal serial number and every token object that shares
// its CKA_ID (as a rule its two keys). Results as destroyAllObjectsWitkCkaId; when no
// certificate has the serial number, or its CKA_ID is empty, nothing is destroyed and the
// result is 516 (ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE).
int destroyCertificateObjectsWithCertificateSerialNumber(SignerContext *context, std::string serialNumber);

// Destroys only the certificate object with the decimal serial number, not the keys that share
// its CKA_ID (after a renewal they are the new key pair). 0, the C_DestroyObject code, 516 when
// no certificate has the serial number, or the opening's code.
int destroyCertificateWithSerialNumber(SignerContext *context, const std::string &serialNumber);

// Reads the token description of slotId (no session, no PIN). The C_GetTokenInfo code, 37
// when the module cannot be loaded (*info unchanged), PKCS11_NOT_INITIALIZED when it did not
// initialise; on every failure after loading the four fields are empty.
int getTokenInfo(SignerContext *context, TokenInfo *info);

// A fixed-width CK_TOKEN_INFO text: `width` bytes without trailing blanks and NULs, decoded
// as UTF-8 up to the first NUL; null when nothing is left.
QString pkcs11FieldToQString(const unsigned char *field, int32_t width);

} // namespace velk::kxsigner::pkcs11
