#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <openssl/types.h>

namespace velk::x509 {

namespace detail {

// Every value of the certificate record apart from the CKA_ID buffer, whose ownership
// the record manages itself.
struct CertificateValues {
    std::string label;
    int version = 0;
    std::string serialNumber;
    std::string issuer;
    // The issuer as X509IssuerName states it (getIssuerAsRfc4514).
    std::string issuerRfc4514;
    std::string issuerCommonName;
    std::string subject;
    std::string subjectIdentityNumber;
    std::string subjectNameSurname;
    std::string signatureBase64;
    std::string signatureAlgorithm;
    std::string sha1DigestBase64;
    std::string notBefore;
    int64_t notBeforeMs = 0;
    std::string notAfter;
    int64_t notAfterMs = 0;
    std::string publicKeyType;
    int publicKeySize = 0;
    std::string ecCurveName;
    std::string publicKeyExponent;
    std::string publicKeyModulus;
    std::vector<std::string> ocspUrls;
    std::vector<std::string> crlUrls;
    bool isExpired = true;
    std::string certificateHex;
    std::string certificateBase64;
    QByteArray der;
    QByteArray sha256Digest;
    std::string sha256DigestBase64;
    std::string issuerDerHex;
    // Position of the certificate in a command handler's list; -1 when none.
    int index = -1;
};

} // namespace detail

// One X.509 certificate as plain values. Texts are UTF-8; times are UTC.
struct Certificate : detail::CertificateValues {
    // CKA_ID of the token object that holds the certificate: a malloc'd buffer that
    // the record owns (freed with free). Set it with setCkaId.
    unsigned char *ckaId = nullptr;
    unsigned long ckaIdLength = 0;

    Certificate() = default;
    Certificate(const Certificate &other);
    Certificate(Certificate &&other) noexcept;
    Certificate &operator=(const Certificate &other);
    Certificate &operator=(Certificate &&other) noexcept;
    ~Certificate();

    // Replaces the CKA_ID by a copy of the bytes (none for a null pointer or length 0).
    // Returns false, leaving no CKA_ID, when the memory cannot be had.
    bool setCkaId(const unsigned char *bytes, unsigned long length);

    // Ordering for lists sorted greatest first: a certificate with a subject identity
    // number before one without, then the one that expires last.
    bool operator>(const Certificate &other) const;
};

// One RSA key pair as big-endian unsigned integers, as a portal hands it over for import.
struct RsaKeyPair {
    QByteArray modulus;
    QByteArray exponent;
    QByteArray primeQ;
    QByteArray primeP;
    QByteArray exponentP;
    QByteArray exponentQ;
    QByteArray primeCoefficient;
    QByteArray primeModulus;
    QByteArray publicExponent;
};

} // namespace velk::x509

namespace velk::datetime {

// Broken-down time; month 0 to 11.
struct dt {
    int second;
    int minute;
    int hour;
    int day;
    int month;
    int year;
};

} // namespace velk::datetime

