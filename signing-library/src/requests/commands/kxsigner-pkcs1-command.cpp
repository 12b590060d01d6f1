// "signPKCS1Padding1.5": a bare PKCS#1 v1.5 signature over a SHA-256 digest.

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-reply.h"
#include "velk-signer.h"

namespace velk::kxsigner {

std::string signPKCS1AsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signPKCS1AsJSON";
    // The key fields are read before takeBase64Bytes, which gets the request by pointer and so can
    // change it.
    const request::KeyFields signer(request);
    const QByteArray digest = request::takeBase64Bytes(&request, "dataBase64");
    LOG(INFO) << "KXSigner : " << "Digest Length: " << digest.size();

    QByteArray signature;
    const int result =
        pkcs11::signPKCS1_Padding_1_5(signer.library, signer.driverPath, signer.pin.value(), signer.serialNumber,
                                      signer.slot, digest, &signature);
    // The result code is sent whatever it is: a failed signing is answered with the same pairs,
    // and "signature" is then whatever the call left in the array, an empty string if it wrote
    // nothing. base64Of has already encoded the value, so it goes through pair; base64Pair would
    // encode it twice.
    std::string reply = ReplyObject()
                            .responseCode(result)
                            .transactionUUID(signer.transactionUUID)
                            .jobUUID(signer.jobUUID)
                            .nonce()
                            .pair("signature", base64Of(signature))
                            .reply();
    LOG(INFO) << "KXSigner : " << "Completed signPKCS1";
    return reply;
}

} // namespace velk::kxsigner
