#pragma once

// Requests to "signXaDES_BES_Enveloped" whose node to sign is chosen as a page would not
// expect: a first node that is not an element (answered 52), or a selection in an order the
// XML library sorts in quadratic time (organ-pipe documents as large as the service takes,
// answered at once). The library named does not exist: a request that passes the selection
// is answered 516 at the token.

#include <ostream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonObject>
#include <QtGlobal>

#include "lazy-document.h"

namespace tolvane::test {

// The largest documents of the channels' requests: the service's 7.5 MB, the host's 48 MB, as
// Base64 with room for the other fields.
constexpr qint64 SERVICE_DOCUMENT_BYTES = (7500 * 1000 - 16 * 1024) / 4 * 3;
constexpr qint64 HOST_DOCUMENT_BYTES = (48 * 1000 * 1000 - 16 * 1024) / 4 * 3;

struct NodeSelectionShape {
    std::string name;
    LazyDocument document;
    std::string signatureNodeXPath;
    std::string nodeToSignXPath;
    std::string code;
};

inline void PrintTo(const NodeSelectionShape &shape, std::ostream *out)
{
    *out << shape.name;
}

const std::vector<NodeSelectionShape> &nodeSelectionShapes();

// Within this time each shape is answered by either channel; sorted, the organ pipes took minutes.
constexpr int NODE_SELECTION_SECONDS = 60;

QJsonObject nodeSelectionRequest(const NodeSelectionShape &shape, const QString &transaction);

// <r> (<a>leaf)×k (</a>)×k <t/> (<b>)×k (leaf</b>)×k </r>, k as large as `size` bytes allow,
// "ds" declared on <r>. With "//leaf/.." the parents come rising, then falling; a signature
// put into <t> holds a ds:Object, so with the leaf <ds:Object/> it is selected between them.
QByteArray organPipeDocument(qint64 size, const QByteArray &leaf);

} // namespace tolvane::test
