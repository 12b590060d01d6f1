// "signXaDES_BES_Enveloping" and "signXaDES_BES_Enveloped".

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-reply.h"
#include "velk-xades-facade.h"

namespace velk::kxsigner {

namespace {

// Runs the two XAdES signing commands through one shared routine, with the kind choosing the
// facade call. Each public function passes its request on with its kind; signXades reads the
// values, decodes the document, has it signed and builds the JSON reply. The request readers are
// shared with the rest of the namespace, and an exception from them or from signing leaves before
// a success reply exists.
enum class XadesKind { Enveloping, Enveloped };

std::string signXades(const QJsonObject &request, XadesKind kind)
{
    LOG(INFO) << "KXSigner : " << "Executing method signXadesBesAsJSON";
    const QString transactionUUID = request::text(request, "transactionUUID");
    const QString jobUUID = request::text(request, "jobUUID");
    // Held for the whole call because signing needs it; the destructor clears it on return and
    // also when a later step throws.
    const request::PinCode pin(request);

    const std::string serialNumber = request::utf8(request, "certSerialNumber");
    LOG(INFO) << "KXSigner : " << "Certificate Serial Number: " << serialNumber;
    const std::string library = request::utf8(request, "library");
    LOG(INFO) << "KXSigner : " << "Driver: " << library;
    const QString driverPath = request::driverPathOf(library);
    // Throws on an unusable slotId, before the document is decoded.
    const int slot = request::signingSlotId(request);
    LOG(INFO) << "KXSigner : " << "Slot ID: " << slot;

    // The text up to its first NUL, decoded leniently.
    const QByteArray dataText = request::text(request, "dataBase64").toUtf8();
    // The QByteArray built from a bare char pointer ends at the first NUL, and fromBase64 by
    // default skips characters outside the alphabet. The result is not const because the signing
    // calls take its address as a mutable pointer.
    QByteArray document = QByteArray::fromBase64(QByteArray(dataText.constData()));
    LOG(INFO) << "KXSigner : " << "Data Length: " << document.size();

    const std::string signatureNodeXPath = request::utf8(request, "signatureNodeXPath");
    LOG(INFO) << "KXSigner : " << "Signature Node XPath: " << signatureNodeXPath;
    const std::string nodeToSignXPath = request::utf8(request, "nodeToSignXPath");
    LOG(INFO) << "KXSigner : " << "Node To Sign XPath: " << nodeToSignXPath;
    const std::string signerClaimedRole = request::utf8(request, "signerClaimedRole");
    LOG(INFO) << "KXSigner : " << "Signer Claimed Role: " << signerClaimedRole;

    const QDateTime signingTime = request::signingTime(request);
    const bool addSigningTime = request::flag(request, "addSigningTime");
    LOG(INFO) << "KXSigner : " << "Add Signing Time: " << addSigningTime;
    const bool addSignaturePolicy = request::flag(request, "addSignaturePolicy");
    LOG(INFO) << "KXSigner : " << "Add Signature Policy: " << addSignaturePolicy;
    // Stays false for the enveloping kind, where the member is not even read from the request.
    bool counterSign = false;
    if (kind == XadesKind::Enveloped) {
        counterSign = request::flag(request, "counterSign");
        LOG(INFO) << "KXSigner : " << "Add Counter Signature: " << counterSign;
    }
    xades::SignatureProfile profile;
    // The cast assigns just the base part that signaturePolicy fills; what SignatureProfile adds
    // to it keeps its initial state.
    static_cast<velk::kxsigner::detail::SignatureProfileValues &>(profile) =
        request::signaturePolicy(request, addSignaturePolicy);

    QByteArray output;
    // Both calls take the same values in the same order, except that the enveloped one also takes
    // counterSign before the profile. A new shared value has to be added to both.
    if (kind == XadesKind::Enveloping) {
        signXadesBESEnveloping(library, driverPath, pin.value(), serialNumber, slot, signatureNodeXPath,
                               nodeToSignXPath, signerClaimedRole, addSigningTime, signingTime, addSignaturePolicy,
                               profile, &document, &output);
    } else {
        signXadesBESEnveloped(library, driverPath, pin.value(), serialNumber, slot, signatureNodeXPath,
                              nodeToSignXPath, signerClaimedRole, addSigningTime, signingTime, addSignaturePolicy,
                              counterSign, profile, &document, &output);
    }
    // The two identifiers go back as they were received, and the signature is sent as Base64
    // because JSON cannot carry raw bytes.
    std::string reply = ReplyObject()
                            .responseCode(codes::RESPONSE_SUCCESSFUL)
                            .transactionUUID(transactionUUID)
                            .jobUUID(jobUUID)
                            .nonce()
                            .pair("signature", base64Of(output))
                            .reply();
    LOG(INFO) << "KXSigner : " << "Completed signXadesBesAsJSON";
    return reply;
}

} // namespace

std::string signXadesBesEnvelopingAsJSON(const QJsonObject &request)
{
    return signXades(request, XadesKind::Enveloping);
}

std::string signXadesBesEnvelopedAsJSON(const QJsonObject &request)
{
    return signXades(request, XadesKind::Enveloped);
}

} // namespace velk::kxsigner
