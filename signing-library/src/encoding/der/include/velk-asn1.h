#pragma once

// ASN.1 DER built and read as hexadecimal text, two digits per octet.
// Identifier, length, BOOLEAN, INTEGER and OBJECT IDENTIFIER digits are written in
// upper case; OCTET STRING, string and time contents in lower case. Readers accept
// both cases.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::asn1 {

// The decoder descends at most this many levels below the node it is given;
// deeper content stays as value text.
constexpr int MAX_DECODE_DEPTH = 64;

// One node of a decoded tree. A node owns its children; destroying it frees the
// whole subtree. Children keep a pointer to their parent, so nodes do not move.
struct ASN1Element {
    ASN1Element() = default;
    ASN1Element(const ASN1Element &) = delete;
    ASN1Element &operator=(const ASN1Element &) = delete;

    ASN1Element *parent = nullptr;
    int32_t depth = 0;
    uint32_t tag = 0;
    bool isPrimitive = true;
    // Content octets as hexadecimal text, letter case as decoded.
    QString value;
    // Absent when the node was not descended into or has length 0.
    std::optional<std::vector<std::unique_ptr<ASN1Element>>> children;
    // Content length in octets, clamped to the octets actually present in the text.
    uint64_t length = 0;
    // The length octets as they stand in the decoded text.
    QString lengthHex;
};

// Encoders: each returns one complete element (identifier, length, content).
QString encodeBoolean(bool value);
QString encodeNull();
QString encodeInteger(int value);
// Decimal text of any size, an optional sign character first. An empty text
// throws std::out_of_range.
QString encodeInteger(std::string decimal);
QString encodeOctetString(QByteArray bytes);
QString encodeOctetString(const char *bytes);
// Arcs, at least two.
QString encodeObjectIdentifier(QList<int> arcs);
QString encodeUTF8String(QString text);
QString encodePrintableString(QString text);
QString encodeIA5String(QString text);
// Formatted in the date-time's own time specification, not converted to UTC.
QString encodeUTCTime(QDateTime time);
QString encodeGeneralizedTime(QDateTime time);
QString encodeSequence(QString content);
QString encodeSequence(const QString *parts, int count);
QString encodeSequenceOf(QList<QString> parts);
// Members are written in the order given, never sorted.
QString encodeSet(QString content);
QString encodeSet(const QString *parts, int count);
// Context-specific constructed tag [n]: identifier A0 + n.
QString encodeTag(int n, QString content);
QString encodeTag(int n, QList<QString> parts);
QString encodeTag(int n, const QString *parts, int count);

// Length octets for a content of `count` octets (shortest form, at most 84 and four octets).
QString integerTo7Bit(uint64_t count);
// INTEGER content octets: minimal two's complement.
QString integerToBase256(int value);
QString integerToBase256(std::string decimal);
// One OBJECT IDENTIFIER subidentifier in base 128.
QString integerToOIDFormat(uint64_t subidentifier);

// Reads the length octets that follow the identifier octet at the start of *text.
// Always returns 0.
int getASN1Length(const QString *text, uint64_t *length, QString *lengthHex);
// Fills *node from the element at the start of *text; with `descend`, constructed
// elements are decoded into children. Text after the element is ignored. Never
// sets the node's parent or depth. Always returns 0.
int decodeASN1Element(const QString *text, ASN1Element *node, bool descend);
// Appends tag, shortest length octets and the value text of *node to *out.
// Children are not visited. Always returns 0.
int encodeASN1Element(const ASN1Element *node, QString *out);
// Diagnostic: logs the first identifier octet of a DER file.
void decodeFile(const char *path);

} // namespace velk::asn1

namespace velk::encoding {

// Every byte of `bytes` as two upper-case hexadecimal digits.
std::string binToHexStr(std::string bytes);
// The low octet of `value` as exactly two upper-case hexadecimal digits.
std::string intToHexStr(uint64_t value);

} // namespace velk::encoding
