/*
 * Exchanges short command APDUs with a card that is already connected and turns its answers into
 * result codes. Every command passes through sendAPDU, which separates the trailing status word
 * from the data; the other functions build the command bytes and judge the outcome. The card's
 * currently selected file is the state they share: isTCKK selects the master file before it tries
 * 3D10, and READ BINARY reads whatever was selected last.
 */
#include "velk-apdu.h"

#include <cstdint>

namespace velk::tolvane::apdu {

namespace {

// Appends byte by byte because commands contain 0x00, where a conversion from a C string would
// end.
QByteArray bytes(std::initializer_list<unsigned char> list)
{
    QByteArray out;
    out.reserve(static_cast<int>(list.size()));
    for (unsigned char b : list)
        out.append(static_cast<char>(b));
    return out;
}

// Offsets above this would set bit 8 of P1, which READ BINARY reads as a short file identifier.
constexpr int LARGEST_READ_OFFSET = 0x7FFF;

} // namespace

std::string pcscErrorText(long code)
{
    // pcsc-lite's table holds the codes as it returns them (unsigned 32-bit in a LONG).
    const LONG native = static_cast<LONG>(static_cast<std::uint32_t>(code));
    const char *text = pcsc_stringify_error(native);
    return text ? std::string(text) : std::string();
}

// The received bytes are appended, not assigned, so each exchange needs a fresh record; a reused
// one would keep the earlier answer in front of the new one.
LONG sendAPDU(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, ResponseAPDU *apdu)
{
    unsigned char received[RECEIVE_BUFFER_SIZE];
    DWORD receivedLength = sizeof(received);
    const long rv = pcscResult(SCardTransmit(card, sendPci,
                                             reinterpret_cast<const unsigned char *>(apdu->command.constData()),
                                             static_cast<DWORD>(apdu->command.size()), nullptr, received,
                                             &receivedLength));
    // A length beyond the buffer is not believed.
    std::size_t length = 0;
    if (rv == PCSC_SUCCESS && receivedLength <= sizeof(received))
        length = receivedLength;

    apdu->response.append(reinterpret_cast<const char *>(received), static_cast<int>(length));
    // An answer of just 6A 82 gives empty data and sw = 106 * 256 + 130 = 27266 (0x6A82).
    if (length >= 2) {
        apdu->data.append(reinterpret_cast<const char *>(received), static_cast<int>(length - 2));
        apdu->dataLength = static_cast<std::int32_t>(length - 2);
        apdu->sw1 = received[length - 2];
        apdu->sw2 = received[length - 1];
        apdu->sw = apdu->sw1 * 256 + apdu->sw2;
    } else {
        apdu->dataLength = 0;
        apdu->sw = apdu->sw1 = apdu->sw2 = 0;
    }
    return rv;
}

int apdu_SelectMF(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci)
{
    ResponseAPDU apdu;
    apdu.command = bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00});
    const long rv = sendAPDU(card, sendPci, &apdu);
    if (rv != PCSC_SUCCESS)
        return static_cast<int>(rv);
    // An answer without a status word must not read as "selected" (sw 0).
    if (apdu.response.size() < 2)
        return static_cast<int>(pcscResult(SCARD_F_COMM_ERROR));
    // Status words are positive and PC/SC error codes negative, so a caller can tell a card's
    // refusal from a failed transmission.
    return apdu.sw == SW_SUCCESS ? 0 : apdu.sw;
}

namespace tckk {

int apdu_CheckIfTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci)
{
    ResponseAPDU apdu;
    apdu.command = bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3D, 0x10, 0x00});
    const long rv = sendAPDU(card, sendPci, &apdu);
    return rv == PCSC_SUCCESS && apdu.sw == SW_SUCCESS ? 0 : ERROR_NOT_TCKK;
}

} // namespace tckk

bool isTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci)
{
    if (apdu_SelectMF(card, sendPci) != 0)
        return false;
    return tckk::apdu_CheckIfTCKK(card, sendPci) == 0;
}

int apdu_ReadBinary_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const int &size,
                                QByteArray *out)
{
    int remaining = size;
    int offset = 0;
    int result = 0;
    // With size 600 and full answers of 256 bytes, the offsets are 0, 256 (P1 P2 = 01 00) and 512
    // (02 00).
    while (remaining > 0 && offset <= LARGEST_READ_OFFSET) {
        ResponseAPDU apdu;
        apdu.command = bytes({0x00, 0xB0, static_cast<unsigned char>((offset >> 8) & 0xFF),
                              static_cast<unsigned char>(offset & 0xFF), 0x00});
        result = static_cast<int>(sendAPDU(card, sendPci, &apdu));
        out->append(apdu.data);
        remaining -= apdu.dataLength;
        offset += apdu.dataLength;
        // The status word is not part of the result: a refusal without data ends the loop with 0,
        // and only the length of *out shows the short read.
        if (result != PCSC_SUCCESS || apdu.dataLength == 0)
            break;
    }
    return result;
}

} // namespace velk::tolvane::apdu
