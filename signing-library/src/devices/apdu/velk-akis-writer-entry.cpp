/*
 * Builds the directory entry that describes a certificate stored on the card. The certificate is
 * first checked with OpenSSL, then decoded into an ASN.1 tree, from which the serial number,
 * issuer and subject are taken and encoded again beside the label and ckaId. The encoding helpers
 * work on hex text, so pieces are joined with + and turned into bytes at the end. *entry is
 * written only on success; every refusal returns the same code.
 */
#include "velk-akis-writer.h"

#include <memory>

#include <easylogging++.h>
#include <openssl/x509.h>

#include "velk-asn1.h"
#include "velk-pkcs15-tree.h"

namespace velk::tolvane::apdu::akis {

using velk::asn1::ASN1Element;

namespace {

const char *const CERTIFICATE_LABEL = "Dunvale-certificate";

// The whole buffer is one DER X.509 certificate, nothing before or after it.
bool isWholeCertificate(const QByteArray &certificate)
{
    const auto *begin = reinterpret_cast<const unsigned char *>(certificate.constData());
    const unsigned char *next = begin;
    // d2i_X509 moves `next` past what it parsed, so trailing bytes show up as a gap: with 1000
    // bytes of certificate and 2 more after it, `next` stops at 1000 instead of 1002.
    const std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &next, certificate.size()), X509_free);
    return parsed && next == begin + certificate.size();
}

bool hasTag(const ASN1Element *node, std::uint32_t tag)
{
    return node != nullptr && node->tag == tag;
}

unsigned long refuse()
{
    LOG(ERROR) << "PCSC: " << "Cannot process X509 Certificate ASN.1 data";
    return ERROR_CANNOT_PROCESS_CERTIFICATE;
}

} // namespace

unsigned long buildCertificateEntry(const QByteArray &ckaId, const QByteArray &certificate, QByteArray *entry)
{
    if (certificate.isEmpty() || certificate.size() > MAX_WRITTEN_FILE_LENGTH || !isWholeCertificate(certificate))
        return refuse();

    const QString text = QString::fromLatin1(certificate.toHex());
    ASN1Element root;
    velk::asn1::decodeASN1Element(&text, &root, true);
    const ASN1Element *tbs = detail::element(&root, 1);
    // Six is the smallest count possible: a version 1 certificate has serialNumber, signature,
    // issuer, validity, subject and the public key.
    if (!detail::hasElements(root) || tbs == nullptr || !tbs->children || tbs->children->size() < 6)
        return refuse();
    // serialNumber, issuer and subject follow the explicit [0] version, which a version 1
    // certificate leaves out.
    const std::size_t first = hasTag(detail::element(tbs, 1), 0xA0) ? 2 : 1;
    // Elements are counted from 1. With a version field `first` is 2 and the three are elements 2,
    // 4 and 6; without it they are 1, 3 and 5. The step of two passes over the signature algorithm
    // and then the validity.
    const ASN1Element *serial = detail::element(tbs, first);
    const ASN1Element *issuer = detail::element(tbs, first + 2);
    const ASN1Element *subject = detail::element(tbs, first + 4);
    if (!hasTag(serial, 0x02) || !hasTag(issuer, 0x30) || !hasTag(subject, 0x30))
        return refuse();

    using namespace velk::asn1;
    const QString commonObjectAttributes =
        encodeSequence(encodeUTF8String(QString::fromLatin1(CERTIFICATE_LABEL)) + QStringLiteral("03020600"));
    const QString commonCertificateAttributes =
        encodeSequence(encodeOctetString(ckaId) + encodeBoolean(false) + QStringLiteral("830100"));
    // Must name the file that apdu_StoreCertificateWithCkaId writes the certificate to, 2F 11;
    // changing one without the other would leave the entry pointing elsewhere.
    const QString path = encodeSequence(encodeOctetString(QByteArray::fromHex("2f11")));
    const QString x509Attributes =
        encodeSequence(path + detail::reencode(subject) + encodeTag(0, detail::reencode(issuer)) + detail::reencode(serial));
    const QString entryText = encodeSequence(commonObjectAttributes + commonCertificateAttributes +
                                             encodeTag(0, encodeNull()) + encodeTag(1, x509Attributes));

    const QByteArray built = QByteArray::fromHex(entryText.toLatin1());
    // The limit is checked on bytes, not on the hex text, which is twice as long.
    if (built.size() > MAX_WRITTEN_FILE_LENGTH)
        return refuse();
    *entry = built;
    return 0;
}

} // namespace velk::tolvane::apdu::akis
