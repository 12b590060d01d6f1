#pragma once

// The DER DigestInfo that PKCS#1 v1.5 signs for SHA-256 (RFC 8017, section 9.2, note 1): the
// algorithm's prefix followed by the digest.

#include <QByteArray>
#include <QCryptographicHash>

namespace tolvane::test {

extern const QByteArray SHA256_DIGEST_INFO_PREFIX;

// The DigestInfo of the SHA-256 digest of the message.
QByteArray sha256DigestInfo(const QByteArray &message);

} // namespace tolvane::test