// Reading of DER certificates into records, and single questions about a parsed certificate.
// Every function that takes a parsed certificate borrows it and accepts null (empty result).
// Log records go to the logger "default" with the prefix "Certificate : ".
namespace velk::x509 {

// Parses the DER (trailing bytes ignored) and fills *out: 0. Without touching *out:
// -1 when the bytes are no certificate or out is null.
int buildCertificateFromData(const QByteArray &der, Certificate *out);

// Fills every derived field of *out (all but label and the CKA_ID) and logs them: 0;
// -1 when a pointer is null.
int pkcs11CertToX509Cert(const X509 *certificate, Certificate *out);

// Calendar days (UTC) from today to notAfter's date; negative after expiry; 0 when
// notAfter cannot be read.
int64_t calculateRemainingDaysToExpiration(const Certificate &certificate);

// Complete DER (tag and length included) of the subject Name, the issuer Name and the
// serialNumber INTEGER. The outputs are cleared first.
bool extractSubjectIssuerSerialDerFromCertDer(const QByteArray &certificateDer, QByteArray &subjectDer,
                                              QByteArray &issuerDer, QByteArray &serialDer);

// DER SubjectPublicKeyInfo (rsaEncryption) of the RSA key with this unsigned big-endian
// modulus and exponent. The output is cleared first.
bool rsaPublicKeyDerFromModExp(const QByteArray &modulus, const QByteArray &exponent, QByteArray &der);

// The first certificate of a PEM text, owned by the caller (X509_free); null when the text
// is null or holds none.
X509 *fromPEM(const char *pem);

// No check is made: always 0.
int verify(const X509 *certificate);

unsigned int getCertificateVersion(const X509 *certificate);
// Decimal text, "-" in front when negative; empty when missing.
std::string getSerialNumber(const X509 *certificate);
// RFC 2253 form.
std::string getIssuer(const X509 *certificate);
std::string getIssuerAsOneLine(const X509 *certificate);
std::string getSubjectAsOneLine(const X509 *certificate);
// "CN=...,O=...,C=..." (last attribute first).
std::string getIssuerAsOneLineFormatted(const X509 *certificate);
// The RFC 4514 string of the issuer, as XML signatures name it: last part first, the
// attributes of a multi-valued part joined with '+'; RFC 4514's keywords (CN, L, ST, O, OU, C,
// STREET, DC, UID) and every other type as its dotted OID; a string value as UTF-8 text with
// the escapes, any other value as '#' and its DER in hex. The same text as
// getIssuerAsOneLineFormatted for a name of keyword types that needs no escape.
std::string getIssuerAsRfc4514(const X509 *certificate);
std::map<std::string, std::string> getIssuerAsMap(const X509 *certificate);
std::map<std::string, std::string> getSubjectAsMap(const X509 *certificate);
std::string getIssuerCountryName(const X509 *certificate);
std::string getIssuerOrganizationName(const X509 *certificate);
std::string getIssuerOrganizationalUnitName(const X509 *certificate);
std::string getIssuerCommonName(const X509 *certificate);
std::string getSubjectIdentityNumber(const X509 *certificate);
std::string getSubjectNameSurname(const X509 *certificate);
// *der receives the DER of the issuer Name (the caller frees it with OPENSSL_free) and
// *length its size; null and 0 when missing.
void getIssuerAttributesDataAsHex(const X509 *certificate, unsigned char **der, int *length);
// DER of the issuer Name as lower-case hex text.
std::string getIssuerAttributesDataAsHexString(const X509 *certificate);
std::string getSignatureAlgorithm(const X509 *certificate);
std::string getSignatureBase64(const X509 *certificate);
std::string getSHA1Digest(const X509 *certificate);
QByteArray calculateDigestSHA256(const X509 *certificate);
// *digest receives a malloc'd copy of the 32 digest bytes (the caller frees it) and
// *length 32; null and 0 on failure.
void getSHA256Digest(const X509 *certificate, unsigned char **digest, unsigned int *length);
std::string getSHA256DigestAsBase64(const X509 *certificate);
std::string getNotBeforeAsString(const X509 *certificate);
std::string getNotAfterAsString(const X509 *certificate);
int64_t getNotBeforeInMillisecods(const X509 *certificate);
int64_t getNotAfterInMillisecods(const X509 *certificate);
// "RSA", "DH", "DSA", "ECC" or empty.
std::string getPublicKeyType(const X509 *certificate);
// RSA modulus bits, EC field degree, else 0.
int getPublicKeySize(const X509 *certificate);
// RSA only: Base64 of the unsigned big-endian number; empty otherwise.
std::string getPublicKeyModulus(const X509 *certificate);
std::string getPublicKeyExponent(const X509 *certificate);
// Named EC curves only: the curve's short name; empty otherwise.
std::string getPublicKeyECCurveName(const X509 *certificate);
std::vector<std::string> getOCSP_Urls(const X509 *certificate);
std::vector<std::string> getCRL_Urls(const X509 *certificate);
// DER certificate as lower-case hex text, as Base64, as bytes.
std::string toHex(const X509 *certificate);
std::string toBase64(const X509 *certificate);
QByteArray toByteArray(const X509 *certificate);

// An ASN.1 string as UTF-8; empty when null or not convertible.
std::string asn1string(const ASN1_STRING *value);
// The bytes of an ASN.1 string or integer as upper-case hex text.
std::string asn1int(const ASN1_STRING *value);
// Each attribute value followed by one blank.
std::string X509NameAsString(const X509_NAME *name);
// Attribute short name to value; the last of repeated names wins.
std::map<std::string, std::string> X509NameAsMap(const X509_NAME *name);

// Splits a UTCTime or GeneralizedTime (UTC assumed, anything after the seconds ignored)
// into its parts, month 0 to 11. All six are 0 when the time cannot be read.
void asn1dateparse(const ASN1_TIME *time, int *year, int *month, int *day, int *hour, int *minute, int *second);
// "yyyy-MM-dd HH:mm:ss GMT"; empty when the time cannot be read.
std::string asn1datetime_isodatetime(const ASN1_TIME *time);
// Milliseconds since 1970-01-01 00:00:00 UTC (negative before); 0 when the time cannot be read.
int64_t asn1datetime_isodatetimeInMilliseconds(const ASN1_TIME *time);

} // namespace velk::x509

// Sets the process-wide initialisation flag (nothing reads it).
void initializeOpenSSL();
// No check is made: always 0.
int checkRootCertificates();
// Verifies the certificate's signature with the issuer's key: 1 valid, 0 invalid, negative
// on a verification error. The text form gives 0 when either text holds no certificate.
int checkCertWithIssuerCert(const char *certificatePem, const char *issuerPem);
int checkCertWithIssuerCert(X509 *certificate, X509 *issuer);
// isExpired = now before notBefore or after notAfter; true when either cannot be read.
void setIfCertificateIsExpired(velk::x509::Certificate *certificate);
void asn1TimeToVelkDate(const ASN1_TIME *time, velk::datetime::dt *out);
// Validity time in UTC; invalid when the time cannot be read.
QDateTime getNotBeforeAsQDateTime(const X509 *certificate);
QDateTime getNotAfterAsQDateTime(const X509 *certificate);

namespace velk::x509 {
using ::asn1TimeToVelkDate;
using ::checkCertWithIssuerCert;
using ::checkRootCertificates;
using ::getNotAfterAsQDateTime;
using ::getNotBeforeAsQDateTime;
using ::initializeOpenSSL;
using ::setIfCertificateIsExpired;
} // namespace velk::x509
