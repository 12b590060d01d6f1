#include "digest-info.h"

namespace tolvane::test {

const QByteArray SHA1_DIGEST_INFO_PREFIX = QByteArray::fromHex("3021300906052b0e03021a05000414");
const QByteArray SHA256_DIGEST_INFO_PREFIX = QByteArray::fromHex("3031300d060960864801650304020105000420");
const QByteArray SHA384_DIGEST_INFO_PREFIX = QByteArray::fromHex("3041300d060960864801650304020205000430");
const QByteArray SHA512_DIGEST_INFO_PREFIX = QByteArray::fromHex("3051300d060960864801650304020305000440");

QByteArray digestInfo(QCryptographicHash::Algorithm algorithm, const QByteArray &digest)
{
    switch (algorithm) {
    case QCryptographicHash::Sha1: return SHA1_DIGEST_INFO_PREFIX + digest;
    case QCryptographicHash::Sha384: return SHA384_DIGEST_INFO_PREFIX + digest;
    case QCryptographicHash::Sha512: return SHA512_DIGEST_INFO_PREFIX + digest;
    default: return SHA256_DIGEST_INFO_PREFIX + digest;
    }
}

QByteArray sha256DigestInfo(const QByteArray &message)
{
    return SHA256_DIGEST_INFO_PREFIX + QCryptographicHash::hash(message, QCryptographicHash::Sha256);
}

} // namespace tolvane::test
