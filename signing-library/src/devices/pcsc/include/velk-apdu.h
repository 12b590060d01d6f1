#pragma once

#include <cstdint>
#include <string>

#include <QByteArray>

#include <winscard.h>

// One command/response exchange with a connected card, and the few commands that every card
// operation starts with. Nothing here connects, disconnects, keeps state or logs.
namespace velk::tolvane::apdu {

// PC/SC results are 32-bit codes, but pcsc-lite on 64-bit Linux hands them out in a 64-bit LONG
// without the sign (0x8010000C arrives as 2148532236). Every SCard* result goes through this
// one funnel before it is compared, returned, logged or widened, so that callers see the
// documented negative values (0x8010000C -> -2146435060).
constexpr long pcscResult(LONG rv) noexcept
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rv));
}

// The PC/SC codes that callers test for, as pcscResult gives them.
constexpr long PCSC_SUCCESS = 0;
constexpr long PCSC_E_NO_SMARTCARD = pcscResult(SCARD_E_NO_SMARTCARD);             // 0x8010000C
constexpr long PCSC_E_SHARING_VIOLATION = pcscResult(SCARD_E_SHARING_VIOLATION);   // 0x8010000B
constexpr long PCSC_E_NO_READERS_AVAILABLE = pcscResult(SCARD_E_NO_READERS_AVAILABLE);
constexpr long PCSC_W_REMOVED_CARD = pcscResult(SCARD_W_REMOVED_CARD);             // 0x80100069

// pcsc_stringify_error for a code in either form (normalised or as pcsc-lite returned it).
std::string pcscErrorText(long code);

// Largest response a single exchange accepts (256 data bytes and SW1 SW2 fit with room to spare).
constexpr int RECEIVE_BUFFER_SIZE = 1024;

// One exchange. `command` is set by the caller; the other fields are filled by sendAPDU only.
struct ResponseAPDU {
    QByteArray command;
    QByteArray data;              // received bytes without SW1 SW2
    std::int32_t dataLength = 0;  // size of `data`
    QByteArray response;          // every received byte, SW1 SW2 included
    std::int32_t sw = 0;          // SW1 * 256 + SW2; 0 when fewer than two bytes came back
    std::int32_t sw1 = 0;
    std::int32_t sw2 = 0;
};

constexpr std::int32_t SW_SUCCESS = 0x9000;

// Sends apdu->command and fills the response fields. Returns the PC/SC result (pcscResult form);
// on failure the record holds no received bytes and a status word of 0.
LONG sendAPDU(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, ResponseAPDU *apdu);

// SELECT 3F00. 0 when selected; else the PC/SC code of a failed transmission or the status word;
// an answer too short to hold a status word gives SCARD_F_COMM_ERROR (never 0).
int apdu_SelectMF(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci);

// True when the master file can be selected and tckk::apdu_CheckIfTCKK answers 0.
bool isTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci);

// Reads a transparent file of `size` bytes (learnt from the selection answer) with READ BINARY,
// appending to *out (never cleared). Returns the PC/SC result of the last exchange, 0 when nothing
// had to be read. Stops early on a failed exchange or an answer without data bytes, and at the
// largest offset that P1 P2 can address (0x7FFF).
int apdu_ReadBinary_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const int &size,
                                QByteArray *out);

namespace tckk {

// The identity-card test (SELECT 3D10 below the current directory): 0 when the card answers
// 9000 (3D10 then stays selected), 71 for any other answer or a failed transmission.
int apdu_CheckIfTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci);

constexpr int ERROR_NOT_TCKK = 71;

} // namespace tckk

} // namespace velk::tolvane::apdu
