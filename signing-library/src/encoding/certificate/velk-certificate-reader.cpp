// DER certificates into certificate records; DER elements and keys for the token layer.
#include "velk-certificate.h"

#include <atomic>

#include <easylogging++.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "velk-certificate-openssl.h"
#include "velk-log-values.h"

namespace {

std::atomic<bool> openSslInitialized{false};

} // namespace

namespace velk::x509 {

// An empty array returns null before OpenSSL is called, so it leaves nothing on the error queue.
// Each parse here returns an owner, so the early returns in the callers free the certificate
// without further code.
detail::X509Ptr detail::parseDer(const QByteArray &der)
{
    if (der.isEmpty())
        return nullptr;
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a local one.
    // Where that pointer ends up is not checked, which is why trailing bytes pass.
    const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
    X509Ptr certificate(d2i_X509(nullptr, &data, der.size()));
    // A failed parse leaves its reasons on the thread's error queue; nobody reads them.
    if (!certificate)
        ERR_clear_error();
    return certificate;
}

// Parses the bytes into a temporary certificate and has pkcs11CertToX509Cert fill the record from
// it. Gives -1, with the record untouched, when the bytes do not parse or out is null. The record
// keeps no pointer to the parsed certificate handed over here, which is freed on return.
int buildCertificateFromData(const QByteArray &der, Certificate *out)
{
    initializeOpenSSL();
    LOG(INFO) << "Certificate : " << "Parsing certificate data";
    const detail::X509Ptr certificate = detail::parseDer(der);
    if (!certificate || !out)
        return -1;
    const int result = pkcs11CertToX509Cert(certificate.get(), out);
    LOG(INFO) << "Certificate : " << "Completed parsing of the certificate with result code " << result;
    return result;
}

// Fills the record field by field, each from its own getter on the same certificate. The result is
// -1 only for a null argument. What a getter returns for a field never changes the result, so a 0
// does not promise that each field could be read. Three steps depend on earlier ones: the hex text
// on the DER bytes, the curve name on the key type, and the expiry flag on both validity texts.
int pkcs11CertToX509Cert(const X509 *certificate, Certificate *out)
{
    if (!certificate || !out)
        return -1;
    LOG(INFO) << "Certificate : " << "------------    Certificate Information     -------------";

    // Must come first: the hex text below is made from these stored bytes, not from a second
    // encoding.
    out->der = toByteArray(certificate);
    out->certificateHex =
        detail::lowerHex(reinterpret_cast<const unsigned char *>(out->der.constData()), out->der.size());
    out->certificateBase64 = toBase64(certificate);
    out->sha256Digest = calculateDigestSHA256(certificate);
    out->sha256DigestBase64 = getSHA256DigestAsBase64(certificate);
    out->publicKeyModulus = getPublicKeyModulus(certificate);
    out->publicKeyExponent = getPublicKeyExponent(certificate);
    out->issuerDerHex = getIssuerAttributesDataAsHexString(certificate);

    out->version = static_cast<int>(getCertificateVersion(certificate));
    LOG(INFO) << "Certificate : " << "Version: " << out->version;
    out->serialNumber = getSerialNumber(certificate);
    LOG(INFO) << "Certificate : " << "Serial number: " << out->serialNumber;
    out->subject = getSubjectAsOneLine(certificate);
    LOG(INFO) << "Certificate : " << "Subject in one line: " << velk::logging::loggableText(out->subject);
    out->subjectIdentityNumber = getSubjectIdentityNumber(certificate);
    LOG(INFO) << "Certificate : " << "Subject Identity Number: " << velk::logging::loggableText(out->subjectIdentityNumber);
    out->subjectNameSurname = getSubjectNameSurname(certificate);
    LOG(INFO) << "Certificate : " << "Subject Name Surname: " << velk::logging::loggableText(out->subjectNameSurname);
    out->issuer = getIssuerAsOneLineFormatted(certificate);
    out->issuerRfc4514 = getIssuerAsRfc4514(certificate);
    LOG(INFO) << "Certificate : " << "Issuer: " << velk::logging::loggableText(out->issuer);
    out->issuerCommonName = getIssuerCommonName(certificate);
    LOG(INFO) << "Certificate : " << "Issuer Common Name: " << velk::logging::loggableText(out->issuerCommonName);
    out->signatureBase64 = getSignatureBase64(certificate);
    out->signatureAlgorithm = getSignatureAlgorithm(certificate);
    LOG(INFO) << "Certificate : " << "Signature Algorithm: " << out->signatureAlgorithm;
    out->sha1DigestBase64 = getSHA1Digest(certificate);

    out->notBefore = getNotBeforeAsString(certificate);
    out->notBeforeMs = getNotBeforeInMillisecods(certificate);
    LOG(INFO) << "Certificate : " << "Not Before: " << out->notBefore;
    LOG(INFO) << "Certificate : " << "Not Before in milliseconds: " << out->notBeforeMs;
    out->notAfter = getNotAfterAsString(certificate);
    out->notAfterMs = getNotAfterInMillisecods(certificate);
    LOG(INFO) << "Certificate : " << "Not After: " << out->notAfter;
    LOG(INFO) << "Certificate : " << "Not After in milliseconds: " << out->notAfterMs;

    out->publicKeyType = getPublicKeyType(certificate);
    LOG(INFO) << "Certificate : " << "Public Key Type: " << out->publicKeyType;
    out->publicKeySize = getPublicKeySize(certificate);
    LOG(INFO) << "Certificate : " << "Public Key Size: " << out->publicKeySize;
    // The curve name is written for EC keys only. For any other key type the field keeps what the
    // record held before the call.
    if (out->publicKeyType == "ECC") {
        out->ecCurveName = getPublicKeyECCurveName(certificate);
        LOG(INFO) << "Certificate : " << "Public Key EC Curve Name: " << out->ecCurveName;
    }

    out->ocspUrls = getOCSP_Urls(certificate);
    for (const std::string &url : out->ocspUrls)
        LOG(INFO) << "Certificate : " << "OCSP URL: " << velk::logging::loggableText(url);
    out->crlUrls = getCRL_Urls(certificate);
    for (const std::string &url : out->crlUrls)
        LOG(INFO) << "Certificate : " << "CRL URL: " << velk::logging::loggableText(url);

    // Works on the notBefore and notAfter texts of the record, not on the certificate, so it has
    // to run after both are set. Run earlier on a fresh record it would find empty texts and mark
    // the certificate expired.
    setIfCertificateIsExpired(out);
    LOG(INFO) << "Certificate : " << "Certificate is expired: " << (out->isExpired ? "true" : "false");
    LOG(INFO) << "Certificate : " << "----------------------------------------------------------";
    // Key decoding failures of unusual certificates leave reasons on the error queue.
    ERR_clear_error();
    return 0;
}

// Hands out the three elements as complete DER values, tag and length included. The outputs are
// cleared first, so a certificate that does not parse leaves all three empty. When a later element
// fails, the earlier ones stay filled, so callers must go by the result and not by a single
// output.
bool extractSubjectIssuerSerialDerFromCertDer(const QByteArray &certificateDer, QByteArray &subjectDer,
                                              QByteArray &issuerDer, QByteArray &serialDer)
{
    subjectDer.clear();
    issuerDer.clear();
    serialDer.clear();
    const detail::X509Ptr certificate = detail::parseDer(certificateDer);
    if (!certificate)
        return false;
    // The name belongs to the certificate and is only borrowed here; encodeDer copies its encoding
    // out before the certificate is freed.
    subjectDer = detail::encodeDer(X509_get_subject_name(certificate.get()), i2d_X509_NAME);
    if (subjectDer.isEmpty())
        return false;
    issuerDer = detail::encodeDer(X509_get_issuer_name(certificate.get()), i2d_X509_NAME);
    if (issuerDer.isEmpty())
        return false;
    // The encoding is a whole INTEGER and not the bare number: serial 5 gives 02 01 05, and serial
    // 128 gives 02 02 00 80, with a zero byte in front to keep it positive.
    serialDer = detail::encodeDer(X509_get0_serialNumber(certificate.get()), i2d_ASN1_INTEGER);
    return !serialDer.isEmpty();
}

// Both inputs are unsigned big-endian bytes, so 01 00 01 is the exponent 65537 and leading zero
// bytes make no difference. The output is a SubjectPublicKeyInfo, which names the algorithm around
// the key, and not the bare pair of numbers. It stays empty whenever the result is false.
bool rsaPublicKeyDerFromModExp(const QByteArray &modulus, const QByteArray &exponent, QByteArray &der)
{
    der.clear();
    const detail::BignumPtr n(
        BN_bin2bn(reinterpret_cast<const unsigned char *>(modulus.constData()), modulus.size(), nullptr));
    const detail::BignumPtr e(
        BN_bin2bn(reinterpret_cast<const unsigned char *>(exponent.constData()), exponent.size(), nullptr));
    // A zero modulus or exponent (an empty array included) is no key.
    if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get()))
        return false;

    // The builder keeps references to the numbers it is given until OSSL_PARAM_BLD_to_param copies
    // them, so n and e must outlive that call.
    const detail::ParamBuildPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return false;
    const detail::ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    const detail::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Stays a plain pointer because EVP_PKEY_fromdata writes through its address; the owner below
    // takes it over once the call has succeeded.
    EVP_PKEY *raw = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    const detail::PkeyPtr key(raw);
    der = detail::encodeDer(key.get(), i2d_PUBKEY);
    ERR_clear_error();
    return !der.isEmpty();
}

