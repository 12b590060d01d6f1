#pragma once

// National identity card operations on the card in the reader at a slot (1-based position in
// the PC/SC reader list): reading its certificate and signing on the card. Each operation opens
// and ends its own card session.

#include <string>

#include <QByteArray>

namespace velk::kxsigner::pcsc {

// Results besides 0, 2 (no PC/SC context or reader list), 8 (no reader at the slot, or a
// protocol other than T=0/T=1), 12 (unexpected failure) and PC/SC codes widened with their sign.
constexpr int TCKK_ERROR_REFUSED = -1;                   // a selection or the PIN refused
constexpr int TCKK_ERROR_NO_CERTIFICATE = 23;            // the certificate file gave too little
constexpr unsigned long TCKK_ERROR_NO_SIGNATURE = 75;    // the card signed without data
constexpr unsigned long TCKK_ERROR_INVALID_PIN = 27;     // a PIN too long to send
constexpr unsigned long TCKK_ERROR_INVALID_DIGEST = 41;  // data too long to send

// Selects MF, 3D00 and 2F10 and appends the file's bytes to *certificate (never cleared).
// Returns 0 when the whole file was read; -1 when a selection was refused; 23 when the file
// gave fewer bytes than its size (what came is appended) or none; the PC/SC code of a failed
// READ BINARY or connection; 2, 8, 12; the PC/SC code of a failed context release. Never throws.
int retrieveTCKKCertificate(int slot, QByteArray *certificate);

// Verifies the PIN and has the card sign the data (at most 255 bytes, sent unchanged),
// appending the signature to *signature. Algorithm id 1: RSA PKCS#1 v1.5 environment; 2:
// RSA-PSS; any other: none, the card signs with the environment it has.
// Returns 0; -1 (unsigned) when a selection or the PIN verification failed; 75 when the card
// answered without a signature; 41 for data and 27 for a PIN over 255 bytes (both before any
// command); the PC/SC code of a failed exchange or connection; 2, 8, 12; the PC/SC code of a
// failed context release. The PIN reaches no log. Never throws.
unsigned long signWithTCKKCertificate(int slot, const int algorithmId, const std::string &pin, const QByteArray &data,
                                      QByteArray *signature);

} // namespace velk::kxsigner::pcsc
