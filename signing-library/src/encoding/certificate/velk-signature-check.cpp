// The signature check: OpenSSL's EVP verification under the certificate's public key.

#include "velk-signature-check.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace velk::x509 {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
struct SignatureFree {
    void operator()(ECDSA_SIG *signature) const { ECDSA_SIG_free(signature); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// X509_get_pubkey hands out its own reference, so the key outlives the certificate freed right
// after it. Null when the certificate or its key cannot be read.
Key publicKeyOf(const QByteArray &der)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
    X509 *certificate = d2i_X509(nullptr, &bytes, der.size());
    if (!certificate)
        return nullptr;
    Key key(X509_get_pubkey(certificate));
    X509_free(certificate);
    return key;
}

// The length of a signature as raw bytes: the modulus size for RSA, and two equal halves for EC,
// each rounded up to whole bytes. A 256-bit curve gives 2 * 32 = 64, a 521-bit one 2 * 66 = 132.
// EVP_PKEY_get_size would not do for EC, as it gives the largest DER length. Other key types give
// 0.
int lengthOf(EVP_PKEY *key)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return EVP_PKEY_get_size(key);
    case EVP_PKEY_EC:
        return 2 * ((EVP_PKEY_get_bits(key) + 7) / 8);
    default:
        return 0;
    }
}

// The caller passes a digest without naming its hash, so the length has to tell: 32 bytes mean
// SHA-256. Any other length gives null, which makes the PSS setup fail.
const EVP_MD *hashOfLength(int length)
{
    switch (length) {
    case 20:
        return EVP_sha1();
    case 28:
        return EVP_sha224();
    case 32:
        return EVP_sha256();
    case 48:
        return EVP_sha384();
    case 64:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// The DER ECDSA-Sig-Value of a raw r||s whose halves have equal length.
QByteArray derOfRaw(const QByteArray &raw)
{
    const int half = raw.size() / 2;
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.constData());
    std::unique_ptr<ECDSA_SIG, SignatureFree> signature(ECDSA_SIG_new());
    BIGNUM *r = BN_bin2bn(bytes, half, nullptr);
    BIGNUM *s = BN_bin2bn(bytes + half, half, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so they are freed here on failure
    // alone.
    if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    // The first call only measures. The second moves its output pointer past what it wrote, hence
    // the separate variable.
    const int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (length <= 0)
        return {};
    QByteArray der(length, '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    i2d_ECDSA_SIG(signature.get(), &out);
    return der;
}

// The signature itself when it is one strict DER ECDSA-Sig-Value (as the AKIS card's path hands
// it on), else nothing.
QByteArray strictDer(const QByteArray &signature)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(signature.constData());
    const unsigned char *end = bytes;
    std::unique_ptr<ECDSA_SIG, SignatureFree> parsed(d2i_ECDSA_SIG(nullptr, &end, signature.size()));
    // The parser leaves end just behind the value it read; anything short of the input's end means
    // trailing bytes.
    if (!parsed || end != bytes + signature.size())
        return {};
    unsigned char *again = nullptr;
    const int length = i2d_ECDSA_SIG(parsed.get(), &again);
    // Encoding the parsed value again and comparing refuses input that parses but is not the one
    // DER form, such as an overlong length. The lengths are compared first, so memcmp is not
    // reached when the encoding failed.
    const bool same = length == signature.size() && std::memcmp(again, bytes, std::size_t(length)) == 0;
    OPENSSL_free(again);
    return same ? signature : QByteArray();
}

// Sets up a context on which EVP_PKEY_verify_init has already run. False when the scheme does not
// fit the key type or OpenSSL refuses a setting.
bool prepared(EVP_PKEY_CTX *context, int keyType, const SignedValue &value)
{
    switch (value.scheme) {
    case SignatureScheme::Pkcs1:
        // No hash named: the recovered block must equal the DigestInfo byte for byte.
        return keyType == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
    case SignatureScheme::Pss: {
        const EVP_MD *hash = hashOfLength(value.value.size());
        // One hash serves both the signature and MGF1. Negative salt lengths are refused because
        // OpenSSL reads them as special modes and not as lengths. The padding has to be set first,
        // since the MGF1 and salt settings are accepted only under PSS.
        return keyType == EVP_PKEY_RSA && hash && value.pssSaltLength >= 0 &&
               EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(context, hash) == 1 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md(context, hash) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(context, value.pssSaltLength) == 1;
    }
    case SignatureScheme::Ecdsa:
        // Nothing to set: the digest goes to the verification as it is.
        return keyType == EVP_PKEY_EC;
    }
    return false;
}

} // namespace

// For EC keys this is the length of raw r||s, not of a DER signature. 0 means an unreadable
// certificate or a key type without support.
int signatureLengthOf(const QByteArray &certificateDer)
{
    const Key key = publicKeyOf(certificateDer);
    return key ? lengthOf(key.get()) : 0;
}

// The signed value must already be hashed, as a digest or a DigestInfo, since no hashing happens
// here. The signature is brought into the forms OpenSSL may accept, and one match is enough.
// Unreadable or empty input gives false, just like a mismatch.
bool signatureVerifies(const QByteArray &certificateDer, const SignedValue &signed_, const QByteArray &signature)
{
    const Key key = publicKeyOf(certificateDer);
    if (!key || signed_.value.isEmpty() || signature.isEmpty())
        return false;
    const bool ofKeyLength = signature.size() == lengthOf(key.get());
    std::vector<QByteArray> forms;
    if (signed_.scheme != SignatureScheme::Ecdsa) {
        // An RSA signature of any other length leaves the list empty, so the result is false.
        if (ofKeyLength)
            forms.push_back(signature);
    } else {
        // A token's raw r||s first; a DER value of that very length is tried too.
        if (ofKeyLength)
            forms.push_back(derOfRaw(signature));
        forms.push_back(strictDer(signature));
    }
    for (const QByteArray &checked : forms) {
        // Each form gets a fresh context, so a failed attempt leaves no state for the next one.
        // Empty entries are forms that could not be built.
        std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        if (checked.isEmpty() || !context || EVP_PKEY_verify_init(context.get()) != 1 ||
            !prepared(context.get(), EVP_PKEY_get_base_id(key.get()), signed_))
            continue;
        // Only 1 means a match; 0 and negative errors both move on to the next form.
        if (EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char *>(checked.constData()),
                            std::size_t(checked.size()), reinterpret_cast<const unsigned char *>(signed_.value.constData()),
                            std::size_t(signed_.value.size())) == 1)
            return true;
    }
    return false;
}

} // namespace velk::x509
