/*
 * Reads the certificate from the card in the slot and checks a signature against it, trying one or
 * both padding schemes as the algorithm number allows. PKCS#1 v1.5 gets the data unchanged, while
 * PSS gets only the digest, unwrapped when the data is a DigestInfo. The signing command calls
 * this before it answers with a signature.
 */
#include "kxsigner-tckk-check.h"

#include <memory>
#include <string>

#include <openssl/x509.h>

#include <easylogging++.h>

#include "velk-certificate.h"
#include "velk-signature-check.h"
#include "velk-tckk.h"

namespace velk::kxsigner {

namespace {

struct DigestInfoFree {
    void operator()(X509_SIG *info) const { X509_SIG_free(info); }
};

// The digest a DER DigestInfo holds, or the bytes themselves when they are none.
QByteArray digestOf(const QByteArray &data)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const unsigned char *end = bytes;
    // The parser moves end past what it read, so a DigestInfo followed by further bytes is not
    // unwrapped: 51 bytes for SHA-256 give the 32-byte digest, 52 bytes come back whole.
    std::unique_ptr<X509_SIG, DigestInfoFree> info(d2i_X509_SIG(nullptr, &end, data.size()));
    if (!info || end != bytes + data.size())
        return data;
    const ASN1_OCTET_STRING *digest = nullptr;
    X509_SIG_get0(info.get(), nullptr, &digest);
    // Copied, because the digest belongs to info and is freed with it on return.
    return digest ? QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(digest)), ASN1_STRING_length(digest))
                  : data;
}

} // namespace

bool cardSignatureVerifies(int slot, int algorithm, const QByteArray &data, const QByteArray &signature)
{
    QByteArray der;
    velk::x509::Certificate certificate;
    const bool read = pcsc::retrieveTCKKCertificate(slot, &der) == 0 && !der.isEmpty() &&
                      velk::x509::buildCertificateFromData(der, &certificate) == 0;

    velk::x509::SignedValue pkcs1{velk::x509::SignatureScheme::Pkcs1, data, 0};
    const QByteArray digest = digestOf(data);
    velk::x509::SignedValue pss{velk::x509::SignatureScheme::Pss, digest, digest.size()};
    // Algorithm 3 passes both tests: PKCS#1 is tried first and PSS only when that fails. An unread
    // certificate stops before either.
    const bool holds = read && ((algorithm != 2 && velk::x509::signatureVerifies(der, pkcs1, signature)) ||
                                (algorithm != 1 && velk::x509::signatureVerifies(der, pss, signature)));
    if (!holds) {
        LOG(ERROR) << "KXSigner : " << "The signature of the identity card in slot " << slot
                   << " with the certificate of serial number "
                   << (read ? certificate.serialNumber : std::string("(unread)"))
                   << " does not verify under its public key: refused";
    }
    return holds;
}

} // namespace velk::kxsigner
