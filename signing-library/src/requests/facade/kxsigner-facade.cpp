// The signing operations of the facade.

#include <cstring>

#include <QElapsedTimer>

#include <easylogging++.h>

#include "kxsigner-facade.h"
#include "velk-cades.h"
#include "velk-signer.h"

#include "formats/cades/velk-cades-build.h"

namespace velk::kxsigner {

namespace {

// Fills what data and digest signatures have in common. The content or digest and the attached
// flag are not set here: signData and signDigest add them before the task runs.
cades::SigningTask makeTask(const std::string &library, const QString &driverPath, const std::string &pin,
                            const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                            const QDateTime &signingTime, bool addSignaturePolicy,
                            const cades::SignatureProfile &profile)
{
    cades::SigningTask task;
    task.libraryName = library;
    // The task keeps the signer's address, not a copy of it.
    task.signer = &velk::kxsigner::signer::deviceSigner();
    task.driverPath = driverPath;
    task.pin = pin;
    task.certificateSerialNumber = certificateSerialNumber;
    task.addSigningTime = addSigningTime;
    task.signingTime = signingTime;
    task.slotId = slotId;
    // The flag and the profile go together: without a signature policy the profile passed in is
    // dropped and the task keeps its default one.
    task.hasSignatureProfile = addSignaturePolicy;
    if (addSignaturePolicy)
        task.signatureProfile = profile;
    return task;
}

// Compares the characters directly, so the locale plays no part and a negative char is simply no
// digit; std::isxdigit would be undefined for it.
bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Longest digest text decoded; a longer one is no digest of any algorithm.
constexpr std::size_t MAX_DIGEST_TEXT = 1024;

// Strict hexadecimal: an odd length or any other character gives false.
bool decodeHex(const char *text, std::size_t length, QByteArray *bytes)
{
    // Length 0 passes: a null or empty text decodes to no bytes and is refused later by
    // checkDigest, with a record of its own. The caller limits the length first, so the cast to
    // int below cannot overflow.
    if (length % 2 != 0)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        // Needed because QByteArray::fromHex skips characters that are no hex digits: "a1zz" would
        // decode to the single byte A1 instead of being refused.
        if (!isHexDigit(text[i]))
            return false;
    }
    *bytes = QByteArray::fromHex(QByteArray::fromRawData(text, int(length)));
    return true;
}

// The three overloads let the templates below pick the encoding by output type alone: std::string
// gives hexadecimal text, QByteArray the DER in one buffer, DerPieces the DER in parts. A new
// output type needs an overload here, before runTask.
void sign(std::string *out, cades::SigningTask *task, cades::detail::SigningMode mode)
{
    cades::detail::signToText(out, task, mode);
}

void sign(QByteArray *out, cades::SigningTask *task, cades::detail::SigningMode mode)
{
    cades::detail::signToDer(out, task, mode);
}

void sign(cades::DerPieces *out, cades::SigningTask *task, cades::detail::SigningMode mode)
{
    cades::detail::signToDerPieces(out, task, mode);
}

} // namespace

// Uses no task and no timer: the arguments go straight to the PKCS#11 layer, and its return value
// comes back unchanged.
int signPKCS1(const std::string &library, const QString &driverPath, const std::string &pin,
              const std::string &certificateSerialNumber, int slotId, const QByteArray &digest,
              QByteArray *signature)
{
    return velk::kxsigner::pkcs11::signPKCS1_Padding_1_5(library, driverPath, pin, certificateSerialNumber, slotId,
                                                          digest, signature);
}

namespace {

// Signs the task and logs the time since the timer started; `completed` is the record's text
// before the duration.
template <typename Output>
void runTask(cades::SigningTask *task, cades::detail::SigningMode mode, const QElapsedTimer &timer,
             const char *completed, Output *out)
{
    // A code thrown while signing skips the record below, so a logged duration means the signature
    // was made.
    sign(out, task, mode);
    const qint64 elapsed = timer.elapsed();
    LOG(INFO) << "KXSigner : " << completed << elapsed << " ms.";
}

// The digest checks made before any card or token is used, on the decoded bytes.
void checkDigest(const QByteArray &digest)
{
    // Empty and wrongly sized digests throw the same code; only the records tell them apart.
    if (digest.isEmpty()) {
        LOG(INFO) << "KXSigner : " << "No digest is provided to be signed";
        throw cades::ERROR_INVALID_DIGEST;
    }
    // 32 bytes is the length of SHA-256: a SHA-1 digest of 20 bytes or a SHA-512 digest of 64 is
    // refused here.
    if (digest.size() != 32) {
        LOG(INFO) << "KXSigner : " << "The data digest to be signed is invalid " << digest.size();
        throw cades::ERROR_INVALID_DIGEST;
    }
}

} // namespace

