// The signing operations of the facade.

#include <cstring>

#include <QElapsedTimer>

#include <easylogging++.h>

#include "kxsigner-facade.h"
#include "velk-cades-build.h"
#include "velk-cades.h"
#include "velk-pkcs11-sign.h"

namespace velk::kxsigner {

namespace {

// Runs signing operations by packing their arguments into a task and handing it to the signing
// code. The two CAdES functions share this helper for the common fields, then add either the
// content with its attached flag or a decoded digest, and call signToText in the matching mode.
// Digest input is checked in full before signing starts, and bad input ends in a thrown
// ERROR_INVALID_DIGEST. The PKCS#1 function builds no task and forwards straight to the PKCS#11
// layer.
cades::SigningTask makeTask(const std::string &library, const QString &driverPath, const std::string &pin,
                            const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                            const QDateTime &signingTime, bool addSignaturePolicy,
                            const cades::SignatureProfile &profile)
{
    cades::SigningTask task;
    task.libraryName = library;
    task.driverPath = driverPath;
    task.pin = pin;
    task.certificateSerialNumber = certificateSerialNumber;
    task.addSigningTime = addSigningTime;
    task.signingTime = signingTime;
    task.slotId = slotId;
    // This flag tells whether signatureProfile was filled in; when it is false the caller's
    // profile is dropped and the field stays as the task was constructed.
    task.hasSignatureProfile = addSignaturePolicy;
    if (addSignaturePolicy)
        task.signatureProfile = profile;
    return task;
}

// Tested with explicit ranges, so the answer does not depend on the locale and a negative char is
// simply refused.
bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Longest digest text decoded; a longer one is no digest of any algorithm.
constexpr std::size_t MAX_DIGEST_TEXT = 1024;

// Strict hexadecimal: an odd length or any other character gives false.
bool decodeHex(const char *text, std::size_t length, QByteArray *bytes)
{
    // QByteArray::fromHex is lenient, so the checks come first: it would read "abc" as the two
    // bytes 0a bc, and skip the last two characters of "12zz". On false, *bytes is left untouched.
    if (length % 2 != 0)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (!isHexDigit(text[i]))
            return false;
    }
    *bytes = QByteArray::fromHex(QByteArray::fromRawData(text, int(length)));
    return true;
}

} // namespace

// The result code of the PKCS#11 call is returned unchanged, and the signature comes back through
// the pointer.
int signPKCS1(const std::string &library, const QString &driverPath, const std::string &pin,
              const std::string &certificateSerialNumber, int slotId, const QByteArray &digest,
              QByteArray *signature)
{
    return velk::kxsigner::pkcs11::signPKCS1_Padding_1_5(library, driverPath, pin, certificateSerialNumber, slotId,
                                                          digest, signature);
}

std::string signCaDES_BES(const std::string &library, const QString &driverPath, const std::string &pin,
                          const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                          const QDateTime &signingTime, bool addSignaturePolicy, cades::SignatureProfile profile,
                          const QByteArray &data, bool attached)
{
    QElapsedTimer timer;
    timer.start();
    cades::SigningTask task = makeTask(library, driverPath, pin, certificateSerialNumber, slotId, addSigningTime,
                                       signingTime, addSignaturePolicy, profile);
    task.data = data;
    task.attached = attached;

    std::string out;
    cades::detail::signToText(&out, &task, cades::detail::SigningMode::Data);
    const qint64 elapsed = timer.elapsed();
    LOG(INFO) << "KXSigner : " << "Completed signing in " << elapsed << " ms.";
    return out;
}

std::string signCaDES_BES_WithDigestAsBase64(const std::string &library, const QString &driverPath,
                                             const std::string &pin, const std::string &certificateSerialNumber,
                                             int slotId, bool addSigningTime, const QDateTime &signingTime,
                                             bool addSignaturePolicy, cades::SignatureProfile profile,
                                             const char *digestHex)
{
    QElapsedTimer timer;
    timer.start();
    cades::SigningTask task = makeTask(library, driverPath, pin, certificateSerialNumber, slotId, addSigningTime,
                                       signingTime, addSignaturePolicy, profile);
    // Only a digest is at hand here, so there is no content that could be embedded in the
    // signature.
    task.attached = false;

    // A null pointer counts as empty text and ends in the "No digest" branch below.
    const std::size_t textLength = digestHex ? std::strlen(digestHex) : 0;
    // Checked before decoding, which also keeps the later cast of the length to int in range. The
    // log gives bytes, so 2000 characters are reported as 1000.
    if (textLength > MAX_DIGEST_TEXT) {
        LOG(INFO) << "KXSigner : " << "The data digest to be signed is invalid " << textLength / 2;
        throw cades::ERROR_INVALID_DIGEST;
    }
    const bool hexadecimal = decodeHex(digestHex, textLength, &task.digest);
    // Empty text passes decodeHex, having an even length and no wrong character, so it needs its
    // own test to be reported as missing.
    if (hexadecimal && task.digest.isEmpty()) {
        LOG(INFO) << "KXSigner : " << "No digest is provided to be signed";
        throw cades::ERROR_INVALID_DIGEST;
    }
    if (!hexadecimal) {
        LOG(INFO) << "KXSigner : " << "The data digest to be signed is not hexadecimal";
        throw cades::ERROR_INVALID_DIGEST;
    }
    // 32 bytes is the size of a SHA-256 digest, or 64 hexadecimal characters; a 20-byte digest
    // decodes well but is refused here.
    if (task.digest.size() != 32) {
        LOG(INFO) << "KXSigner : " << "The data digest to be signed is invalid " << task.digest.size();
        throw cades::ERROR_INVALID_DIGEST;
    }

    std::string out;
    cades::detail::signToText(&out, &task, cades::detail::SigningMode::Digest);
    const qint64 elapsed = timer.elapsed();
    LOG(INFO) << "KXSigner : " << "completed signing in " << elapsed << " ms.";
    return out;
}

} // namespace velk::kxsigner
