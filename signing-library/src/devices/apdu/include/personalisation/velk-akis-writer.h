#pragma once

// Personalising an AKIS card: writing a newly issued certificate into EF 2F11 and its PKCS#15
// entry, tied to the key's CKA_ID, into the certificate directory EF 2F04, so that the
// certificate walk finds it by serial number. The card is connected by the caller, with the
// master file selected.

#include <cstddef>

#include <QByteArray>
#include <QString>

#include <winscard.h>

namespace velk::tolvane::apdu::akis {

// Files are written in UPDATE BINARY chunks of this many bytes.
constexpr int CERTIFICATE_CHUNK_SIZE = 230;
// Largest certificate or entry that UPDATE BINARY offsets (15 bits) can address.
constexpr int MAX_WRITTEN_FILE_LENGTH = 0x7FFF;

constexpr unsigned long ERROR_STORE_INVALID_PIN = 27;         // a PIN too long to send
constexpr unsigned long ERROR_CANNOT_PROCESS_CERTIFICATE = 45; // empty, undecodable or too large
constexpr unsigned long ERROR_STORE_EXCHANGE_FAILED = 73;      // PC/SC error or a status word other than 9000

// The PKCS#15 certificate entry (DER) for the certificate: label "Dunvale-certificate",
// iD = the CKA_ID, path 2F11, and the certificate's subject, issuer and serial number copied.
// Returns 0 with *entry set; 45 when the certificate is empty, not one whole DER X.509
// certificate, or longer than MAX_WRITTEN_FILE_LENGTH (or the entry is).
unsigned long buildCertificateEntry(const QByteArray &ckaId, const QByteArray &certificate, QByteArray *entry);

// Builds the entry first (45 and no command when that fails), then: SELECT "PKCS-15", VERIFY
// the user PIN (reference 81, UTF-8 bytes), select 2F04 and 2F11, GET DATA 01 04, select 2F11,
// write the certificate, select 2F04, GET DATA 01 04, write the entry. Returns 0; 27 for a PIN
// over 255 bytes (no command); 45; 73 when an exchange fails (a wrong PIN included), which ends
// the writing at once. The PIN reaches no log.
unsigned long apdu_StoreCertificateWithCkaId(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const QString &pin,
                                             const QByteArray &ckaId, const QByteArray &certificate);

} // namespace velk::tolvane::apdu::akis
