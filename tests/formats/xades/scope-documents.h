#pragma once

// Documents whose namespace scopes and inherited xml:* attributes are as wide and deep as a
// document may hold (at most 256 namespace declarations in scope and 256 attributes on an
// element), each beside its plain twin: a document of the same size and layout whose
// declarations, xml:* and prefixed names are plain attributes and names of as many bytes
// ("ymlns-p1", "yml_a1", "p1-a"). The canonicalisation benchmark's documents; every one passes
// the flow's gate.

#include <functional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QtGlobal>

namespace tolvane::test {

struct ScopeShape {
    std::string name;
    std::function<QByteArray(qint64 size, bool plain)> make; // a document of about `size` bytes
    std::string nodeToSign; // the flow's "nodeToSignXPath": "" is the whole document
};

const std::vector<ScopeShape> &scopeShapes();

} // namespace tolvane::test