namespace {

// One CAdES signature of data, as hex text or DER as `Output` says.
template <typename Output>
Output signData(const std::string &library, const QString &driverPath, const std::string &pin,
                const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                const QDateTime &signingTime, bool addSignaturePolicy, const cades::SignatureProfile &profile,
                QByteArray data, bool attached)
{
    // Started before the task is built, so the logged time covers the preparation as well as the
    // signing.
    QElapsedTimer timer;
    timer.start();
    Output out;
    cades::SigningTask task = makeTask(library, driverPath, pin, certificateSerialNumber, slotId, addSigningTime,
                                       signingTime, addSignaturePolicy, profile);
    // Data is a by-value parameter, so moving it hands its buffer to the task. A caller that moved
    // its bytes in has them travel from the request to the task without a copy.
    task.data = std::move(data);
    task.attached = attached;
    runTask(&task, cades::detail::SigningMode::Data, timer, "Completed signing in ", &out);
    return out;
}

// One detached CAdES signature over a checked digest, as hex text or DER as `Output` says; the
// timer started with the request.
template <typename Output>
Output signDigest(const QElapsedTimer &timer, const std::string &library, const QString &driverPath,
                  const std::string &pin, const std::string &certificateSerialNumber, int slotId,
                  bool addSigningTime, const QDateTime &signingTime, bool addSignaturePolicy,
                  const cades::SignatureProfile &profile, const QByteArray &digest)
{
    // Comes before the task is made, so a bad digest throws while the signer has not been touched.
    checkDigest(digest);
    Output out;
    cades::SigningTask task = makeTask(library, driverPath, pin, certificateSerialNumber, slotId, addSigningTime,
                                       signingTime, addSignaturePolicy, profile);
    // Only the digest is known here, so there is no content that could be put into the signature.
    task.attached = false;
    task.digest = digest;
    runTask(&task, cades::detail::SigningMode::Digest, timer, "completed signing in ", &out);
    return out;
}

} // namespace

// The bytes arrive by const reference, so the caller keeps them. The copy made for signData shares
// their buffer, as QByteArray copies do, until one side writes to it.
std::string signCaDES_BES(const std::string &library, const QString &driverPath, const std::string &pin,
                          const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                          const QDateTime &signingTime, bool addSignaturePolicy, cades::SignatureProfile profile,
                          const QByteArray &data, bool attached)
{
    return signData<std::string>(library, driverPath, pin, certificateSerialNumber, slotId, addSigningTime,
                                 signingTime, addSignaturePolicy, profile, data, attached);
}

std::string signCaDES_BES_WithDigestAsBase64(const std::string &library, const QString &driverPath,
                                             const std::string &pin, const std::string &certificateSerialNumber,
                                             int slotId, bool addSigningTime, const QDateTime &signingTime,
                                             bool addSignaturePolicy, cades::SignatureProfile profile,
                                             const char *digestHex)
{
    // Started here and passed on, so the duration that signDigest logs includes the checking and
    // decoding of the text.
    QElapsedTimer timer;
    timer.start();
    // A null pointer counts as an empty text, since strlen must not be given one.
    const std::size_t textLength = digestHex ? std::strlen(digestHex) : 0;
    // Stops an overlong text before it is decoded. 1024 digits still pass and are refused later as
    // 512 bytes; 1026 are refused here. The record counts bytes, hence the division: 1026 digits
    // are logged as 513.
    if (textLength > MAX_DIGEST_TEXT) {
        LOG(INFO) << "KXSigner : " << "The data digest to be signed is invalid " << textLength / 2;
        throw cades::ERROR_INVALID_DIGEST;
    }
    QByteArray digest;
    const bool hexadecimal = decodeHex(digestHex, textLength, &digest);
    if (!hexadecimal) {
        LOG(INFO) << "KXSigner : " << "The data digest to be signed is not hexadecimal";
        throw cades::ERROR_INVALID_DIGEST;
    }
    // From here the text form and the byte form share one path: 64 digits have become 32 bytes,
    // and signDigest makes the remaining checks.
    return signDigest<std::string>(timer, library, driverPath, pin, certificateSerialNumber, slotId, addSigningTime,
                                   signingTime, addSignaturePolicy, profile, digest);
}

namespace detail {

// The move matters: passing data on by name would leave this parameter sharing the buffer, and a
// later write would then have to copy the whole content.
QByteArray signCadesBesDer(const std::string &library, const QString &driverPath, const std::string &pin,
                           const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                           const QDateTime &signingTime, bool addSignaturePolicy,
                           const cades::SignatureProfile &profile, QByteArray data, bool attached)
{
    return signData<QByteArray>(library, driverPath, pin, certificateSerialNumber, slotId, addSigningTime,
                                signingTime, addSignaturePolicy, profile, std::move(data), attached);
}

// Differs from signCadesBesDer only in the output type, which selects the overload of sign that
// leaves the structure in parts.
cades::DerPieces signCadesBesDerPieces(const std::string &library, const QString &driverPath, const std::string &pin,
                                       const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                                       const QDateTime &signingTime, bool addSignaturePolicy,
                                       const cades::SignatureProfile &profile, QByteArray data, bool attached)
{
    return signData<cades::DerPieces>(library, driverPath, pin, certificateSerialNumber, slotId, addSigningTime,
                                      signingTime, addSignaturePolicy, profile, std::move(data), attached);
}

QByteArray signCadesBesDigestDer(const std::string &library, const QString &driverPath, const std::string &pin,
                                 const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                                 const QDateTime &signingTime, bool addSignaturePolicy,
                                 const cades::SignatureProfile &profile, const QByteArray &digest)
{
    QElapsedTimer timer;
    timer.start();
    // 512 bytes, the same limit as 1024 hexadecimal digits. Sizes from 33 to 512 pass this test
    // and are refused by checkDigest with the same code and the same record text.
    if (std::size_t(digest.size()) > MAX_DIGEST_TEXT / 2) {
        LOG(INFO) << "KXSigner : " << "The data digest to be signed is invalid " << digest.size();
        throw cades::ERROR_INVALID_DIGEST;
    }
    return signDigest<QByteArray>(timer, library, driverPath, pin, certificateSerialNumber, slotId, addSigningTime,
                                  signingTime, addSignaturePolicy, profile, digest);
}

} // namespace detail

} // namespace velk::kxsigner
