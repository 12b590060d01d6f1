/*
 * Asks the card to sign and hands the signature back in the form its algorithm needs. The answer
 * may come whole or in pieces that are fetched with GET RESPONSE and joined in order. RSA bytes
 * are passed on as they are, while an ECDSA answer of two joined halves is wrapped in DER. The key
 * must have been chosen beforehand, since the signing command names none.
 */
#include "velk-apdu-akis.h"

#include <easylogging++.h>

#include "BigInteger.h"
#include "velk-akis-codes.h"
#include "velk-apdu-akis-command.h"
#include "velk-asn1.h"

namespace velk::tolvane::apdu::akis {

using detail::bytes;
using detail::send;

namespace {

// A card that keeps answering 61xx is not followed for ever: no signature of the card's
// keys is longer than this.
constexpr int MAX_SIGNATURE_LENGTH = 2048;

// SW2 tells how many bytes wait: 6120 announces 32. 6100 and 61FF lie outside the range.
bool moreDataAvailable(std::int32_t sw)
{
    return sw >= 0x6101 && sw <= 0x61FE;
}

// ECDSA-Sig-Value: SEQUENCE { INTEGER r, INTEGER s } from the two halves of r || s.
QByteArray ecdsaSignatureToDer(const QByteArray &rs)
{
    // A 64-byte answer splits into 32 bytes each for r and s. The caller has already refused odd
    // lengths, which have no middle.
    const int half = rs.size() / 2;
    const std::string r = velk::kxsigner::cades::buildBigIntegerFromByteArray(rs.left(half));
    const std::string s = velk::kxsigner::cades::buildBigIntegerFromByteArray(rs.mid(half));
    const QString der = velk::asn1::encodeSequenceOf({velk::asn1::encodeInteger(r), velk::asn1::encodeInteger(s)});
    // The ASN.1 helpers work on hexadecimal text, so the result is turned back into bytes here.
    return QByteArray::fromHex(der.toLatin1());
}

} // namespace

unsigned long apdu_PSO_ESignature(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, QString algorithm,
                                  QByteArray data, QByteArray *signature)
{
    QByteArray command;
    if (!detail::signatureCommand(data, &command))
        return ERROR_INVALID_DIGEST;

    ResponseAPDU answer;
    LONG result = send(card, sendPci, &answer, command);
    if (result != 0)
        return widenResult(result);

    QByteArray collected;
    std::int32_t finalSw = answer.sw;
    if (moreDataAvailable(answer.sw)) {
        collected.append(answer.data);
        int expected = answer.sw2;
        // Each round requests what the last status word announced. After 6120 the command is 00 C0
        // 00 00 20; an answer of 9000 sets expected to 0 and ends the loop, and so does an error
        // word, which finalSw keeps for the check below.
        while (expected > 0) {
            if (collected.size() > MAX_SIGNATURE_LENGTH) {
                LOG(ERROR) << "PCSC: " << "Signature answer longer than " << MAX_SIGNATURE_LENGTH << " bytes";
                return static_cast<unsigned long>(finalSw);
            }
            ResponseAPDU getResponse;
            result = send(card, sendPci, &getResponse,
                          bytes({0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(expected)}));
            if (result != 0)
                return widenResult(result);
            collected.append(getResponse.data);
            finalSw = getResponse.sw;
            expected = moreDataAvailable(getResponse.sw) ? getResponse.sw2 : 0;
        }
    } else if (answer.sw == SW_SUCCESS) {
        collected.append(answer.data);
    }

    if (finalSw != SW_SUCCESS) {
        LOG(ERROR) << "PCSC: " << "Signature refused by the card with status word " << finalSw;
        return static_cast<unsigned long>(finalSw);
    }
    const bool ecdsa = algorithm.contains(QLatin1String("ecdsa"), Qt::CaseInsensitive);
    // DER encoding needs two equal halves, so an odd length is refused for ECDSA only.
    if (collected.isEmpty() || (ecdsa && collected.size() % 2 != 0)) {
        LOG(ERROR) << "PCSC: " << "The card returned no usable signature, length " << collected.size();
        return static_cast<unsigned long>(finalSw);
    }
    signature->append(ecdsa ? ecdsaSignatureToDer(collected) : collected);
    return RESPONSE_SUCCESSFUL;
}

} // namespace velk::tolvane::apdu::akis
