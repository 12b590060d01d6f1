/*
 * Computes digests through Qt's hash class. Data already in memory is hashed in one call, while a
 * file is fed through in chunks, so its size does not affect memory use.
 */
#include "velk-digest.h"

#include <QFile>

#include <easylogging++.h>

namespace velk::crypto {

QByteArray digestSHA1(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

QByteArray digestSHA224(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha224);
}

QByteArray digestSHA256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QByteArray digestSHA384(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha384);
}

QByteArray digestSHA512(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512);
}

QByteArray digestFile(const QString &path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    // The null result differs from that of an empty file, which gives the algorithm's digest of no
    // bytes.
    if (!file.open(QIODevice::ReadOnly)) {
        LOG(ERROR) << "PKCS11 : " << "!!!!!! Cannot open file " << path.toUtf8().toStdString();
        return QByteArray();
    }
    QCryptographicHash hash(algorithm);
    char chunk[4096];
    for (;;) {
        const qint64 count = file.read(chunk, sizeof chunk);
        if (count <= 0)
            break;
        // Only the bytes just read are added: 5000 bytes arrive as, say, 4096 and 904.
        hash.addData(chunk, int(count));
    }
    return hash.result();
}

} // namespace velk::crypto
