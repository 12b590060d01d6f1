#include "scope-documents.h"

#include <string>

namespace tolvane::test {

namespace {

constexpr int BOUND = 256; // declarations in scope, attributes on an element

// Names of a shape or of its plain twin: "p12:a" or "p12-a", "xmlns:p12" or "ymlns-p12".
struct Names {
    bool plain;
    std::string qualified(const std::string &prefix, const std::string &local) const
    {
        return prefix + (plain ? "-" : ":") + local;
    }
    std::string declaration(int n, const std::string &uri) const
    {
        return " " + std::string(plain ? "ymlns-" : "xmlns:") + "p" + std::to_string(n) + "=\"" + uri + "\"";
    }
};

// The prefix of number n among the `declared` ones in scope (p0 to p<declared - 1>).
std::string prefix(int n, int declared = BOUND)
{
    return "p" + std::to_string(n % declared);
}

// A record of 16 attributes of distinct prefixes among the `declared` ones, starting at prefix
// `first`; with `redeclare`, the record first declares its own element's and first attribute's
// prefixes anew.
std::string record(const Names &names, int first, bool redeclare, int declared = BOUND)
{
    std::string text = "<" + names.qualified(prefix(first, declared), "r");
    if (redeclare) {
        text += names.declaration(first % declared, "urn:example:r" + std::to_string(first % 2));
        text += names.declaration((first + 1) % declared, "urn:example:n" + std::to_string((first + 1) % declared));
    }
    for (int j = 0; j < 16; ++j)
        text += " " + names.qualified(prefix(first + j, declared), "a") + "=\"" + std::to_string(j) + "\"";
    return text + ">Kalem " + std::to_string(first) + "</" + names.qualified(prefix(first, declared), "r") + ">\n";
}

// Records until the size is reached, between the head and the tail.
QByteArray fill(qint64 size, const std::string &head, const std::string &tail,
                const std::function<std::string(int)> &next)
{
    QByteArray document;
    document.reserve(int(size + 4096));
    document += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    document += QByteArray::fromStdString(head);
    for (int i = 0;; ++i) {
        const std::string part = next(i);
        if (document.size() + qint64(part.size() + tail.size()) > size)
            break;
        document.append(part.data(), int(part.size()));
    }
    return document + QByteArray::fromStdString(tail);
}

// 256 prefixes declared on the root, records of 16 prefixed attributes below it.
QByteArray declarationsOnRoot(qint64 size, bool plain)
{
    const Names names{plain};
    std::string head = "<Belge";
    for (int n = 0; n < BOUND; ++n)
        head += names.declaration(n, "urn:example:n" + std::to_string(n));
    return fill(size, head + ">\n", "</Belge>\n", [&](int i) { return record(names, i * 7, false); });
}

// A chain of 256 elements declaring a prefix each, the records at its bottom.
QByteArray declarationPerLevel(qint64 size, bool plain)
{
    const Names names{plain};
    std::string head, tail;
    for (int n = 0; n < BOUND; ++n) {
        head += "<" + names.qualified(prefix(n), "l") + names.declaration(n, "urn:example:n" + std::to_string(n)) + ">";
        tail = "</" + names.qualified(prefix(n), "l") + ">" + tail;
    }
    return fill(size, head + "\n", tail + "\n", [&](int i) { return record(names, i * 7, false); });
}

// 254 prefixes on the root, each record redeclaring two of them: 256 declarations in scope.
// The records use only the 254 prefixes the root declares.
QByteArray redeclaredAtDepth(qint64 size, bool plain)
{
    const Names names{plain};
    const int declared = BOUND - 2;
    std::string head = "<Belge";
    for (int n = 0; n < declared; ++n)
        head += names.declaration(n, "urn:example:n" + std::to_string(n));
    return fill(size, head + ">\n", "</Belge>\n",
                [&](int i) { return record(names, i * 7 % declared, true, declared); });
}

// A chain of elements each with an xml:* attribute of its own name, signed at its bottom.
QByteArray xmlAttributesInherited(qint64 size, bool plain)
{
    const std::string name = plain ? "yml_a" : "xml:a";
    QByteArray document = fill(size, "", "", [&](int i) { return "<e " + name + std::to_string(i) + "=\"1\">"; });
    // Room for the bottom and the end tags: drop levels until they fit.
    const QByteArray bottom = "<e Id=\"bottom\">x</e>";
    qint64 keep = document.count("<e ");
    while (document.size() + bottom.size() + keep * 4 > size) {
        document.truncate(document.lastIndexOf("<e "));
        --keep;
    }
    document += bottom;
    for (qint64 i = 0; i < keep; ++i)
        document += "</e>";
    return document + "\n";
}

} // namespace

const std::vector<ScopeShape> &scopeShapes()
{
    static const std::vector<ScopeShape> table = {
        {"declarations_on_root", declarationsOnRoot, ""},
        {"declaration_per_level", declarationPerLevel, ""},
        {"redeclared_at_depth", redeclaredAtDepth, ""},
        {"xml_attributes_inherited", xmlAttributesInherited, "//e[@Id='bottom']"},
    };
    return table;
}

} // namespace tolvane::test
