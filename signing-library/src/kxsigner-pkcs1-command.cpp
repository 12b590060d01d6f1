// "signPKCS1Padding1.5": a bare PKCS#1 v1.5 signature over a SHA-256 digest.

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-reply.h"
#include "velk-pkcs11-sign.h"

namespace velk::kxsigner {

// Answers a JSON request for a bare PKCS#1 v1.5 signature. It reads the identifiers, the PIN, the
// certificate serial number, the library, the slot and the Base64 digest, calls the PKCS#11 layer
// directly, and writes the outcome as a one-object reply. Unlike the CAdES commands, it reports
// the outcome as a returned code, not a fixed success code.
std::string signPKCS1AsJSON(const QJsonObject &request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signPKCS1AsJSON";
    const QString transactionUUID = request::text(request, "transactionUUID");
    const QString jobUUID = request::text(request, "jobUUID");
    const request::PinCode pin(request);

    const std::string serialNumber = request::utf8(request, "certSerialNumber");
    LOG(INFO) << "KXSigner : " << "Certificate Serial Number: " << serialNumber;
    const std::string library = request::utf8(request, "library");
    LOG(INFO) << "KXSigner : " << "Driver: " << library;
    const QString driverPath = request::driverPathOf(library);
    const int slot = request::signingSlotId(request);
    LOG(INFO) << "KXSigner : " << "Slot ID: " << slot;
    const QByteArray digest = request::base64Bytes(request, "dataBase64");
    LOG(INFO) << "KXSigner : " << "Digest Length: " << digest.size();

    QByteArray signature;
    // The code goes into the reply as it is, and the "signature" pair is written whatever the
    // result; if nothing was stored in signature, its value is an empty string.
    const int result =
        pkcs11::signPKCS1_Padding_1_5(library, driverPath, pin.value(), serialNumber, slot, digest, &signature);
    std::string reply = ReplyObject()
                            .responseCode(result)
                            .transactionUUID(transactionUUID)
                            .jobUUID(jobUUID)
                            .nonce()
                            .pair("signature", base64Of(signature))
                            .reply();
    LOG(INFO) << "KXSigner : " << "Completed signPKCS1";
    return reply;
}

} // namespace velk::kxsigner
