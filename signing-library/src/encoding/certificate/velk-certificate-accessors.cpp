// Single values of a parsed certificate: version, serial number, signature, digests, key, addresses.
#include "velk-certificate.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>

#include "velk-certificate-openssl.h"
#include "velk-commons.h"

namespace velk::x509 {

namespace {

std::string base64Of(const QByteArray &bytes)
{
    return base64_encode(reinterpret_cast<const unsigned char *>(bytes.constData()),
                         static_cast<unsigned int>(bytes.size()));
}

// Hashes the DER encoding of the whole certificate, its signature included. The buffer fits the
// longest digest OpenSSL has, and length then says how much was filled: 20 bytes for SHA-1, 32 for
// SHA-256. A null certificate or a failed hash gives an empty array.
QByteArray digestOf(const X509 *certificate, const EVP_MD *type)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || !type || X509_digest(certificate, type, digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(length));
}

// The key stays owned by the certificate: callers must not free it, nor use it after the
// certificate is gone. It is null when the key cannot be decoded, so each caller checks for that.
const EVP_PKEY *publicKeyOf(const X509 *certificate)
{
    return certificate ? X509_get0_pubkey(certificate) : nullptr;
}

// Base64 of an RSA key number as unsigned big-endian bytes; empty for other keys.
std::string rsaNumberBase64(const X509 *certificate, const char *parameter)
{
    const EVP_PKEY *key = publicKeyOf(certificate);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return std::string();
    // Must start as null: OpenSSL then allocates the number itself, and BignumPtr below takes over
    // freeing it.
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, parameter, &raw) != 1)
        return std::string();
    const detail::BignumPtr number(raw);
    // Sized to the fewest bytes that hold the number, so there is no leading zero byte as a DER
    // INTEGER may have. The exponent 65537 takes three bytes, 01 00 01, which is "AQAB" in Base64.
    QByteArray bytes(BN_num_bytes(number.get()), '\0');
    BN_bn2bin(number.get(), reinterpret_cast<unsigned char *>(bytes.data()));
    return base64Of(bytes);
}

// The curve of an EC key from its algorithm parameters: a named curve's identifier or explicit
// parameters. nid is NID_undef for explicit parameters.
detail::EcGroupPtr curveOf(const X509 *certificate, int *nid)
{
    *nid = NID_undef;
    // The algorithm and its parameters are borrowed from the certificate and not freed here; only
    // the returned group belongs to the caller.
    const X509_PUBKEY *publicKey = certificate ? X509_get_X509_PUBKEY(certificate) : nullptr;
    X509_ALGOR *algorithm = nullptr;
    if (!publicKey || X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, publicKey) != 1 || !algorithm)
        return nullptr;
    int type = V_ASN1_UNDEF;
    const void *value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    if (type == V_ASN1_OBJECT && value) {
        *nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(value));
        // A null group can come with a known nid, when OpenSSL knows the identifier but has no
        // such curve built in. Callers therefore test the group and not just the nid.
        return detail::EcGroupPtr(*nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(*nid));
    }
    if (type == V_ASN1_SEQUENCE && value) {
        // For a SEQUENCE the string holds the full DER, header included, which is what the decoder
        // expects. The decoder moves the pointer it is given, hence the local variable.
        const auto *sequence = static_cast<const ASN1_STRING *>(value);
        const unsigned char *data = ASN1_STRING_get0_data(sequence);
        return detail::EcGroupPtr(d2i_ECPKParameters(nullptr, &data, ASN1_STRING_length(sequence)));
    }
    return nullptr;
}

// Gives an empty string for a name of any other kind, such as a directory name, which lets the
// address lists below skip it. The text is copied by its length, not up to a NUL.
std::string generalNameUri(const GENERAL_NAME *name)
{
    if (!name || name->type != GEN_URI || !name->d.uniformResourceIdentifier)
        return std::string();
    const ASN1_IA5STRING *uri = name->d.uniformResourceIdentifier;
    const unsigned char *data = ASN1_STRING_get0_data(uri);
    const int length = ASN1_STRING_length(uri);
    return data && length > 0 ? std::string(reinterpret_cast<const char *>(data), length) : std::string();
}

} // namespace

