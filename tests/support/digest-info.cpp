/*
 * Builds the input of an RSA signature over SHA-256 by putting the fixed prefix before the
 * message's digest.
 */
#include "digest-info.h"

namespace tolvane::test {

const QByteArray SHA256_DIGEST_INFO_PREFIX = QByteArray::fromHex("3031300d060960864801650304020105000420");

QByteArray sha256DigestInfo(const QByteArray &message)
{
    return SHA256_DIGEST_INFO_PREFIX + QCryptographicHash::hash(message, QCryptographicHash::Sha256);
}

} // namespace tolvane::test
