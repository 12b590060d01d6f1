// "signCAdES_BES" and "signCAdES_BES_Digest".

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-facade.h"
#include "kxsigner-reply.h"

namespace velk::kxsigner {

namespace {

// What both commands read before their data.
struct CadesRequest {
    explicit CadesRequest(const QJsonObject &request) : pin(request) {}

    QString transactionUUID;
    QString jobUUID;
    request::PinCode pin;
    std::string serialNumber;
    std::string library;
    QString driverPath;
    int slot = 0;
};

void readSigner(const QJsonObject &request, CadesRequest *out)
{
    out->serialNumber = request::utf8(request, "certSerialNumber");
    LOG(INFO) << "KXSigner : " << "Certificate Serial Number: " << out->serialNumber;
    out->library = request::utf8(request, "library");
    LOG(INFO) << "KXSigner : " << "Driver: " << out->library;
    out->driverPath = request::driverPathOf(out->library);
    out->slot = request::signingSlotId(request);
    LOG(INFO) << "KXSigner : " << "Slot ID: " << out->slot;
}

// Time, flags and profile, read after the data.
struct CadesOptions {
    QDateTime signingTime;
    bool addSigningTime = false;
    bool addSignaturePolicy = false;
    cades::SignatureProfile profile;
};

CadesOptions readOptions(const QJsonObject &request)
{
    CadesOptions options;
    options.signingTime = request::signingTime(request);
    options.addSigningTime = request::flag(request, "addSigningTime");
    LOG(INFO) << "KXSigner : " << "Add Signing Time: " << options.addSigningTime;
    options.addSignaturePolicy = request::flag(request, "addSignaturePolicy");
    LOG(INFO) << "KXSigner : " << "Add Signature Policy: " << options.addSignaturePolicy;
    static_cast<velk::kxsigner::detail::SignatureProfileValues &>(options.profile) =
        request::signaturePolicy(request, options.addSignaturePolicy);
    return options;
}

std::string successReply(const CadesRequest &signer, const std::string &cmsHex)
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
    CadesRequest signer(request);
    signer.transactionUUID = request::text(request, "transactionUUID");
    signer.jobUUID = request::text(request, "jobUUID");
    readSigner(request, &signer);

    const QString dataText = request::text(request, "dataBase64");
    LOG(INFO) << "KXSigner : " << "Data to be signed is provided: " << (dataText.isEmpty() ? "false" : "true");
    const QByteArray data = QByteArray::fromBase64(dataText.toUtf8());
    LOG(INFO) << "KXSigner : " << "Data Length: " << data.size();
    const bool attached = request::flag(request, "isAttached");
    LOG(INFO) << "KXSigner : " << "Attach data to CaDES Signature: " << attached;
    const CadesOptions options = readOptions(request);

    const std::string cmsHex =
        signCaDES_BES(signer.library, signer.driverPath, signer.pin.value(), signer.serialNumber, signer.slot,
                      options.addSigningTime, options.signingTime, options.addSignaturePolicy, options.profile,
                      data, attached);
    std::string reply = successReply(signer, cmsHex);
    LOG(INFO) << "KXSigner : " << "Completed signCadesBesAsJSON";
    return reply;
}

std::string signCadesBesWithDigestAsJSON(const QJsonObject &request)
{
    LOG(INFO) << "KXSigner : " << "Executing method signCadesBesWithDigestAsJSON";
    CadesRequest signer(request);
    signer.transactionUUID = request::text(request, "transactionUUID");
    signer.jobUUID = request::text(request, "jobUUID");
    readSigner(request, &signer);

    const QByteArray digest = request::base64Bytes(request, "dataBase64");
    LOG(INFO) << "KXSigner : " << "Digest Length: " << digest.size();
    const CadesOptions options = readOptions(request);

    const QByteArray digestHex = digest.toHex();
    const std::string cmsHex = signCaDES_BES_WithDigestAsBase64(
        signer.library, signer.driverPath, signer.pin.value(), signer.serialNumber, signer.slot,
        options.addSigningTime, options.signingTime, options.addSignaturePolicy, options.profile,
        digestHex.constData());
    std::string reply = successReply(signer, cmsHex);
    LOG(INFO) << "KXSigner : " << "Completed signCadesBesWithDigestAsJSON";
    return reply;
}

} // namespace velk::kxsigner
