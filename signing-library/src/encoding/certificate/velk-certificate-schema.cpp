/*
 * Builds a JSON array that ties each readable certificate to its holder, computer and token. The
 * holder's number is reduced to its digits and run through HMAC-SHA256 once, so the records carry
 * the digest and not the number. The argument checks run before any certificate is read; the first
 * that fails sets the error text and leaves the array empty. Certificates that do not parse are
 * skipped without an error, so a successful call can return fewer records than certificates, or
 * none.
 */
#include "velk-certificate-schema.h"

#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QSslCertificate>
#include <QStringList>
#include <QVector>

namespace velk::x509 {

namespace {

// ASCII is settled by range; above it the Unicode category decides, so U+0665, an Arabic-Indic
// five, counts as a digit.
bool isDecimalDigit(uint codePoint)
{
    if (codePoint >= '0' && codePoint <= '9')
        return true;
    return codePoint > 0x7F && QChar::category(codePoint) == QChar::Number_DecimalDigit;
}

// Converts to UTC before formatting, because the Z in the pattern is plain text and would
// otherwise mark a local time as UTC.
QString isoUtc(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")) : QString();
}

} // namespace

// "123 456-789 01" becomes "12345678901". Digits of other scripts are kept as they are, not turned
// into ASCII.
QString normalizeTcknDigitsOnly(const QString &tckn)
{
    const QString trimmed = tckn.trimmed();
    QString digits;
    digits.reserve(trimmed.size());
    for (int i = 0; i < trimmed.size(); ++i) {
        const QChar c = trimmed.at(i);
        // Digits beyond U+FFFF take two QChars, so the pair is judged as one code point and both
        // halves are kept or dropped together. A lone surrogate is no digit and falls out below.
        if (c.isHighSurrogate() && i + 1 < trimmed.size() && trimmed.at(i + 1).isLowSurrogate()) {
            const QChar low = trimmed.at(i + 1);
            if (isDecimalDigit(QChar::surrogateToUcs4(c, low))) {
                digits += c;
                digits += low;
            }
            ++i;
        } else if (isDecimalDigit(c.unicode())) {
            digits += c;
        }
    }
    return digits;
}

bool buildCertificateSchemaJson(const QList<QByteArray> &certificateDers, const QString &tokenSerial,
                                const QString &computerID, const QString &tckn, const QByteArray &hmacKey,
                                QJsonArray &out, QString &error)
{
    out = QJsonArray();
    error.clear();

    const QString normalized = normalizeTcknDigitsOnly(tckn);
    // Counts code points, since eleven digits beyond U+FFFF would be 22 QChars. Only the count is
    // checked.
    if (normalized.toUcs4().size() != 11) {
        error = QStringLiteral("TCKN must be 11 digits (after normalization).");
        return false;
    }
    if (hmacKey.isEmpty()) {
        error = QStringLiteral("HMAC secret key is empty.");
        return false;
    }
    if (computerID.trimmed().isEmpty()) {
        error = QStringLiteral("computerID is empty.");
        return false;
    }
    if (tokenSerial.trimmed().isEmpty()) {
        error = QStringLiteral("tokenSerial (deviceID) is empty.");
        return false;
    }

    const QString holderId = QString::fromLatin1(
        QMessageAuthenticationCode::hash(normalized.toUtf8(), hmacKey, QCryptographicHash::Sha256).toHex());

    for (const QByteArray &der : certificateDers) {
        const QSslCertificate certificate(der, QSsl::Der);
        if (certificate.isNull())
            continue;
        const QStringList commonNames = certificate.issuerInfo(QSslCertificate::CommonName);
        const QString caName = commonNames.isEmpty() ? QString() : commonNames.first();
        // Brings the serial to bare upper-case hex: "0a:1b" becomes "0A1B", which makes certKey
        // "0A1B|" followed by the issuer's first common name, or by nothing if it has none.
        QString serial = QString::fromLatin1(certificate.serialNumber()).toUpper();
        serial.remove(QLatin1Char(':'));
        serial.remove(QLatin1Char(' '));

        QJsonObject record;
        record.insert(QStringLiteral("caName"), caName);
        record.insert(QStringLiteral("notBeforeUtc"), isoUtc(certificate.effectiveDate()));
        record.insert(QStringLiteral("notAfterUtc"), isoUtc(certificate.expiryDate()));
        record.insert(QStringLiteral("serialNumber"), serial);
        record.insert(QStringLiteral("certKey"), serial + QLatin1Char('|') + caName);
        record.insert(QStringLiteral("tcknHolderId"), holderId);
        record.insert(QStringLiteral("computerID"), computerID);
        // The token serial goes in under two keys, untrimmed; trimming above serves only the test
        // for emptiness.
        record.insert(QStringLiteral("deviceID"), tokenSerial);
        record.insert(QStringLiteral("tokenSerial"), tokenSerial);
        out.append(record);
    }
    return true;
}

} // namespace velk::x509