std::string detail::lowerHex(const unsigned char *bytes, size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    if (!bytes)
        return text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0x3A gives digits[3] and digits[10], "3a".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Certificates store the version counted from zero, so a stored 2 is returned as 3 (X.509 v3). 0
// means that there is no certificate or no usable version.
unsigned int getCertificateVersion(const X509 *certificate)
{
    const long version = certificate ? X509_get_version(certificate) : -1;
    if (version < 0 || version >= INT_MAX)
        return 0;
    return static_cast<unsigned int>(version + 1);
}

// The serial goes through a big number because it can be far longer than any built-in integer. The
// result is decimal: the bytes 01 00 give "256".
std::string getSerialNumber(const X509 *certificate)
{
    const ASN1_INTEGER *serial = certificate ? X509_get0_serialNumber(certificate) : nullptr;
    if (!serial)
        return std::string();
    const detail::BignumPtr number(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!number)
        return std::string();
    const detail::OpenSslText decimal(BN_bn2dec(number.get()));
    return decimal ? std::string(decimal.get()) : std::string();
}

std::string getSignatureAlgorithm(const X509 *certificate)
{
    const X509_ALGOR *algorithm = nullptr;
    if (!certificate)
        return std::string();
    X509_get0_signature(nullptr, &algorithm, certificate);
    const ASN1_OBJECT *object = nullptr;
    if (algorithm)
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    if (!object)
        return std::string();
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        const char *name = OBJ_nid2ln(nid);
        return name ? std::string(name) : std::string();
    }
    // An algorithm OpenSSL does not know is named by its dotted identifier.
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    // OBJ_obj2txt returns the length the full text needs, even when it had to cut it. A length of
    // 128 or more therefore means a truncated identifier, and an empty string is returned instead.
    return length > 0 && static_cast<size_t>(length) < sizeof text ? std::string(text) : std::string();
}

std::string getSignatureBase64(const X509 *certificate)
{
    const ASN1_BIT_STRING *signature = nullptr;
    if (!certificate)
        return std::string();
    X509_get0_signature(&signature, nullptr, certificate);
    const unsigned char *data = signature ? ASN1_STRING_get0_data(signature) : nullptr;
    const int length = signature ? ASN1_STRING_length(signature) : 0;
    if (!data || length <= 0)
        return std::string();
    return base64_encode(data, static_cast<unsigned int>(length));
}

std::string getSHA1Digest(const X509 *certificate)
{
    return base64Of(digestOf(certificate, EVP_sha1()));
}

QByteArray calculateDigestSHA256(const X509 *certificate)
{
    return digestOf(certificate, EVP_sha256());
}

// On success the caller owns the buffer and must release it with free(), as it comes from malloc.
// Both outputs are cleared first, so after any later failure they read as null and 0.
void getSHA256Digest(const X509 *certificate, unsigned char **digest, unsigned int *length)
{
    if (!digest || !length)
        return;
    *digest = nullptr;
    *length = 0;
    const QByteArray bytes = calculateDigestSHA256(certificate);
    if (bytes.isEmpty())
        return;
    auto *buffer = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(bytes.size())));
    if (!buffer)
        return;
    std::memcpy(buffer, bytes.constData(), static_cast<size_t>(bytes.size()));
    *digest = buffer;
    *length = static_cast<unsigned int>(bytes.size());
}

std::string getSHA256DigestAsBase64(const X509 *certificate)
{
    return base64Of(calculateDigestSHA256(certificate));
}

std::string getPublicKeyType(const X509 *certificate)
{
    const EVP_PKEY *key = publicKeyOf(certificate);
    if (!key)
        return std::string();
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return "RSA";
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
        return "DH";
    case EVP_PKEY_DSA:
        return "DSA";
    case EVP_PKEY_EC:
        return "ECC";
    default:
        return std::string();
    }
}

// Size in bits: the modulus length for RSA, the field size for EC, so P-521 gives 521. Other keys
// give 0, including the DH and DSA keys that getPublicKeyType does name.
int getPublicKeySize(const X509 *certificate)
{
    const EVP_PKEY *key = publicKeyOf(certificate);
    if (!key)
        return 0;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return EVP_PKEY_get_bits(key);
    case EVP_PKEY_EC: {
        int nid = NID_undef;
        const detail::EcGroupPtr group = curveOf(certificate, &nid);
        return group ? EC_GROUP_get_degree(group.get()) : 0;
    }
    default:
        return 0;
    }
}