// The caller owns the result and must free it; the PEM overload of checkCertWithIssuerCert does so
// by wrapping it at once. Null comes back for a null text and for one without a readable
// certificate.
X509 *fromPEM(const char *pem)
{
    if (!pem)
        return nullptr;
    // A length of -1 makes OpenSSL measure the text itself, so it must end in a zero byte. The BIO
    // reads from the caller's memory without copying it.
    const detail::BioPtr bio(BIO_new_mem_buf(pem, -1));
    if (!bio)
        return nullptr;
    // Reads the first certificate block only; further blocks in the text are ignored.
    X509 *certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!certificate)
        ERR_clear_error();
    return certificate;
}

int verify(const X509 *)
{
    return 0;
}

} // namespace velk::x509

void initializeOpenSSL()
{
    openSslInitialized.store(true, std::memory_order_relaxed);
}

int checkRootCertificates()
{
    return 0;
}

// Gives 1 when the certificate's signature matches the issuer's public key, 0 when it does not,
// and a negative value when the check could not be made. A null certificate, a null issuer and an
// issuer key that cannot be decoded give -1. Names, validity dates and extensions play no part in
// it.
int checkCertWithIssuerCert(X509 *certificate, X509 *issuer)
{
    initializeOpenSSL();
    // The key stays the property of the issuer certificate, so it is not freed here.
    EVP_PKEY *key = issuer ? X509_get0_pubkey(issuer) : nullptr;
    if (!certificate || !key) {
        ERR_clear_error();
        return -1;
    }
    const int result = X509_verify(certificate, key);
    ERR_clear_error();
    return result;
}

// Parses both texts and passes them on to the pointer overload. A null or unreadable text on
// either side gives 0, while an issuer that parses but has no usable key gives -1.
int checkCertWithIssuerCert(const char *certificatePem, const char *issuerPem)
{
    initializeOpenSSL();
    const velk::x509::detail::X509Ptr certificate(velk::x509::fromPEM(certificatePem));
    const velk::x509::detail::X509Ptr issuer(velk::x509::fromPEM(issuerPem));
    if (!certificate || !issuer)
        return 0;
    return checkCertWithIssuerCert(certificate.get(), issuer.get());
}
