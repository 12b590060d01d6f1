// DER element encoders on hexadecimal text.

#include "velk-asn1.h"

#include <QLocale>

#include <cstring>

namespace velk::asn1 {

namespace {

// Builds complete DER elements by joining text: apart from the fixed NULL, an encoder prepares its
// content as hexadecimal digits and element puts identifier and length in front. The length is
// taken from the finished content, so nested structures are built from the inside out, inner
// elements before the sequence, set or tag around them. Nothing is kept between calls.
QString identifier(unsigned octet)
{
    return QString::fromStdString(velk::encoding::intToHexStr(octet));
}

// The content must hold two digits per octet, since half its character count becomes the length:
// FF under tag 01 gives 0101FF.
QString element(unsigned tag, const QString &content)
{
    return identifier(tag) + integerTo7Bit(uint64_t(content.size()) / 2) + content;
}

QString lowerHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QString joined(const QString *parts, int count)
{
    QString content;
    // A null array or a count of zero leaves the content empty, so a sequence becomes 3000.
    for (int i = 0; parts && i < count; ++i)
        content += parts[i];
    return content;
}

QString joined(const QList<QString> &parts)
{
    QString content;
    for (const QString &part : parts)
        content += part;
    return content;
}

// The pattern yields digits only and the Z is added afterwards: 2024-05-06 07:08:09 as UTCTime is
// 240506070809Z, 13 octets, so the element opens with 170D. An invalid time skips formatting.
QString timeElement(unsigned tag, const QDateTime &time, const QString &pattern)
{
    // The C locale keeps the digits ASCII whatever the user's locale.
    const QString text = (time.isValid() ? QLocale::c().toString(time, pattern) : QString()) + QLatin1Char('Z');
    return element(tag, lowerHex(text.toLatin1()));
}

} // namespace

QString encodeBoolean(bool value)
{
    return element(0x01, value ? QStringLiteral("FF") : QStringLiteral("00"));
}

QString encodeNull()
{
    return QStringLiteral("0500");
}

QString encodeInteger(int value)
{
    return element(0x02, integerToBase256(value));
}

QString encodeInteger(std::string decimal)
{
    return element(0x02, integerToBase256(std::move(decimal)));
}

QString encodeOctetString(QByteArray bytes)
{
    return element(0x04, lowerHex(bytes));
}

QString encodeOctetString(const char *bytes)
{
    // The length stops at the first NUL byte, so binary data needs the QByteArray overload; null
    // gives 0400.
    return element(0x04, lowerHex(QByteArray(bytes ? bytes : "", bytes ? int(std::strlen(bytes)) : 0)));
}

QString encodeObjectIdentifier(QList<int> arcs)
{
    QString content;
    // The first two arcs share one subidentifier, 40 times the first plus the second: 1.2.840
    // gives 2A, then 8648.
    if (arcs.size() >= 2)
        content = integerToOIDFormat(uint64_t(40 * int64_t(arcs[0]) + arcs[1]));
    for (int i = 2; i < arcs.size(); ++i)
        content += integerToOIDFormat(uint64_t(int64_t(arcs[i])));
    return element(0x06, content);
}

QString encodeUTF8String(QString text)
{
    // The length counts encoded bytes, not characters, so one accented letter can take two octets.
    return element(0x0C, lowerHex(text.toUtf8()));
}

QString encodePrintableString(QString text)
{
    return element(0x13, lowerHex(text.toLatin1()));
}

QString encodeIA5String(QString text)
{
    return element(0x16, lowerHex(text.toLatin1()));
}

QString encodeUTCTime(QDateTime time)
{
    return timeElement(0x17, time, QStringLiteral("yyMMddhhmmss"));
}

QString encodeGeneralizedTime(QDateTime time)
{
    return timeElement(0x18, time, QStringLiteral("yyyyMMddhhmmss"));
}

QString encodeSequence(QString content)
{
    return element(0x30, content);
}

QString encodeSequence(const QString *parts, int count)
{
    return element(0x30, joined(parts, count));
}

QString encodeSequenceOf(QList<QString> parts)
{
    return element(0x30, joined(parts));
}

QString encodeSet(QString content)
{
    return element(0x31, content);
}

QString encodeSet(const QString *parts, int count)
{
    return element(0x31, joined(parts, count));
}

// Keep n within 0 to 30: the identifier is one octet, and low bits of 31 announce a longer tag
// form in DER.
QString encodeTag(int n, QString content)
{
    return element(0xA0u + unsigned(n), content);
}

QString encodeTag(int n, QList<QString> parts)
{
    return element(0xA0u + unsigned(n), joined(parts));
}

QString encodeTag(int n, const QString *parts, int count)
{
    return element(0xA0u + unsigned(n), joined(parts, count));
}

} // namespace velk::asn1