std::string getPublicKeyModulus(const X509 *certificate)
{
    return rsaNumberBase64(certificate, OSSL_PKEY_PARAM_RSA_N);
}

std::string getPublicKeyExponent(const X509 *certificate)
{
    return rsaNumberBase64(certificate, OSSL_PKEY_PARAM_RSA_E);
}

// OpenSSL's short name, which for P-256 is "prime256v1". A curve given by explicit parameters has
// no nid and yields an empty string, although getPublicKeySize can still measure it.
std::string getPublicKeyECCurveName(const X509 *certificate)
{
    const EVP_PKEY *key = publicKeyOf(certificate);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return std::string();
    int nid = NID_undef;
    const detail::EcGroupPtr group = curveOf(certificate, &nid);
    const char *name = group && nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    return name ? std::string(name) : std::string();
}

std::vector<std::string> getOCSP_Urls(const X509 *certificate)
{
    std::vector<std::string> urls;
    if (!certificate)
        return urls;
    // The extension is decoded into a new structure that this pointer owns. The result is null
    // when the extension is absent or cannot be decoded, and the list is then empty.
    const detail::AuthorityInfoAccessPtr access(
        static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(certificate, NID_info_access, nullptr, nullptr)));
    if (!access)
        return urls;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION *description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        // The same extension can also list where to fetch the issuer's certificate; those entries
        // carry another method and are passed over.
        if (!description || OBJ_obj2nid(description->method) != NID_ad_OCSP)
            continue;
        std::string uri = generalNameUri(description->location);
        if (!uri.empty())
            urls.push_back(std::move(uri));
    }
    return urls;
}

std::vector<std::string> getCRL_Urls(const X509 *certificate)
{
    std::vector<std::string> urls;
    if (!certificate)
        return urls;
    const detail::CrlDistPointsPtr points(
        static_cast<CRL_DIST_POINTS *>(X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)));
    if (!points)
        return urls;
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT *point = sk_DIST_POINT_value(points.get(), i);
        const DIST_POINT_NAME *name = point ? point->distpoint : nullptr;
        // A distribution point may leave out its name, for instance when it only states the CRL
        // issuer.
        if (!name)
            continue;
        // The type tells which member of the union is set: 0 for a list of general names, 1 for a
        // name relative to the issuer. Reading the other member would treat the pointer as the
        // wrong kind of stack.
        if (name->type == 0 && name->name.fullname) {
            for (int j = 0; j < sk_GENERAL_NAME_num(name->name.fullname); ++j) {
                std::string uri = generalNameUri(sk_GENERAL_NAME_value(name->name.fullname, j));
                if (!uri.empty())
                    urls.push_back(std::move(uri));
            }
        } else if (name->type == 1 && name->name.relativename) {
            for (int j = 0; j < sk_X509_NAME_ENTRY_num(name->name.relativename); ++j) {
                const ASN1_STRING *value = X509_NAME_ENTRY_get_data(sk_X509_NAME_ENTRY_value(name->name.relativename, j));
                const unsigned char *data = value ? ASN1_STRING_get0_data(value) : nullptr;
                const int length = value ? ASN1_STRING_length(value) : 0;
                if (data && length > 0)
                    urls.emplace_back(reinterpret_cast<const char *>(data), length);
            }
        }
    }
    return urls;
}

// The hex and Base64 forms below both start from this DER, so they describe the same bytes that
// the digests above are taken over.
QByteArray toByteArray(const X509 *certificate)
{
    return detail::encodeDer(certificate, i2d_X509);
}

std::string toHex(const X509 *certificate)
{
    const QByteArray der = toByteArray(certificate);
    return detail::lowerHex(reinterpret_cast<const unsigned char *>(der.constData()), der.size());
}

std::string toBase64(const X509 *certificate)
{
    return base64Of(toByteArray(certificate));
}

} // namespace velk::x509
