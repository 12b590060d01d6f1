#pragma once

// AKIS card operations on the card in the reader at a slot (1-based position in the PC/SC
// reader list): certificate listing, certificate lookup by serial number (through a
// process-wide cache), signing on the card, and reading the first certificate file.
// Each operation opens and ends its own card session.

#include <cstddef>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "velk-certificate.h"

namespace velk::kxsigner::pcsc {

// Empties the certificate cache, then reads the certificate files 2F10 to 2F2F of the
// card's e-signature application; every certificate is appended to *certificates (never
// cleared) and cached under its serial number. Files that do not parse as a certificate
// are skipped. Returns 0; 2 (no PC/SC context or reader list); 8 (no reader at the slot);
// the PC/SC code of a failed context release; 12 (unexpected failure). Never throws.
int listAKISCertificates(const int &slot, std::vector<velk::x509::Certificate> *certificates);

// The certificate with the serial number (decimal text): from the cache when it is there,
// else after a listing of the card at the slot. Throws std::out_of_range when the card
// yields no certificate at all, and the int 516 (ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE)
// when none of its certificates has the serial number.
velk::x509::Certificate retrieveAKISCertificateWithSerialNumber(const int &slot,
                                                                const std::string &serialNumber);

// Verifies the PIN and signs the data (a digest or DigestInfo, at most 255 bytes) with the
// key of the certificate with the serial number; appends the signature (for ECDSA the DER
// SEQUENCE { r, s }) to *signature. Algorithm: "rsa-with-sha256", "ecdsa-with-sha1",
// "ecdsa-with-sha256", "ecdsa-with-sha384" or "ecdsa-with-sha512".
// Returns 0 on success, else the code of the failing step: 2, 8 (no reader at the slot),
// a PC/SC code widened with its sign, the SELECT MF status word, 27/38/16 from the PIN
// verification, 45/46/516/44 from the directory walks, 2 from the security environment,
// 41 for data too long, the refusing status word of the signature command, the release's
// PC/SC code, 12 (unexpected failure). Never throws.
unsigned long signWithAKISCertificate(int slot, const std::string &pin, const std::string &serialNumber,
                                      const QString &algorithm, const QByteArray &data, QByteArray *signature);

// Appends the DER bytes of the first certificate file (2F10, else 2F11) of the card at the
// slot to *certificate. Returns as listAKISCertificates.
int retrieveAKISCertificate(int slot, QByteArray *certificate);

} // namespace velk::kxsigner::pcsc

namespace velk::tolvane::apdu::akis {

// The process-wide certificate cache (serial number -> certificate), guarded by its own mutex.
// listAKISCertificates fills it; retrieveAKISCertificateWithSerialNumber reads it.
bool findCachedCertificate(const std::string &serialNumber, velk::x509::Certificate *certificate);
void cacheCertificate(const velk::x509::Certificate &certificate);
void clearCachedCertificates();
std::size_t cachedCertificateCount();

} // namespace velk::tolvane::apdu::akis
