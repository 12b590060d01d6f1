#pragma once

// The two exponents an imported RSA private key carries besides its CRT parts.

#include <QByteArray>

namespace velk::kxsigner::pkcs11::detail {

// Holds key material; its bytes are cleared when it goes.
struct RsaExponents {
    QByteArray privateExponent;
    QByteArray publicExponent;

    RsaExponents() = default;
    RsaExponents(const RsaExponents &) = delete;
    RsaExponents &operator=(const RsaExponents &) = delete;
    ~RsaExponents();
};

// Derives the private exponent d (mod lcm(p-1, q-1)) from p, q, d mod (p-1) and d mod (q-1),
// and takes the public exponent as given or, when empty, as the inverse of d. False when the
// parts are missing or do not make one key: p * q is not the modulus, q^-1 mod p is wrong,
// the CRT exponents disagree, or the public exponent does not invert d.
bool deriveRsaExponents(const QByteArray &prime1, const QByteArray &prime2, const QByteArray &exponent1,
                        const QByteArray &exponent2, const QByteArray &coefficient, const QByteArray &modulus,
                        const QByteArray &publicExponent, RsaExponents *out);

} // namespace velk::kxsigner::pkcs11::detail
