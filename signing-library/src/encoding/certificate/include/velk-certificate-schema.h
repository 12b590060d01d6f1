#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>

namespace velk::x509 {

// One JSON object per readable DER certificate of one token (unreadable ones are skipped),
// identifying the holder by HMAC-SHA256 of the normalised TCKN under hmacKey.
// False, with out empty and error set, when an input check fails.
bool buildCertificateSchemaJson(const QList<QByteArray> &certificateDers, const QString &tokenSerial,
                                const QString &computerID, const QString &tckn, const QByteArray &hmacKey,
                                QJsonArray &out, QString &error);

// Trimmed, then only decimal digits kept (ASCII and other Unicode decimal digits, unchanged).
QString normalizeTcknDigitsOnly(const QString &tckn);

} // namespace velk::x509
