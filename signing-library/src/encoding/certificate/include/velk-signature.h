#pragma once

#include <QByteArray>

namespace velk::kxsigner {

// A signing request and its result: the bytes the token signs (a DER DigestInfo for RSA keys,
// a bare digest for ECC keys) and the signature the signing call puts there.
struct Signature {
    QByteArray data;
    QByteArray signature;
};

} // namespace velk::kxsigner
