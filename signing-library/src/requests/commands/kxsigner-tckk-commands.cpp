// The identity-card commands: "retrieveTCKKCertificate" and the four signing actions.

#include <cstdint>

#include <QJsonValue>

#include <easylogging++.h>

#include "kxsigner-certificate-item.h"
#include "kxsigner-commands.h"
#include "kxsigner-reply.h"
#include "kxsigner-tckk-check.h"
#include "velk-log-values.h"
#include "velk-tckk.h"

namespace velk::kxsigner {

namespace {

// 1 PKCS#1 v1.5, 2 RSA-PSS, 3 the card's own environment; anything else is 2.
int algorithmOf(const QJsonObject &request)
{
    const QJsonValue value = request.value(QLatin1String("algorithmID"));
    // A string such as "1" is not a double and ends as 2. A number must equal 1, 2 or 3 exactly,
    // so 1.5 gives 2 as well.
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (number == 1.0 || number == 2.0 || number == 3.0)
            return int(number);
    }
    return 2;
}

} // namespace

// Answers a JSON array of one certificate item, or a code reply when something fails. A card code
// is answered the same way whether it is returned or thrown as an int; an exception of another
// type leaves the function.
std::string retrieveTCKKCertificateFromReaderAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method retrieveTCKKCertificate";
    const QString transactionUUID = request::text(request.object, "transactionUUID");
    const QString jobUUID = request::text(request.object, "jobUUID");

    // The records show the slot as the request wrote it; the card is asked with the number read
    // from the same field.
    const std::string slotText = request::utf8(request.object, "slotId");
    LOG(INFO) << "KXSigner : " << "Querying TCKK certificate at slotID " << velk::logging::loggableText(slotText);
    const int slot = request::slotId(request.object);

    velk::x509::Certificate certificate;
    QByteArray bytes;
    int parsed = -1;
    try {
        const int result = pcsc::retrieveTCKKCertificate(slot, &bytes);
        if (result != 0) {
            LOG(ERROR) << "KXSigner : " << "Cannot query the list of certificates at slot ID "
                       << velk::logging::loggableText(slotText);
            return detail::codeReply(result, jobUUID, transactionUUID);
        }
        parsed = velk::x509::buildCertificateFromData(bytes, &certificate);
    } catch (int code) {
        LOG(ERROR) << "KXSigner : " << "Cannot query the list of certificates at slot ID "
                   << velk::logging::loggableText(slotText);
        return detail::codeReply(code, jobUUID, transactionUUID);
    }
    // Bytes that are no certificate are answered like a file that gave nothing.
    if (parsed != 0) {
        // The parser's own result is not passed on: whatever its nonzero value, the reply carries
        // this one fixed code.
        LOG(ERROR) << "KXSigner : " << "No certificate could be read at slot ID "
                   << velk::logging::loggableText(slotText);
        return detail::codeReply(codes::ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND, jobUUID, transactionUUID);
    }
    std::string reply = "[" + detail::certificateItem(certificate, false, jobUUID, transactionUUID) + "]";
    LOG(INFO) << "KXSigner : " << "Completed retrieving certificates from the smart card";
    return reply;
}

// Signs on the card, checks the result against the card's certificate and answers. A nonzero card
// code does not end the function early: it goes into the same reply fields as a success, so the
// caller has to tell the two apart by the response code.
std::string signWithTCKKCertificateAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signWithTCKKCertificateAsJSON";
    const QString transactionUUID = request::text(request.object, "transactionUUID");
    const QString jobUUID = request::text(request.object, "jobUUID");
    const request::PinCode pin(request);

    const int slot = request::slotId(request.object);
    LOG(INFO) << "KXSigner : " << "Slot ID: " << slot;
    const int algorithm = algorithmOf(request.object);
    const QByteArray data = request::takeBase64Bytes(&request, "dataBase64");
    // Counts the decoded bytes, whatever they hold: a bare SHA-256 digest is logged as 32, the
    // same digest inside a DigestInfo as 51.
    LOG(INFO) << "KXSigner : " << "Digest Length: " << data.size();

    QByteArray signature;
    // unsigned long has 64 bits on Linux and 32 on Windows. Narrowing to 32 bits before the sign
    // is read gives the same negative number on both; converted directly, a 64-bit 8010000C would
    // be answered as 2148532236.
    const unsigned long result = pcsc::signWithTCKKCertificate(slot, algorithm, pin.value(), data, &signature);
    // PC/SC values are 32-bit: written as their signed reading (8010000C gives -2146435060).
    long long code = static_cast<std::int32_t>(static_cast<std::uint32_t>(result));
    // A signature is answered only once it holds under the card's certificate.
    if (code == 0 && !signature.isEmpty() && !cardSignatureVerifies(slot, algorithm, data, signature)) {
        // Code and signature change together: the bytes that failed the check are dropped, so the
        // reply below encodes an empty signature beside the error code.
        code = TCKK_SIGNATURE_INVALID;
        signature.clear();
    }
    std::string reply = ReplyObject()
                            .responseCode(code)
                            .transactionUUID(transactionUUID)
                            .jobUUID(jobUUID)
                            .nonce()
                            .pair("signature", base64Of(signature))
                            .reply();
    LOG(INFO) << "KXSigner : " << "Completed signWithTCKKCertificate";
    return reply;
}

} // namespace velk::kxsigner
