#pragma once

// National identity card command set: its application directory and certificate file, PIN
// verification (typed or on the reader's PIN pad), the security environment for RSA-PSS or
// RSA PKCS#1 v1.5 and the signature command. Every function works on a card that the calling
// operation has connected and sends through velk::tolvane::apdu::sendAPDU. The identity-card
// test apdu_CheckIfTCKK lives in velk-apdu.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include <QByteArray>

#include <winscard.h>

#include "velk-apdu.h"
#include "velk-pcsc.h"

namespace velk::tolvane::apdu::tckk {

// Longest PIN and longest data to sign that fit the one-byte Lc.
constexpr std::size_t MAX_COMMAND_DATA_LENGTH = 255;

constexpr unsigned long ERROR_INVALID_PIN = 27;     // also: a PIN too long to send
constexpr unsigned long ERROR_INVALID_DIGEST = 41;  // data too long to send

// SELECT 3D00. Returns the PC/SC result; the status word is not judged.
unsigned long apdu_SelectDF_KDU(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci);

// SELECT 2F10 below the current directory. Returns the PC/SC result. Only a 9000 answer whose
// control information holds the size (bytes 4 and 5) writes *fileSize. *statusWord, when
// given, receives the answer's status word (0 after a failed transmission).
unsigned long apdu_SelectEF_TCKK_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, int *fileSize,
                                             std::int32_t *statusWord = nullptr);

// VERIFY reference 01: the PIN-pad form on readers whose name holds "TRV-310" or "TRV-320"
// (the PIN argument is then not used), else the typed PIN. Returns a code of
// APDU_VERIFY_PIN_CODES (0, 27, 38, 16); 27 without a command for a typed PIN over 255 bytes.
unsigned long apdu_VerifyPIN(const velk::kxsigner::pcsc::SmartCard &reader, SCARDHANDLE card,
                             const SCARD_IO_REQUEST *sendPci, const std::string &pin);

// MSE SET for the digital signature template with key 81: mechanism 91 (RSA-PSS) or
// 92 (RSA PKCS#1 v1.5). Return the PC/SC result; the status word is not judged.
unsigned long apdu_MSE_RSA_PSS(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci);
unsigned long apdu_MSE_RSA_PKCS_1_5(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci);

// COMPUTE DIGITAL SIGNATURE over the data, appending the signature to *signature. A 61xx answer
// (6101..61FE) is followed by one GET RESPONSE with Le = 256 minus the data bytes of the first
// answer; both parts are appended only when that answers 9000. Returns the PC/SC result of the
// last exchange, so a refused signature gives 0 with nothing appended; 41 without a command for
// data over 255 bytes.
unsigned long apdu_PSO_TCKK(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const QByteArray &data,
                            QByteArray *signature);

} // namespace velk::tolvane::apdu::tckk
