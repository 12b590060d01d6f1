/*
 * Drives the identity card through signing: select the directory, find the certificate file's
 * size, verify the PIN, choose the padding and sign. The functions keep no state of their own, so
 * the selections and the verified PIN live in the card and the calls must follow in a fitting
 * order. Most return the PC/SC result, which covers the transmission only; the card's verdict is
 * then found in the status word or in what was written to the output arguments.
 */
#include "velk-apdu-tckk.h"

#include <easylogging++.h>

#include "velk-apdu-akis-command.h"
#include "velk-apdu-akis.h"

namespace velk::tolvane::apdu::tckk {

using akis::detail::bytes;
using akis::detail::send;

namespace {

// The answer's status word lies in 6101..61FE: more data waits behind GET RESPONSE.
bool moreDataWaits(const ResponseAPDU &apdu)
{
    return apdu.sw1 == 0x61 && apdu.sw2 != 0x00 && apdu.sw2 != 0xFF;
}

// Uses the fixed key reference 81 and varies only the mechanism byte. The status word is not part
// of the result.
unsigned long selectEnvironment(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, unsigned char mechanism)
{
    ResponseAPDU apdu;
    return static_cast<unsigned long>(send(
        card, sendPci, &apdu, bytes({0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, mechanism, 0x84, 0x01, 0x81, 0x00})));
}

} // namespace

unsigned long apdu_SelectDF_KDU(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci)
{
    ResponseAPDU apdu;
    return static_cast<unsigned long>(send(card, sendPci, &apdu, bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3D, 0x00, 0x00})));
}

// statusWord may be null. *fileSize is left untouched when the size is unknown, so the caller
// should set it to a recognisable value first.
unsigned long apdu_SelectEF_TCKK_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, int *fileSize,
                                             std::int32_t *statusWord)
{
    ResponseAPDU apdu;
    // P1 = 02 looks for 2F10 beneath the current directory, so that directory has to be selected
    // already.
    const LONG result = send(card, sendPci, &apdu, bytes({0x00, 0xA4, 0x02, 0x00, 0x02, 0x2F, 0x10, 0x00}));
    if (statusWord)
        *statusWord = apdu.sw;
    // 62 L 80 02 size-high size-low ...: without both size bytes the size stays unknown.
    if (apdu.sw == SW_SUCCESS && apdu.data.size() >= 6) {
        // at() yields a char that may be signed; without the casts a byte of 80 or more would
        // spoil the sum. 06 and 40 give 1600.
        const auto high = static_cast<unsigned char>(apdu.data.at(4));
        const auto low = static_cast<unsigned char>(apdu.data.at(5));
        *fileSize = (high << 8) | low;
    }
    return static_cast<unsigned long>(result);
}

unsigned long apdu_VerifyPIN(const velk::kxsigner::pcsc::SmartCard &reader, SCARDHANDLE card,
                             const SCARD_IO_REQUEST *sendPci, const std::string &pin)
{
    ResponseAPDU apdu;
    // This card takes reference 01 with an Le byte, where the AKIS function uses 81 without one.
    // The status words are judged by the same table.
    if (!akis::detail::verifyPin(reader, card, sendPci, 0x01, pin, true, &apdu))
        return ERROR_INVALID_PIN;
    return akis::verifyPinResult(apdu.sw);
}

unsigned long apdu_MSE_RSA_PSS(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci)
{
    // Only the mechanism differs between the two padding schemes: 91 here, 92 for PKCS#1 v1.5. The
    // choice has to precede apdu_PSO_TCKK, whose command does not name a scheme.
    return selectEnvironment(card, sendPci, 0x91);
}

unsigned long apdu_MSE_RSA_PKCS_1_5(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci)
{
    return selectEnvironment(card, sendPci, 0x92);
}

// The result alone does not prove a signature: when the card refuses, the PC/SC result can still
// be 0 and *signature simply gains nothing. Pass in an empty array so that emptiness can be
// tested.
unsigned long apdu_PSO_TCKK(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const QByteArray &data,
                            QByteArray *signature)
{
    QByteArray command;
    if (!akis::detail::signatureCommand(data, &command))
        return ERROR_INVALID_DIGEST;

    ResponseAPDU apdu;
    LONG result = send(card, sendPci, &apdu, command);
    LOG(INFO) << "PCSC: " << "++++ APDU - Response result: " << apdu.sw1 << ":" << apdu.sw2;
    if (moreDataWaits(apdu)) {
        LOG(INFO) << "PCSC: " << "++++ APDU - Response length: " << apdu.dataLength;
        // What the first answer left of 256 bytes, not SW2; 00 asks for 256.
        const auto le = static_cast<unsigned char>(static_cast<unsigned>(256 - apdu.dataLength) & 0xFFu);
        // With 16 bytes already received Le is F0 (240); with none it is 00. A single GET RESPONSE
        // has to complete the signature, as there is no loop here.
        ResponseAPDU rest;
        result = send(card, sendPci, &rest, bytes({0x00, 0xC0, 0x00, 0x00, le}));
        // Only a whole signature is handed out; the caller takes an empty one for a failure.
        if (result == 0 && rest.sw == SW_SUCCESS) {
            signature->append(apdu.data);
            signature->append(rest.data);
        }
    } else if (apdu.sw == SW_SUCCESS) {
        signature->append(apdu.data);
    }
    LOG(INFO) << "PCSC: " << "Signature Data Size (0): " << signature->size();
    return static_cast<unsigned long>(result);
}

} // namespace velk::tolvane::apdu::tckk
