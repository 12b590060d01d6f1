// Private and public exponent of an RSA key given by its CRT parts.

#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "velk-pkcs11-store-keys.h"

namespace velk::kxsigner::pkcs11::detail {

namespace {

// Rebuilds the private exponent d of an RSA key from its primes and CRT values, and finds or
// checks the public exponent e. deriveRsaExponents turns the byte arrays into big numbers, proves
// that the parts belong together, solves for d and only then writes the result. The numbers are
// held by owners that wipe them on release, so each early return cleans up, and RsaExponents wipes
// its own bytes when destroyed.
struct BignumClear {
    void operator()(BIGNUM *number) const { BN_clear_free(number); }
};
struct BignumContextFree {
    void operator()(BN_CTX *context) const { BN_CTX_free(context); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumClear>;

// Reads big-endian unsigned bytes. Empty input gives zero, which here can only be the optional
// public exponent. A failed allocation gives null, which the caller tests.
Bignum fromBytes(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return Bignum(BN_new());
    return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size(), nullptr));
}

Bignum fresh()
{
    return Bignum(BN_secure_new());
}

// Writes the shortest big-endian form, so 65537 becomes 01 00 01 without leading zeros. The buffer
// is wiped because a vector does not clear its memory on release.
QByteArray toBytes(const BIGNUM *number)
{
    std::vector<unsigned char> buffer(static_cast<size_t>(BN_num_bytes(number)));
    const int length = BN_bn2bin(number, buffer.data());
    QByteArray bytes(reinterpret_cast<const char *>(buffer.data()), length);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return bytes;
}

void cleanse(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

} // namespace

RsaExponents::~RsaExponents()
{
    cleanse(privateExponent);
    cleanse(publicExponent);
}

// Returns false for a missing or inconsistent part and leaves out unchanged. Only publicExponent
// may be empty; it is then derived.
bool deriveRsaExponents(const QByteArray &prime1, const QByteArray &prime2, const QByteArray &exponent1,
                        const QByteArray &exponent2, const QByteArray &coefficient, const QByteArray &modulus,
                        const QByteArray &publicExponent, RsaExponents *out)
{
    if (!out || prime1.isEmpty() || prime2.isEmpty() || exponent1.isEmpty() || exponent2.isEmpty() ||
        coefficient.isEmpty() || modulus.isEmpty())
        return false;
    std::unique_ptr<BN_CTX, BignumContextFree> context(BN_CTX_secure_new());
    Bignum p = fromBytes(prime1), q = fromBytes(prime2), dp = fromBytes(exponent1), dq = fromBytes(exponent2);
    Bignum qInverse = fromBytes(coefficient), n = fromBytes(modulus), e = fromBytes(publicExponent);
    Bignum product = fresh(), p1 = fresh(), q1 = fresh(), gcd = fresh(), lambda = fresh(), check = fresh();
    Bignum difference = fresh(), remainder = fresh(), p1Reduced = fresh(), q1Reduced = fresh();
    Bignum t = fresh(), d = fresh();
    if (!context || !p || !q || !dp || !dq || !qInverse || !n || !e || !product || !p1 || !q1 || !gcd ||
        !lambda || !check || !difference || !remainder || !p1Reduced || !q1Reduced || !t || !d)
        return false;
    BN_CTX *ctx = context.get();

    // n = p * q and q * (q^-1 mod p) = 1 mod p.
    if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0)
        return false;
    if (!BN_mul(product.get(), p.get(), q.get(), ctx) || BN_cmp(product.get(), n.get()) != 0)
        return false;
    if (!BN_mod_mul(check.get(), q.get(), qInverse.get(), p.get(), ctx) || !BN_is_one(check.get()))
        return false;

    // lambda = lcm(p - 1, q - 1)
    if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        !BN_gcd(gcd.get(), p1.get(), q1.get(), ctx) || !BN_mul(product.get(), p1.get(), q1.get(), ctx) ||
        !BN_div(lambda.get(), nullptr, product.get(), gcd.get(), ctx))
        return false;
    // dp and dq are remainders of d modulo p - 1 and q - 1, so larger values are not valid CRT
    // exponents.
    if (BN_cmp(dp.get(), p1.get()) >= 0 || BN_cmp(dq.get(), q1.get()) >= 0)
        return false;

    // d = dp + (p - 1) t with (p - 1) t = dq - dp (mod q - 1); solvable only when gcd divides dq - dp.
    if (!BN_mod_sub(difference.get(), dq.get(), dp.get(), q1.get(), ctx) ||
        !BN_div(difference.get(), remainder.get(), difference.get(), gcd.get(), ctx) || !BN_is_zero(remainder.get()))
        return false;
    // Dividing by the gcd leaves two coprime numbers, so the inverse below exists. For p = 7 and q
    // = 11, 6 and 10 become 3 and 5, and lambda is 30.
    if (!BN_div(p1Reduced.get(), nullptr, p1.get(), gcd.get(), ctx) ||
        !BN_div(q1Reduced.get(), nullptr, q1.get(), gcd.get(), ctx))
        return false;
    // Happens when q - 1 divides p - 1, as with p = 7 and q = 3. Modulo 1 the only value is 0, so
    // d is simply dp.
    if (BN_is_one(q1Reduced.get())) {
        BN_zero(t.get());
    } else {
        // With p = 7, q = 11, dp = 1 and dq = 3, the divided difference is 1 and the inverse of 3
        // modulo 5 is 2, so t = 2 and d = 6 * 2 + 1 = 13.
        if (!BN_mod_inverse(t.get(), p1Reduced.get(), q1Reduced.get(), ctx) ||
            !BN_mod_mul(t.get(), t.get(), difference.get(), q1Reduced.get(), ctx))
            return false;
    }
    if (!BN_mul(d.get(), p1.get(), t.get(), ctx) || !BN_add(d.get(), d.get(), dp.get()) ||
        !BN_nnmod(d.get(), d.get(), lambda.get(), ctx) || BN_is_zero(d.get()))
        return false;

    // In the same example e is 7, since 13 * 7 = 91 leaves 1 modulo 30. A given exponent must pass
    // that same test.
    if (publicExponent.isEmpty()) {
        if (!BN_mod_inverse(e.get(), d.get(), lambda.get(), ctx))
            return false;
    } else if (!BN_mod_mul(check.get(), e.get(), d.get(), lambda.get(), ctx) || !BN_is_one(check.get())) {
        return false;
    }
    out->privateExponent = toBytes(d.get());
    out->publicExponent = toBytes(e.get());
    return true;
}

} // namespace velk::kxsigner::pkcs11::detail
