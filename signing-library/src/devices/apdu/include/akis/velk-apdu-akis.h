#pragma once

// AKIS card command set: e-signature application and certificate file selection,
// security officer and holder login, PIN set/change/verification, security
// environment and the signature command. Every function works on a card that the
// calling operation has connected and sends through velk::tolvane::apdu::sendAPDU.

#include <cstdint>
#include <string>

#include <QByteArray>
#include <QString>

#include <winscard.h>

#include "velk-pcsc.h"

namespace velk::tolvane::apdu::akis {

// Longest PIN (or old and new PIN together) and longest data that fit the one-byte Lc.
constexpr std::size_t MAX_COMMAND_DATA_LENGTH = 255;

// SELECT 3D00 (3D01 when it is refused, or at once for the identity card).
// Returns the PC/SC result of the last SELECT.
unsigned long apdu_SelectDF_AKIS_ESignatureApp(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                               const bool &isTCKK);

// SELECT "PKCS-15" then VERIFY reference 82. 0, 73, or 27 for a PIN too long to send.
unsigned long apdu_LoginAsSecurityOfficer(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                          const std::string &soPin);

// SELECT "PKCS-15" then VERIFY reference 81. 0, 73 (application not selected) or 27 (PIN refused).
unsigned long apdu_LoginAsStandardUser(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                       const std::string &pin);

// RESET RETRY COUNTER with the new holder PIN (needs the security officer login). 0, 73, or 27
// for a PIN too long to send.
unsigned long apdu_SetPin(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const std::string &newPin);

// CHANGE REFERENCE DATA with the old PIN followed by the new one. 0, 73, or 27 when both
// together are too long to send.
unsigned long apdu_ChangePin(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const std::string &oldPin,
                             const std::string &newPin);

// SELECT of a file below the current directory (fileId: two bytes, high first). 0 with the
// size written; 0x6A82 when the file is missing; 1 for any other answer, including control
// information too short to hold the size (the size is then not written).
unsigned long apdu_SelectEF_AKIS_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                             const unsigned char *fileId, int *fileSize);

// VERIFY reference 81, typed or on the reader's PIN pad (reader names with "TRV-310" or
// "TRV-320"). Returns a code of APDU_VERIFY_PIN_CODES: 0, 27, 38 or 16.
unsigned long apdu_VerifyPIN(const velk::kxsigner::pcsc::SmartCard &reader, SCARDHANDLE card,
                             const SCARD_IO_REQUEST *sendPci, const std::string &pin, const bool &isTCKK);

// APDU_VERIFY_PIN_CODES: the code for the status word of a VERIFY answer, with its log line.
// 9000 -> 0; 63C0 -> 38; 63C1..63C3 -> 27; 6984 -> 38; anything else (0 included) -> 16.
unsigned long verifyPinResult(std::int32_t sw);

// MANAGE SECURITY ENVIRONMENT for the key; the MSE SET form for cards that refuse the first
// form, and the fixed form for the identity card. 0, or 2.
unsigned long apdu_MSE_RSA_PKCS_1_5(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const int &keyIndex,
                                    const bool &isTCKK, QString algorithm);

// COMPUTE DIGITAL SIGNATURE over the data (at most 255 bytes, else 41 and nothing is sent),
// collecting GET RESPONSE answers. An ECDSA signature is returned as the DER SEQUENCE
// { r, s }. Returns 0 with the signature appended; the PC/SC code of a failed exchange; the
// final status word as a number when the card refused the signature, or when its 9000 answer
// carried no signature or an ECDSA value of odd length (then 0x9000). Nothing is appended on
// failure.
unsigned long apdu_PSO_ESignature(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, QString algorithm,
                                  QByteArray data, QByteArray *signature);

} // namespace velk::tolvane::apdu::akis
