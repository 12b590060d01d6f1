// CMS SignedData with one signer: the builder and the structure's encoders.

#include <limits>

#include <easylogging++.h>

#include "velk-asn1.h"
#include "velk-cades-build.h"
#include "velk-cades-hex.h"
#include "velk-cades.h"
#include "velk-digest.h"
#include "velk-signer-calls.h"

using velk::asn1::encodeNull;
using velk::asn1::encodeObjectIdentifier;
using velk::asn1::encodeSequenceOf;
using velk::kxsigner::signer::SignerSession;

namespace velk::kxsigner::cades {

namespace {

const QList<int> SIGNED_DATA = {1, 2, 840, 113549, 1, 7, 2};
const QList<int> ID_DATA = {1, 2, 840, 113549, 1, 7, 1};

// The table's choice; RSA identifiers for a key it does not cover.
SignerAlgorithms algorithmsOf(const velk::x509::Certificate &certificate)
{
    const SignerAlgorithms algorithms = signerAlgorithms(certificate);
    if (algorithms.supported)
        return algorithms;
    // build refuses such a key before it encodes anything, so this serves encoders called on their
    // own. supported stays false, so the substitute cannot be taken for a table entry.
    velk::x509::Certificate rsaKey;
    rsaKey.publicKeyType = "RSA";
    SignerAlgorithms rsa = signerAlgorithms(rsaKey);
    rsa.supported = false;
    return rsa;
}

QString algorithmIdentifier(const QList<int> &oid)
{
    return encodeSequenceOf({encodeObjectIdentifier(oid), encodeNull()});
}

// The attached content is an OCTET STRING inside [0], and its bulk shares the task's buffer
// instead of copying it. For a detached signature the [0] element is left out altogether and only
// the content type is written.
detail::HexParts encapContentInfoParts(const SigningTask *task)
{
    detail::HexParts content;
    if (task->attached) {
        detail::HexParts octets;
        octets.bulk = task->data;
        content = detail::element(0xA0, detail::element(0x04, octets));
    }
    content.prepend(encodeObjectIdentifier(ID_DATA));
    return detail::element(0x30, content);
}

// Prepending works backwards: the digest algorithm goes in first and the version second, so the
// version ends up in front. Certificates and signer infos follow the content. encodeSignerInfos
// makes the device sign and may hash task->data on the way, so the data must still be in the task
// at this point.
detail::HexParts contentInfoParts(SignerSession *session, SigningTask *task)
{
    detail::HexParts signedData = encapContentInfoParts(task);
    signedData.prepend(encodeDigestAlgorithm(session, task));
    signedData.prepend(encodeCMSVersion(session, task));
    signedData.append(encodeCertificates(session, task));
    signedData.append(encodeSignerInfos(session, task));
    detail::HexParts contentInfo = detail::element(0xA0, detail::element(0x30, signedData));
    contentInfo.prepend(encodeObjectIdentifier(SIGNED_DATA));
    return detail::element(0x30, contentInfo);
}

// Where the builder writes: hexadecimal text in a narrow string or a byte array, or DER bytes
// whole or as pieces.
struct DerOutput {
    QByteArray *bytes = nullptr;
    DerPieces *pieces = nullptr;
};

template <typename Output>
bool isUsable(const Output *out)
{
    return out != nullptr;
}

// signToDer and signToDerPieces wrap the caller's pointer in a local object, so the null to catch
// is the one inside it.
bool isUsable(const DerOutput *out)
{
    return out && (out->bytes || out->pieces);
}

bool outputCanHold(const std::string *, const SigningTask *)
{
    return true;
}

bool outputCanHold(const DerOutput *, const SigningTask *task)
{
    // 16 MiB are kept for what surrounds the content, such as the certificate and the signature.
    // DER takes one octet per content byte, so attached data may reach 2130706431 bytes.
    const int64_t reserve = 16 * 1024 * 1024;
    return !task->attached || int64_t(task->data.size()) <= int64_t(std::numeric_limits<int>::max()) - reserve;
}

void writeOut(const detail::HexParts &parts, std::string *out)
{
    detail::render(parts, out);
}

void writeOut(const detail::HexParts &parts, QByteArray *out)
{
    detail::render(parts, out);
}

// The content goes from the task into the output, which takes over its buffer.
void writeOut(detail::HexParts parts, SigningTask *task, DerOutput *out)
{
    // The bulk shares this buffer; dropping the task's reference lets renderDer grow it in place
    // when nobody else holds it. This has to wait until signing is over, because the message
    // digest is computed from the data. The caller finds task->data empty afterwards.
    task->data = QByteArray();
    if (out->pieces)
        *out->pieces = detail::splitDer(std::move(parts));
    else
        detail::renderDer(std::move(parts), out->bytes);
}

// Takes the text outputs, for which the task keeps its data. For DerOutput the overload above is
// chosen, since a non-template wins over an equally good template.
template <typename Output>
void writeOut(const detail::HexParts &parts, SigningTask *, Output *out)
{
    writeOut(parts, out);
}

// A byte array holds at most 2^31 - 1 bytes; the hexadecimal content alone takes two digits per byte.
bool outputCanHold(const QByteArray *, const SigningTask *task)
{
    // The doubling is done in 64 bits because it could overflow an int. Attached data of
    // 1065353215 bytes still fits: twice that is 2130706430, against a limit of 2130706431.
    const int64_t reserve = 16 * 1024 * 1024;
    return !task->attached || 2 * int64_t(task->data.size()) <= int64_t(std::numeric_limits<int>::max()) - reserve;
}

// Arguments, policy and size are checked before the session is opened, so those refusals never
// reach the device. The key check needs the certificate found through the session, and the digest
// check needs the algorithms of that key. The output is written last, so a refusal or a failed
// signing leaves *out as it was.
template <typename Output>
int build(Output *out, SigningTask *task, detail::SigningMode mode)
{
    const bool digestMode = mode == detail::SigningMode::Digest;
    LOG(INFO) << "CAdES : " << "--------------------------------------------";
    LOG(INFO) << "CAdES : " << (digestMode ? "Starting signing digest" : "Starting generating CaDES signature");
    if (!isUsable(out) || !task)
        throw ERROR_UNDEFINED_SIGNER_EXCEPTION;
    const int policy = checkSignaturePolicy(*task);
    if (policy != 0)
        throw policy;
    if (!outputCanHold(out, task)) {
        LOG(ERROR) << "CAdES : " << "The data is too large to be attached: " << task->data.size();
        throw ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }

    velk::kxsigner::signer::SigningKey key;
    key.library = task->libraryName;
    key.driverPath = task->driverPath;
    key.pin = task->pin;
    key.slotId = task->slotId;
    // The session ends the device's cycle when the builder leaves, on any path.
    const auto &signer = velk::kxsigner::signer::chosenSigner(task->signer);
    int result = 0;
    const std::shared_ptr<SignerSession> session = signer.open(key, &result);
    // Kept in the task because the encoders read the signer's certificate from there; an earlier
    // value is replaced.
    task->certificate = signer.certificateWithSerialNumber(session.get(), task->certificateSerialNumber);

    const SignerAlgorithms algorithms = signerAlgorithms(task->certificate);
    if (!algorithms.supported) {
        LOG(ERROR) << "CAdES : " << "Cannot sign with a key of type '" << task->certificate.publicKeyType << "' of "
                   << task->certificate.publicKeySize << " bits - cancelling task";
        throw ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }
    // RSA and 256-bit ECC keys need 32 bytes, 384-bit ECC keys 48. A SHA-256 digest with a 384-bit
    // key is refused with 41; otherwise messageDigest would contradict the digest algorithm named
    // in the structure.
    if (digestMode && task->digest.size() != algorithms.digestLength) {
        LOG(INFO) << "CAdES : " << "The data digest to be signed is invalid " << task->digest.size();
        throw ERROR_INVALID_DIGEST;
    }
    // encodeCMSVersion writes this number twice, for the SignedData and for the SignerInfo. The
    // value 1 fits both because the signer is named by issuer and serial number and the content
    // type is id-data.
    task->version = 1;

    writeOut(contentInfoParts(session.get(), task), task, out);
    LOG(INFO) << "CAdES : " << (digestMode ? "Completed signing digest" : "Completed generating CaDES signature");
    return result;
}

} // namespace

namespace detail {

int signToText(std::string *out, SigningTask *task, SigningMode mode)
{
    return build(out, task, mode);
}

int signToDer(QByteArray *out, SigningTask *task, SigningMode mode)
{
    DerOutput der{out, nullptr};
    return build(&der, task, mode);
}

int signToDerPieces(DerPieces *out, SigningTask *task, SigningMode mode)
{
    DerOutput der{nullptr, out};
    return build(&der, task, mode);
}

} // namespace detail

int signData(QByteArray *out, SigningTask *task)
{
    return build(out, task, detail::SigningMode::Data);
}

int signDigest(QByteArray *out, SigningTask *task)
{
    return build(out, task, detail::SigningMode::Digest);
}

QString encodeContentInfo(SignerSession *session, SigningTask *task)
{
    return detail::toText(contentInfoParts(session, task));
}

QString encodeCMSVersion(SignerSession *, SigningTask *task)
{
    return velk::asn1::encodeInteger(int(task->version));
}

QString encodeDigestAlgorithm(SignerSession *, SigningTask *task)
{
    return velk::asn1::encodeSet(algorithmIdentifier(algorithmsOf(task->certificate).digestOid));
}

QString encodeEncapContentInfo(SignerSession *, SigningTask *task)
{
    return detail::toText(encapContentInfoParts(task));
}

QString encodeCertificates(SignerSession *, SigningTask *task)
{
    return velk::asn1::encodeTag(0, QString::fromStdString(task->certificate.certificateHex));
}

QString encodeSignerInfos(SignerSession *session, SigningTask *task)
{
    return velk::asn1::encodeSet(encodeSignerInfo(session, task));
}

QString encodeSignerInfo(SignerSession *session, SigningTask *task)
{
    const QString version = encodeCMSVersion(session, task);
    const QString signerIdentifier = encodeSignerIdentifier(session, task);
    const QString digestAlgorithm = algorithmIdentifier(algorithmsOf(task->certificate).digestOid);
    // Encoded once, then both hashed and embedded. A second call could read a later clock time,
    // and the signature would no longer match the attributes stored beside it.
    const QString signedAttributes = encodeSignedAttributes(session, task);
    const QString signatureAlgorithm = encodeSignatureAlgorithm(session, task);
    const QString signature = encodeSignature(session, task, signedAttributes);
    return encodeSequenceOf(
        {version, signerIdentifier, digestAlgorithm, signedAttributes, signatureAlgorithm, signature});
}

// Uses the same issuer and serial number fields as encodeSigningCertificateV2, so the identifier
// and the signed attribute name the same certificate.
QString encodeSignerIdentifier(SignerSession *, SigningTask *task)
{
    return encodeSequenceOf({QString::fromStdString(task->certificate.issuerDerHex),
                             velk::asn1::encodeInteger(task->certificate.serialNumber)});
}

QString encodeSignatureAlgorithm(SignerSession *, SigningTask *task)
{
    return algorithmIdentifier(algorithmsOf(task->certificate).signatureOid);
}

// 49 is 0x31, and mid(2) drops the two digits of the old tag: a08201f0... becomes 318201f0.... The
// length octets stay right because the content does not change.
QByteArray signedAttributesHash(const velk::x509::Certificate &certificate, const QString &signedAttributes)
{
    // The block is signed as the SET OF it stands for: only its first octet changes.
    const QString set = QString::fromStdString(velk::encoding::intToHexStr(49)) + signedAttributes.mid(2);
    const QByteArray bytes = QByteArray::fromHex(set.toLatin1());
    // Comes from the same table as the digest algorithm written in the SignerInfo. The two must
    // agree, since a verifier hashes the attributes with the algorithm named there.
    if (algorithmsOf(certificate).digestLength == 48) {
        LOG(INFO) << "CAdES : " << "Digest algorithm: SHA384";
        return velk::crypto::digestSHA384(bytes);
    }
    LOG(INFO) << "CAdES : " << "Digest algorithm: SHA256";
    return velk::crypto::digestSHA256(bytes);
}

// For RSA the hash is wrapped in a DigestInfo, the form that PKCS#1 v1.5 signatures are made over;
// the SHA-256 variant is enough because the table gives RSA no other digest. ECDSA signs the bare
// hash. The input goes into signature.data and the device's result is read from
// signature.signature.
QString encodeSignature(SignerSession *session, SigningTask *task, const QString &signedAttributes)
{
    const QByteArray hash = signedAttributesHash(task->certificate, signedAttributes);
    velk::kxsigner::Signature signature;
    if (task->certificate.publicKeyType == "RSA")
        signature.data = velk::kxsigner::signer::sha256DigestInfo(hash);
    else if (task->certificate.publicKeyType == "ECC")
        signature.data = hash;
    velk::kxsigner::signer::chosenSigner(task->signer).signDigest(session, &signature);
    return velk::asn1::encodeOctetString(signature.signature);
}

} // namespace velk::kxsigner::cades
