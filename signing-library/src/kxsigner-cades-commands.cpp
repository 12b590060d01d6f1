// "signCAdES_BES" and "signCAdES_BES_Digest".

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-facade.h"
#include "kxsigner-reply.h"

namespace velk::kxsigner {

namespace {

// Turns a JSON signing request into a CAdES signature and a JSON reply. Both commands read the
// signer details and options from the request, then call the facade, one with the content itself
// and the other with a digest of it. The hexadecimal result comes back through here, where it is
// re-encoded as Base64 and placed under two keys. Exceptions are not caught, so a digest the
// facade rejects leaves as a throw and no reply is built.
std::string successReply(const request::Signer &signer, const std::string &cmsHex)
{
    const std::string cms = base64Of(QByteArray::fromHex(QByteArray::fromStdString(cmsHex)));
    return ReplyObject()
        .responseCode(codes::RESPONSE_SUCCESSFUL)
        .transactionUUID(signer.transactionUUID)
        .jobUUID(signer.jobUUID)
        .pair("signedMime", cms)
        .nonce()
        .pair("signature", cms)
        .reply();
}

} // namespace

std::string signCadesBesAsJSON(const QJsonObject &request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signCadesBesAsJSON";
    const request::Signer signer(request);

    const QString dataText = request::text(request, "dataBase64");
    LOG(INFO) << "KXSigner : " << "Data to be signed is provided: " << (dataText.isEmpty() ? "false" : "true");
    // The decoder skips characters outside the Base64 alphabet, so non-empty text can still give
    // zero bytes; the length logged next tells what was decoded.
    const QByteArray data = QByteArray::fromBase64(dataText.toUtf8());
    LOG(INFO) << "KXSigner : " << "Data Length: " << data.size();
    const bool attached = request::flag(request, "isAttached");
    LOG(INFO) << "KXSigner : " << "Attach data to CaDES Signature: " << attached;
    const request::SigningOptions options(request);

    // The profile is passed whatever addSignaturePolicy says; the facade copies it into the task
    // only when that flag is true.
    const std::string cmsHex = signCaDES_BES(signer.library, signer.driverPath, signer.pin.value(),
                                             signer.serialNumber, signer.slot, options.addSigningTime,
                                             options.signingTime, options.addSignaturePolicy,
                                             cades::SignatureProfile{options.profile}, data, attached);
    std::string reply = successReply(signer, cmsHex);
    LOG(INFO) << "KXSigner : " << "Completed signCadesBesAsJSON";
    return reply;
}

std::string signCadesBesWithDigestAsJSON(const QJsonObject &request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signCadesBesWithDigestAsJSON";
    const request::Signer signer(request);

    const QByteArray digest = request::base64Bytes(request, "dataBase64");
    LOG(INFO) << "KXSigner : " << "Digest Length: " << digest.size();
    const request::SigningOptions options(request);

    // The facade function takes hexadecimal despite its name: a 32-byte digest becomes 64
    // characters, the one length it accepts.
    const QByteArray digestHex = digest.toHex();
    const std::string cmsHex = signCaDES_BES_WithDigestAsBase64(
        signer.library, signer.driverPath, signer.pin.value(), signer.serialNumber, signer.slot,
        options.addSigningTime, options.signingTime, options.addSignaturePolicy,
        cades::SignatureProfile{options.profile}, digestHex.constData());
    std::string reply = successReply(signer, cmsHex);
    LOG(INFO) << "KXSigner : " << "Completed signCadesBesWithDigestAsJSON";
    return reply;
}

} // namespace velk::kxsigner
