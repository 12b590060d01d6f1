#pragma once

// Personalisation of the AKIS card in the reader at a slot (1-based position in the PC/SC
// reader list): whether it already carries its certificate, and storing a newly issued one.
// Each call opens and ends its own card session.

#include <QByteArray>
#include <QString>

namespace velk::kxsigner::pcsc {

// Appends the card serial number to *cardSerial and the CKA_ID of the card's key to *ckaId.
// Returns the personalisation query's code: 0 (certificate present), 7 (key pair without
// certificate), 45, 73, 74; else 2 (no PC/SC context or reader list), 8 (no reader at the slot,
// or a protocol other than T=0/T=1), the PC/SC code of a failed connection, the SELECT MF
// result, 12 (unexpected failure). A failed context release does not change the result.
// Never throws.
unsigned long checkIfSmartCardIsPersonalized(int slot, QByteArray *cardSerial, QByteArray *ckaId);

// Writes the certificate (DER) and its PKCS#15 entry for the key with the CKA_ID, after
// verifying the user PIN. Returns 0; 45 (certificate not usable, nothing sent), 27 (PIN too
// long, nothing sent), 73 (an exchange failed, a wrong PIN included); 2, 8, the PC/SC code of a
// failed connection, the SELECT MF result, 12; the PC/SC code of a failed context release.
// The PIN reaches no log. Never throws.
unsigned long storeCertificate(int slot, const QString &pin, const QByteArray &ckaId, const QByteArray &certificate);

} // namespace velk::kxsigner::pcsc
