#pragma once

// Message digests, returned as raw digest bytes.

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

namespace velk::crypto {

QByteArray digestSHA1(const QByteArray &data);
QByteArray digestSHA224(const QByteArray &data);
QByteArray digestSHA256(const QByteArray &data);
QByteArray digestSHA384(const QByteArray &data);
QByteArray digestSHA512(const QByteArray &data);

// Digest of a file's contents; a null byte array (and an error record) when the
// file cannot be opened.
QByteArray digestFile(const QString &path, QCryptographicHash::Algorithm algorithm);

} // namespace velk::crypto
