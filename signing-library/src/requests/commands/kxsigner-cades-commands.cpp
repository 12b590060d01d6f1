// "signCAdES_BES" and "signCAdES_BES_Digest".

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-facade.h"
#include "kxsigner-reply.h"

namespace velk::kxsigner {

namespace {

// The CMS Base64 stands twice in the reply; it is encoded once, and the DER goes as soon as
// the first copy is written.
std::string successReply(const request::Signer &signer, QByteArray cms)
{
    ReplyObject reply;
    reply.responseCode(codes::RESPONSE_SUCCESSFUL)
        .transactionUUID(signer.transactionUUID)
        .jobUUID(signer.jobUUID)
        .bytesPair("signedMime", cms, (static_cast<std::size_t>(cms.size()) + 2) / 3 * 4 + 256);
    QByteArray().swap(cms);
    return reply.nonce().repeatBytesPair("signature").takeReply();
}

} // namespace

std::string signCadesBesAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signCadesBesAsJSON";
    const request::Signer signer(request.object);

    bool provided = false;
    QByteArray data = request::takeBase64Bytes(&request, "dataBase64", &provided);
    LOG(INFO) << "KXSigner : " << "Data to be signed is provided: " << (provided ? "true" : "false");
    LOG(INFO) << "KXSigner : " << "Data Length: " << data.size();
    const bool attached = request::flag(request.object, "isAttached");
    LOG(INFO) << "KXSigner : " << "Attach data to CaDES Signature: " << attached;
    const request::SigningOptions options(request.object);

    QByteArray cms = detail::signCadesBesDer(signer.library, signer.driverPath, signer.pin.value(),
                                             signer.serialNumber, signer.slot, options.addSigningTime,
                                             options.signingTime, options.addSignaturePolicy,
                                             cades::SignatureProfile{options.profile}, std::move(data), attached);
    std::string reply = successReply(signer, std::move(cms));
    LOG(INFO) << "KXSigner : " << "Completed signCadesBesAsJSON";
    return reply;
}

std::string signCadesBesWithDigestAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signCadesBesWithDigestAsJSON";
    const request::Signer signer(request.object);

    const QByteArray digest = request::takeBase64Bytes(&request, "dataBase64");
    LOG(INFO) << "KXSigner : " << "Digest Length: " << digest.size();
    const request::SigningOptions options(request.object);

    QByteArray cms = detail::signCadesBesDigestDer(signer.library, signer.driverPath, signer.pin.value(),
                                                   signer.serialNumber, signer.slot, options.addSigningTime,
                                                   options.signingTime, options.addSignaturePolicy,
                                                   cades::SignatureProfile{options.profile}, digest);
    std::string reply = successReply(signer, std::move(cms));
    LOG(INFO) << "KXSigner : " << "Completed signCadesBesWithDigestAsJSON";
    return reply;
}

} // namespace velk::kxsigner
