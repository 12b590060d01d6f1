#pragma once

// Reading positions out of a decoded PKCS#15 entry.

#include "velk-asn1.h"

namespace velk::tolvane::apdu::akis::detail {

// The position-th direct element (counted from 1), or null.
inline const velk::asn1::ASN1Element *element(const velk::asn1::ASN1Element *node, std::size_t position)
{
    if (node == nullptr || !node->children || position == 0 || position > node->children->size())
        return nullptr;
    return (*node->children)[position - 1].get();
}

// The last direct element, or null.
inline const velk::asn1::ASN1Element *lastElement(const velk::asn1::ASN1Element *node)
{
    if (node == nullptr || !node->children || node->children->empty())
        return nullptr;
    return node->children->back().get();
}

inline bool hasElements(const velk::asn1::ASN1Element &node)
{
    return node.children && !node.children->empty();
}

inline QString reencode(const velk::asn1::ASN1Element *node)
{
    QString out;
    velk::asn1::encodeASN1Element(node, &out);
    return out;
}

} // namespace velk::tolvane::apdu::akis::detail
