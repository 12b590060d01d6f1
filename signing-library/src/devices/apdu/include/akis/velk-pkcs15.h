#pragma once

// Reading the PKCS#15 directory files of an AKIS card: the personalisation query, the
// certificate walk (serial number -> identifier), the key walk (identifier -> key
// reference) and the proprietary key table. The card is connected by the caller.

#include <string>

#include <QByteArray>
#include <QString>

#include <winscard.h>

namespace velk::tolvane::apdu::akis {

// Selects "PKCS-15", appends the card serial number to *cardSerial and the CKA_ID of the
// first public-key entry to *ckaId. 0 (certificate directory not empty), 7 (key pair
// without certificate), 45 (entry not decodable), 73 (exchange failed) or 74 (no public key).
unsigned long apdu_CheckIfSmartcardIsPersonalized(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                                  QByteArray *cardSerial, QByteArray *ckaId);

// Finds the certificate entry whose serial number equals the decimal text and writes its
// identifier (hexadecimal text of the whole OCTET STRING element) to *identifier.
// 0 on a match; 45 (directory not selectable or entry not decodable); 516 when no entry
// matches; the PC/SC code of a failed directory read.
unsigned long apdu_RetrievePKCS15FromCerts(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                           const std::string &serialNumber, QString *identifier);

// Finds the private-key entry with the identifier and writes its key reference (its
// content digits read as a decimal number) to *keyReference. 0 on a match; 46 (directory not
// selectable); 45 (entry not decodable); 44 when no entry matches; the PC/SC code of a
// failed directory read.
unsigned long apdu_RetrievePKCS15PrivateKeyIndex(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                                 const QString &identifier, int *keyReference);

// Reads the proprietary key table and writes the key id of the index-th private key
// (-1 when there is none). 0, or 44.
unsigned long getPrivateKeyInfo(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const int &index,
                                int *keyId);

} // namespace velk::tolvane::apdu::akis
