// DER decoding from hexadecimal text into a tree, and re-emitting one node.
//
// The text may come from a card or a file: every position is bounded by the text
// actually held, lengths are clamped to it, and descending stops at MAX_DECODE_DEPTH.

#include "velk-asn1.h"

#include <QFile>
#include <QStringView>

#include <easylogging++.h>

#include <algorithm>
#include <limits>

namespace velk::asn1 {

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Hexadecimal digits as a number: 0 when any character is not a digit; saturates
// instead of overflowing.
uint64_t hexNumber(QStringView digits)
{
    uint64_t value = 0;
    for (QChar c : digits) {
        const int digit = hexDigit(c);
        if (digit < 0)
            return 0;
        if (value > (std::numeric_limits<uint64_t>::max() >> 4))
            value = std::numeric_limits<uint64_t>::max();
        else
            value = (value << 4) | uint64_t(digit);
    }
    return value;
}

QStringView slice(QStringView text, qsizetype position, qsizetype count)
{
    position = std::clamp<qsizetype>(position, 0, text.size());
    count = std::clamp<qsizetype>(count, 0, text.size() - position);
    return QStringView(text.data() + position, count);
}

struct LengthField {
    uint64_t announced = 0;   // as written in the length octets
    QStringView octets;       // the length octets as they stand in the text
    QStringView value;        // the content digits actually held
};

LengthField readLength(QStringView text)
{
    LengthField field;
    field.octets = slice(text, 2, 2);
    const uint64_t first = hexNumber(field.octets);
    if (first > 0x80) {
        const qsizetype count = qsizetype(first - 0x80);
        field.octets = slice(text, 2, 2 + 2 * count);
        field.announced = hexNumber(field.octets.mid(std::min<qsizetype>(2, field.octets.size())));
    } else if (first < 0x80) {
        field.announced = first;
    }
    const qsizetype start = 2 + field.octets.size();
    const qsizetype available = std::max<qsizetype>(0, text.size() - start);
    const qsizetype valueDigits =
        field.announced > uint64_t(available) / 2 ? available : qsizetype(field.announced) * 2;
    field.value = slice(text, start, valueDigits);
    return field;
}

bool isConstructed(uint32_t tag)
{
    return tag == 0x30 || tag == 0x31 || tag >= 0xA0;
}

void decode(QStringView text, ASN1Element *node, bool descend, int level)
{
    const LengthField field = readLength(text);
    node->tag = uint32_t(hexNumber(slice(text, 0, 2)));
    node->isPrimitive = !isConstructed(node->tag);
    node->length = std::min<uint64_t>(field.announced, uint64_t(field.value.size()) / 2);
    node->lengthHex = field.octets.toString();
    node->value = field.value.toString();
    node->children.reset();

    if (node->isPrimitive || !descend || node->length == 0 || level >= MAX_DECODE_DEPTH)
        return;
    node->children.emplace();
    const QStringView value = field.value;
    qsizetype position = 0;
    while (position < value.size()) {
        auto child = std::make_unique<ASN1Element>();
        child->parent = node;
        child->depth = node->depth < std::numeric_limits<int32_t>::max() ? node->depth + 1 : node->depth;
        decode(value.mid(position), child.get(), true, level + 1);
        position += child->lengthHex.size() + child->value.size() + 2;
        node->children->push_back(std::move(child));
    }
}

} // namespace

int getASN1Length(const QString *text, uint64_t *length, QString *lengthHex)
{
    if (!text)
        return 0;
    const LengthField field = readLength(QStringView(*text));
    if (length)
        *length = std::min<uint64_t>(field.announced, uint64_t(field.value.size()) / 2);
    if (lengthHex)
        *lengthHex = field.octets.toString();
    return 0;
}

int decodeASN1Element(const QString *text, ASN1Element *node, bool descend)
{
    if (text && node)
        decode(QStringView(*text), node, descend, 0);
    return 0;
}

int encodeASN1Element(const ASN1Element *node, QString *out)
{
    if (!node || !out)
        return 0;
    out->append(QString::fromStdString(velk::encoding::intToHexStr(node->tag)));
    out->append(integerTo7Bit(uint64_t(node->value.size()) / 2));
    out->append(node->value);
    return 0;
}

void decodeFile(const char *path)
{
    const QString name = QString::fromLocal8Bit(path ? path : "");
    LOG(INFO) << "asn1 : " << "Processing file " << (path ? path : "");
    QFile file(name);
    if (file.open(QIODevice::ReadOnly)) {
        // Only the first octet is reported, so only the first octet is read.
        const std::string first = velk::encoding::binToHexStr(file.read(1).toStdString());
        LOG(INFO) << "asn1 : " << "First item: " << first.substr(0, 2);
        LOG(INFO) << "asn1 : " << "Completed processing of file " << (path ? path : "");
    }
}

} // namespace velk::asn1
