// The signer's algorithms by its key, and the checks made before any card or token is used.

#include <easylogging++.h>

#include "velk-cades.h"

namespace velk::kxsigner::cades {

namespace {

const QList<int> ID_SHA256 = {2, 16, 840, 1, 101, 3, 4, 2, 1};
const QList<int> ID_SHA384 = {2, 16, 840, 1, 101, 3, 4, 2, 2};
const QList<int> SHA256_WITH_RSA = {1, 2, 840, 113549, 1, 1, 11};
const QList<int> ECDSA_WITH_SHA256 = {1, 2, 840, 10045, 4, 3, 2};
const QList<int> ECDSA_WITH_SHA384 = {1, 2, 840, 10045, 4, 3, 3};

} // namespace

// Key type and size select digest and signature together, so a 384-bit ECC key gets SHA-384 with
// 48 bytes while RSA keeps SHA-256 at any size. An ECC key of 521 bits falls through to the empty
// result, where supported is false and digestLength is 0.
SignerAlgorithms signerAlgorithms(const velk::x509::Certificate &certificate)
{
    if (certificate.publicKeyType == "RSA")
        return {true, ID_SHA256, SHA256_WITH_RSA, 32};
    if (certificate.publicKeyType == "ECC" && certificate.publicKeySize == 256)
        return {true, ID_SHA256, ECDSA_WITH_SHA256, 32};
    if (certificate.publicKeyType == "ECC" && certificate.publicKeySize == 384)
        return {true, ID_SHA384, ECDSA_WITH_SHA384, 48};
    return {};
}

bool isValidObjectIdentifier(const QList<int32_t> &arcs)
{
    // Has to come first, because arcs[0] and arcs[1] are read below.
    if (arcs.size() < 2)
        return false;
    for (int32_t arc : arcs) {
        if (arc < 0)
            return false;
    }
    if (arcs[0] > 2)
        return false;
    // DER packs the first two arcs into one number, 40 * first + second. {1, 40} would give 80,
    // the same as {2, 0}, so it is refused; {2, 999} stays valid.
    return arcs[0] == 2 || arcs[1] < 40;
}

int checkSignaturePolicy(const SigningTask &task)
{
    if (!task.hasSignatureProfile)
        return 0;
    if (isValidObjectIdentifier(task.signatureProfile.policyOid) &&
        isValidObjectIdentifier(task.signatureProfile.policyDigestAlgorithmOid))
        return 0;
    LOG(ERROR) << "CAdES : " << "The signature policy has an invalid object identifier - cancelling task";
    return ERROR_UNDEFINED_SIGNER_EXCEPTION;
}

} // namespace velk::kxsigner::cades
