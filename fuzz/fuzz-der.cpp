// Arbitrary input to the DER decoder, read two ways: as hexadecimal text itself
// and as DER bytes turned into text. Every node is re-emitted.

#include "velk-asn1.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

void reEmitTree(const velk::asn1::ASN1Element &node, int level)
{
    check(level <= velk::asn1::MAX_DECODE_DEPTH);
    check(uint64_t(node.value.size()) / 2 == node.length);
    QString out;
    velk::asn1::encodeASN1Element(&node, &out);
    check(out.size() >= node.value.size() + 4);
    if (node.children) {
        check(!node.isPrimitive);
        for (const auto &child : *node.children) {
            check(child->parent == &node);
            reEmitTree(*child, level + 1);
        }
    }
}

void decode(const QString &text)
{
    velk::asn1::ASN1Element root;
    velk::asn1::decodeASN1Element(&text, &root, true);
    reEmitTree(root, 0);
    uint64_t length = 0;
    QString lengthHex;
    velk::asn1::getASN1Length(&text, &length, &lengthHex);
    check(length == root.length && lengthHex == root.lengthHex);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    decode(QString::fromLatin1(bytes));
    decode(QString::fromLatin1(bytes.toHex()));
    return 0;
}
