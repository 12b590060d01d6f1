#pragma once

// The identity card's signature checked against the certificate the card holds, before the
// command answers with it.

#include <QByteArray>

namespace velk::kxsigner {

// CKR_SIGNATURE_INVALID: what the command answers for a signature that does not verify.
constexpr long long TCKK_SIGNATURE_INVALID = 192;

// Whether the signature the card at the slot made over the data holds under the certificate it
// holds, in the scheme the algorithm chose: 1 PKCS#1 v1.5 over the data as given; 2 RSA-PSS over
// the digest (the data, or the digest a DigestInfo in it holds) with MGF1 of its hash and a salt
// of the digest's length, as the card makes it; 3, the card's own environment, either. A
// certificate that cannot be read leaves it unchecked: false. One record when it is false,
// naming the slot and the certificate's serial number.
bool cardSignatureVerifies(int slot, int algorithm, const QByteArray &data, const QByteArray &signature);

} // namespace velk::kxsigner
