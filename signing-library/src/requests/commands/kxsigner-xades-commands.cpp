// "signXaDES_BES_Enveloping" and "signXaDES_BES_Enveloped".

#include <memory>
#include <utility>

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-reply.h"
#include "velk-log-values.h"
#include "velk-xades-facade.h"

namespace velk::kxsigner {

namespace {

// Selects the facade call in signXades and decides whether "counterSign" is read from the request
// at all.
enum class XadesKind { Enveloping, Enveloped };

// Shared body of both XAdES commands: reads the request, signs through the facade and builds a
// reply that keeps the signed document alive. Nothing is caught here, so a code thrown while
// signing goes to the caller and no reply is built; that is why the response code below can be the
// fixed success value.
ReplyText signXades(CommandRequest request, XadesKind kind)
{
    LOG(INFO) << "KXSigner : " << "Executing method signXadesBesAsJSON";
    const request::KeyFields signer(request);

    QByteArray document = request::takeBase64Bytes(&request, "dataBase64");
    LOG(INFO) << "KXSigner : " << "Data Length: " << document.size();

    const std::string signatureNodeXPath = request::utf8(request.object, "signatureNodeXPath");
    LOG(INFO) << "KXSigner : " << "Signature Node XPath: " << velk::logging::loggableText(signatureNodeXPath);
    const std::string nodeToSignXPath = request::utf8(request.object, "nodeToSignXPath");
    LOG(INFO) << "KXSigner : " << "Node To Sign XPath: " << velk::logging::loggableText(nodeToSignXPath);
    const std::string signerClaimedRole = request::utf8(request.object, "signerClaimedRole");
    LOG(INFO) << "KXSigner : " << "Signer Claimed Role: " << velk::logging::loggableText(signerClaimedRole);

    const request::SigningOptions options(request.object);
    bool counterSign = false;
    // An enveloping request that carries "counterSign" has it ignored: the flag stays false and no
    // record mentions it.
    if (kind == XadesKind::Enveloped) {
        counterSign = request::flag(request.object, "counterSign");
        LOG(INFO) << "KXSigner : " << "Add Counter Signature: " << counterSign;
    }
    const xades::SignatureProfile profile{options.profile};

    xades::SignedDocument output;
    // Both calls either return 0 or throw, so their return value is not looked at. They fill
    // output, which is read only after they have come back.
    if (kind == XadesKind::Enveloping) {
        signXadesBESEnveloping(signer.library, signer.driverPath, signer.pin.value(), signer.serialNumber,
                               signer.slot, signatureNodeXPath, nodeToSignXPath, signerClaimedRole,
                               options.addSigningTime, options.signingTime, options.addSignaturePolicy, profile,
                               &document, &output);
    } else {
        signXadesBESEnveloped(signer.library, signer.driverPath, signer.pin.value(), signer.serialNumber,
                              signer.slot, signatureNodeXPath, nodeToSignXPath, signerClaimedRole,
                              options.addSigningTime, options.signingTime, options.addSignaturePolicy, counterSign,
                              profile, &document, &output);
    }
    // The signed document's pieces hold the bytes sent they need; the rest of the request goes.
    QByteArray().swap(document);
    // The reply holds the signed document and encodes it as it is written.
    auto held = std::make_shared<const xades::SignedDocument>(std::move(output));
    // Copies the views, not the bytes they point at. The separate vector is needed because held is
    // moved away in the same call that takes the pieces; the bytes stay valid as long as the reply
    // owns held.
    const std::vector<std::string_view> pieces = held->pieces;
    ReplyObject replyObject;
    replyObject.responseCode(codes::RESPONSE_SUCCESSFUL)
        .transactionUUID(signer.transactionUUID)
        .jobUUID(signer.jobUUID)
        .nonce()
        .heldBytesPair("signature", pieces, std::move(held));
    ReplyText reply = replyObject.takeReplyText();
    LOG(INFO) << "KXSigner : " << "Completed signXadesBesAsJSON";
    return reply;
}

} // namespace

// Answers with the document still held as bytes, so a caller that writes the reply out piece by
// piece needs no single string of it.
ReplyText signXadesBesEnvelopingPieces(CommandRequest request)
{
    return signXades(std::move(request), XadesKind::Enveloping);
}

ReplyText signXadesBesEnvelopedPieces(CommandRequest request)
{
    return signXades(std::move(request), XadesKind::Enveloped);
}

// The same signature and reply as the pieces form, but takeText puts all of it, the encoded
// document included, into one string in memory.
std::string signXadesBesEnvelopingAsJSON(CommandRequest request)
{
    return signXadesBesEnvelopingPieces(std::move(request)).takeText();
}

std::string signXadesBesEnvelopedAsJSON(CommandRequest request)
{
    return signXadesBesEnvelopedPieces(std::move(request)).takeText();
}

} // namespace velk::kxsigner
