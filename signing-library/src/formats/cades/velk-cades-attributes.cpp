// The signed attributes of a CAdES-BES signature.

#include <algorithm>

#include <QDateTime>

#include <openssl/evp.h>

#include <easylogging++.h>

#include "velk-asn1.h"
#include "velk-cades.h"
#include "velk-digest.h"
#include "velk-log-values.h"

#include "base/logging/velk-test-seams.h"

using velk::asn1::encodeObjectIdentifier;
using velk::asn1::encodeSequence;
using velk::asn1::encodeSequenceOf;
using velk::asn1::encodeSet;

namespace velk::kxsigner::cades {

namespace {

const QList<int> CONTENT_TYPE = {1, 2, 840, 113549, 1, 9, 3};
const QList<int> MESSAGE_DIGEST = {1, 2, 840, 113549, 1, 9, 4};
const QList<int> SIGNING_TIME = {1, 2, 840, 113549, 1, 9, 5};
const QList<int> SIGNING_CERTIFICATE_V2 = {1, 2, 840, 113549, 1, 9, 16, 2, 47};
const QList<int> SIGNATURE_POLICY_IDENTIFIER = {1, 2, 840, 113549, 1, 9, 16, 2, 15};
const QList<int> ID_DATA = {1, 2, 840, 113549, 1, 7, 1};
const QList<int> ID_SPQ_ETS_URI = {1, 2, 840, 113549, 1, 9, 16, 5, 1};
const QList<int> ID_SPQ_ETS_UNOTICE = {1, 2, 840, 113549, 1, 9, 16, 5, 2};

// An attribute is a type and a SET of values. The callers here pass one encoded value each, so
// this inner SET needs no sorting.
QString attribute(const QList<int> &type, const QString &value)
{
    return encodeSequenceOf({encodeObjectIdentifier(type), encodeSet(value)});
}

// The "Z" of the encoding claims UTC: a time in any other zone (a request's local clock
// digits) is converted first. Dates outside 1950-2049 cannot be written as UTCTime.
QString signingTimeAttribute(const QDateTime &requested)
{
    // An invalid QDateTime, such as a default-constructed one, selects the current time.
    const QDateTime time = requested.isValid() ? requested.toUTC() : velk::testseams::now().toUTC();
    // The year is read after the conversion: 2049-12-31 23:30 at UTC-3 is already 2050 in UTC and
    // has to be written as GeneralizedTime.
    const int year = time.date().year();
    const QString value = year >= 1950 && year <= 2049 ? velk::asn1::encodeUTCTime(time)
                                                       : velk::asn1::encodeGeneralizedTime(time);
    return attribute(SIGNING_TIME, value);
}

// Content of any size: OpenSSL's digests are much faster than the toolkit's.
QByteArray digestOf(const QByteArray &data, int length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const EVP_MD *algorithm = length == 48 ? EVP_sha384() : EVP_sha256();
    // If OpenSSL refuses, the toolkit computes the same kind of digest, so the caller does not
    // have to handle a failure of this call.
    if (EVP_Digest(data.constData(), std::size_t(data.size()), digest, &digestLength, algorithm, nullptr) != 1)
        return length == 48 ? velk::crypto::digestSHA384(data) : velk::crypto::digestSHA256(data);
    return QByteArray(reinterpret_cast<const char *>(digest), int(digestLength));
}

// A digest already in the task is used as it stands, which is how the value of digest mode gets
// in. Otherwise the data is hashed and the result stays in the task, so a second encoding of the
// same task reuses it and does not look at the data again.
QString messageDigestAttribute(SigningTask *task)
{
    if (task->digest.isEmpty()) {
        const SignerAlgorithms algorithms = signerAlgorithms(task->certificate);
        // digestLength is 0 for a key outside the table; that case takes SHA-256, in line with the
        // RSA fallback of algorithmsOf.
        task->digest = digestOf(task->data, algorithms.digestLength == 48 ? 48 : 32);
    }
    return attribute(MESSAGE_DIGEST, velk::asn1::encodeOctetString(task->digest));
}

// Compares octets as unsigned values. As signed char, 0x82 would be negative and sort before 0x2f,
// putting a long attribute ahead of a short one.
bool derLess(const QByteArray &a, const QByteArray &b)
{
    const auto *ab = reinterpret_cast<const unsigned char *>(a.constData());
    const auto *bb = reinterpret_cast<const unsigned char *>(b.constData());
    return std::lexicographical_compare(ab, ab + a.size(), bb, bb + b.size());
}

// DER orders the members of a SET OF by their encodings.
void sortAsSetOf(QList<QString> *members)
{
    // Bytes are compared, not digits, so the letter case of the hexadecimal text has no influence.
    // With SHA-256, contentType begins 30 18, signingTime as UTCTime 30 1c and messageDigest 30
    // 2f, and they come out in that order.
    std::stable_sort(members->begin(), members->end(), [](const QString &a, const QString &b) {
        return derLess(QByteArray::fromHex(a.toLatin1()), QByteArray::fromHex(b.toLatin1()));
    });
}

} // namespace

QString encodeSignedAttributes(velk::kxsigner::signer::SignerSession *session, SigningTask *task)
{
    QList<QString> attributes;
    attributes << attribute(CONTENT_TYPE, encodeObjectIdentifier(ID_DATA));
    if (task->addSigningTime || task->hasSignatureProfile)
        attributes << signingTimeAttribute(task->signingTime);
    attributes << messageDigestAttribute(task);
    attributes << encodeSigningCertificateV2(session, task);
    if (task->hasSignatureProfile)
        attributes << encodeSignaturePolicy(task);
    // Runs after the last attribute is in: a verifier hashes the set in DER order, so one added
    // behind the sorted ones could make the signature fail.
    sortAsSetOf(&attributes);
    return velk::asn1::encodeTag(0, attributes);
}

QString encodeSigningCertificateV2(velk::kxsigner::signer::SignerSession *, SigningTask *task)
{
    const velk::x509::Certificate &certificate = task->certificate;
    // The issuer name is already DER and is only wrapped, as choice [4] (directoryName) of a
    // GeneralName inside the GeneralNames list.
    const QString generalNames =
        encodeSequence(velk::asn1::encodeTag(4, QString::fromStdString(certificate.issuerDerHex)));
    const QString issuerSerial =
        encodeSequenceOf({generalNames, velk::asn1::encodeInteger(certificate.serialNumber)});
    // hashAlgorithm left out: SHA-256 is its default.
    const QString essCertIdV2 = encodeSequenceOf({velk::asn1::encodeOctetString(certificate.sha256Digest), issuerSerial});
    // The inner SEQUENCE is the list of certificate identifiers, here with one entry; the outer
    // one is the attribute value itself.
    return attribute(SIGNING_CERTIFICATE_V2, encodeSequence(encodeSequence(essCertIdV2)));
}

// Both qualifiers are written even when their text is empty. The two OIDs are not tested here;
// build has them checked by checkSignaturePolicy before any encoding starts.
QString encodeSignaturePolicy(SigningTask *task)
{
    const SignatureProfile &profile = task->signatureProfile;
    LOG(INFO) << "CAdES : " << "Adding Signature Profile " << velk::logging::loggableText(profile.policyUserNotice);

    const QString uri = encodeSequenceOf(
        {encodeObjectIdentifier(ID_SPQ_ETS_URI),
         velk::asn1::encodeIA5String(QString::fromLatin1(profile.policyUri.data(), int(profile.policyUri.size())))});
    const QString userNotice = encodeSequenceOf(
        {encodeObjectIdentifier(ID_SPQ_ETS_UNOTICE),
         encodeSequence(velk::asn1::encodeUTF8String(QString::fromStdString(profile.policyUserNotice)))});
    const QString qualifiers = encodeSequenceOf({uri, userNotice});
    const QString hash = encodeSequenceOf({encodeSequence(encodeObjectIdentifier(profile.policyDigestAlgorithmOid)),
                                           velk::asn1::encodeOctetString(profile.policyDigest)});
    const QString policyId = encodeSequenceOf({encodeObjectIdentifier(profile.policyOid), hash, qualifiers});
    return attribute(SIGNATURE_POLICY_IDENTIFIER, policyId);
}

} // namespace velk::kxsigner::cades
