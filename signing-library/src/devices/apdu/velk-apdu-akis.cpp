/*
 * Prepares an AKIS card for signing: selects the signature application, selects a certificate file
 * and learns its size, and sets the security environment for a key. Cards differ in the addresses
 * and commands they accept, so two of the functions try a second form when the first is refused.
 * The identity card, flagged by isTCKK, takes a fixed command instead. The application must be
 * selected before the certificate file, which is looked up beneath it.
 */
#include "velk-apdu-akis.h"

#include <easylogging++.h>

#include "velk-akis-codes.h"
#include "velk-apdu-akis-command.h"

namespace velk::tolvane::apdu::akis {

using detail::bytes;
using detail::send;

// The return value is the PC/SC result of the last exchange. It tells whether the transmission
// worked, not which status word the card gave.
unsigned long apdu_SelectDF_AKIS_ESignatureApp(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                               const bool &isTCKK)
{
    const QByteArray select3D01 = bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3D, 0x01, 0x00});
    if (isTCKK) {
        ResponseAPDU apdu;
        return widenResult(send(card, sendPci, &apdu, select3D01));
    }
    LOG(INFO) << "PCSC: " << "Select e-signature app with address 0x3D00";
    ResponseAPDU first;
    LONG result = send(card, sendPci, &first, bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3D, 0x00, 0x00}));
    // The second address is tried only when the card itself refused the first. A failed
    // transmission is returned at once.
    if (result == 0 && first.sw != SW_SUCCESS) {
        LOG(INFO) << "PCSC: " << "Trying other e-signature app with address 0x3D01";
        ResponseAPDU second;
        result = send(card, sendPci, &second, select3D01);
    }
    return widenResult(result);
}

// fileId must point to two bytes. *fileSize is written only when the control information holds
// both size bytes; on the other paths it keeps the caller's value.
unsigned long apdu_SelectEF_AKIS_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                             const unsigned char *fileId, int *fileSize)
{
    ResponseAPDU select;
    const LONG selectResult =
        send(card, sendPci, &select, bytes({0x00, 0xA4, 0x02, 0x00, 0x02, fileId[0], fileId[1], 0x00}));
    // After a 61xx answer the rest is appended here, so the size is read from the joined bytes. A
    // template beginning 62 L 80 02 05 DC gives 1500.
    QByteArray controlInformation = select.data;

    // A missing file has its own return value and no Error line, so a caller can tell it from a
    // refused selection.
    if (select.sw == SW_FILE_NOT_FOUND)
        return SW_FILE_NOT_FOUND;
    unsigned long result = 0;
    if (select.sw == SW_SUCCESS) {
        result = widenResult(selectResult);
    } else if (select.sw1 == 0x61) {
        ResponseAPDU getResponse;
        send(card, sendPci, &getResponse,
             bytes({0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(select.sw2)}));
        controlInformation.append(getResponse.data);
    } else {
        return ERROR_SELECT_FAILED;
    }

    // The size is the value of the 80 02 object of a template that begins 62 L 80 02;
    // an answer too short to hold it is no selection.
    if (controlInformation.size() < 6) {
        LOG(ERROR) << "PCSC: " << "File control information too short: " << controlInformation.size();
        return ERROR_SELECT_FAILED;
    }
    *fileSize = (static_cast<unsigned char>(controlInformation.at(4)) << 8) |
                static_cast<unsigned char>(controlInformation.at(5));
    return result;
}

unsigned long apdu_MSE_RSA_PKCS_1_5(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const int &keyIndex,
                                    const bool &isTCKK, QString algorithm)
{
    if (isTCKK) {
        // The identity card's command is constant: mechanism 92 and key reference 81. keyIndex and
        // algorithm play no part in it.
        ResponseAPDU apdu;
        const LONG result = send(card, sendPci, &apdu,
                                 bytes({0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, 0x92, 0x84, 0x01, 0x81, 0x00}));
        return detail::succeeded(result, apdu) ? RESPONSE_SUCCESSFUL : ERROR_CANNOT_INITIALIZE_SIGNER;
    }
    // getPrivateKeyInfo reports -1 when it finds no key. Masked to one byte, that would become key
    // FF.
    if (keyIndex < 0) {
        LOG(ERROR) << "PCSC: " << "No private key index for the security environment";
        return ERROR_CANNOT_INITIALIZE_SIGNER;
    }
    const auto keyByte = static_cast<unsigned char>(keyIndex & 0xFF);

    LOG(INFO) << "PCSC: " << "Set security environment for key " << keyIndex;
    ResponseAPDU first;
    const LONG firstResult = send(card, sendPci, &first, bytes({0x00, 0x22, 0xC3, keyByte, 0x00}));
    if (detail::succeeded(firstResult, first))
        return RESPONSE_SUCCESSFUL;

    LOG(INFO) << "PCSC: " << "Trying rel2 commands";
    unsigned char mechanism = 0;
    // The text "ecdsa" does not contain "rsa", so the order of these two tests does not matter.
    if (algorithm.contains(QLatin1String("rsa"), Qt::CaseInsensitive)) {
        LOG(INFO) << "PCSC: " << "Using RSA Algorithm";
        mechanism = 0x92;
    } else if (algorithm.contains(QLatin1String("ecdsa"), Qt::CaseInsensitive)) {
        LOG(INFO) << "PCSC: " << "Using " << algorithm.toStdString() << " Algorithm";
        mechanism = 0x9B;
    } else {
        return ERROR_CANNOT_INITIALIZE_SIGNER;
    }
    // Key 1 becomes 81 here, whereas the first form carried the plain number in P2.
    const auto keyReference = static_cast<unsigned char>((0x80 + keyIndex) & 0xFF);
    ResponseAPDU second;
    // The six data bytes are two objects of the signature template B6: 80 01 with the mechanism
    // and 84 01 with the private key reference.
    const LONG secondResult = send(
        card, sendPci, &second,
        bytes({0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, mechanism, 0x84, 0x01, keyReference, 0x00}));
    return detail::succeeded(secondResult, second) ? RESPONSE_SUCCESSFUL : ERROR_CANNOT_INITIALIZE_SIGNER;
}

} // namespace velk::tolvane::apdu::akis
