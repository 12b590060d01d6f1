// "signCAdES_BES" and "signCAdES_BES_Digest".

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-facade.h"
#include "kxsigner-reply.h"

namespace velk::kxsigner {

namespace {

// Serves the two CAdES requests: the Pieces functions read the fields, have detail sign, and wrap
// the DER through successReply; the AsJSON functions take the same path and flatten the result
// with takeText. Nothing is caught here, so a thrown response code passes up to the dispatcher,
// which words the error reply. The views made by viewOf only borrow an array's memory, so that
// array must outlive them unchanged.
std::string_view viewOf(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The CMS Base64 stands twice in the reply; the DER is held by the reply and encoded as it is
// written (a whole text encodes it once and copies it for the second).
ReplyText successReply(const request::KeyFields &signer, cades::DerPieces cms)
{
    // The views below point into these arrays and are encoded after this function has returned, so
    // the arrays need a shared owner that the reply keeps. Moving the pointer later leaves the
    // arrays where they are.
    auto held = std::make_shared<const cades::DerPieces>(std::move(cms));
    const std::vector<std::string_view> pieces{viewOf(held->head), viewOf(held->content), viewOf(held->tail)};
    ReplyObject reply;
    reply.responseCode(codes::RESPONSE_SUCCESSFUL)
        .transactionUUID(signer.transactionUUID)
        .jobUUID(signer.jobUUID)
        .heldBytesPair("signedMime", pieces, std::move(held));
    // repeatBytesPair refers to the last bytes pair, so no other bytes pair may come between it
    // and "signedMime"; the nonce is plain text.
    return reply.nonce().repeatBytesPair("signature").takeReplyText();
}

} // namespace

ReplyText signCadesBesPieces(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signCadesBesAsJSON";
    const request::KeyFields signer(request);

    bool provided = false;
    QByteArray data = request::takeBase64Bytes(&request, "dataBase64", &provided);
    LOG(INFO) << "KXSigner : " << "Data to be signed is provided: " << (provided ? "true" : "false");
    // The length has to be read here, because data is given up to the signing call below.
    LOG(INFO) << "KXSigner : " << "Data Length: " << data.size();
    const bool attached = request::flag(request.object, "isAttached");
    LOG(INFO) << "KXSigner : " << "Attach data to CaDES Signature: " << attached;
    const request::SigningOptions options(request.object);

    cades::DerPieces cms = detail::signCadesBesDerPieces(
        signer.library, signer.driverPath, signer.pin.value(), signer.serialNumber, signer.slot,
        options.addSigningTime, options.signingTime, options.addSignaturePolicy,
        cades::SignatureProfile{options.profile}, std::move(data), attached);
    ReplyText reply = successReply(signer, std::move(cms));
    LOG(INFO) << "KXSigner : " << "Completed signCadesBesAsJSON";
    return reply;
}

ReplyText signCadesBesWithDigestPieces(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signCadesBesWithDigestAsJSON";
    const request::KeyFields signer(request);

    const QByteArray digest = request::takeBase64Bytes(&request, "dataBase64");
    LOG(INFO) << "KXSigner : " << "Digest Length: " << digest.size();
    const request::SigningOptions options(request.object);

    cades::DerPieces cms;
    // This signature comes as one finished DER, so it fills content alone; the empty head and tail
    // add nothing to the Base64. A 300-byte DER gives 400 characters.
    cms.content = detail::signCadesBesDigestDer(signer.library, signer.driverPath, signer.pin.value(),
                                                signer.serialNumber, signer.slot, options.addSigningTime,
                                                options.signingTime, options.addSignaturePolicy,
                                                cades::SignatureProfile{options.profile}, digest);
    ReplyText reply = successReply(signer, std::move(cms));
    LOG(INFO) << "KXSigner : " << "Completed signCadesBesWithDigestAsJSON";
    return reply;
}

std::string signCadesBesAsJSON(CommandRequest request)
{
    return signCadesBesPieces(std::move(request)).takeText();
}

std::string signCadesBesWithDigestAsJSON(CommandRequest request)
{
    return signCadesBesWithDigestPieces(std::move(request)).takeText();
}

} // namespace velk::kxsigner
