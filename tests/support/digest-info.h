#pragma once

// The DER DigestInfo that PKCS#1 v1.5 signs: the prefix of each digest algorithm the tests
// use (RFC 8017, section 9.2, note 1) followed by the digest.

#include <QByteArray>
#include <QCryptographicHash>

namespace tolvane::test {

extern const QByteArray SHA1_DIGEST_INFO_PREFIX;
extern const QByteArray SHA256_DIGEST_INFO_PREFIX;
extern const QByteArray SHA384_DIGEST_INFO_PREFIX;
extern const QByteArray SHA512_DIGEST_INFO_PREFIX;

// The prefix of the algorithm followed by the digest as it stands (any length).
QByteArray digestInfo(QCryptographicHash::Algorithm algorithm, const QByteArray &digest);

// The DigestInfo of the SHA-256 digest of the message.
QByteArray sha256DigestInfo(const QByteArray &message);

} // namespace tolvane::test
