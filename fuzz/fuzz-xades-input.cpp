// Arbitrary input on the XAdES input path: an XPath expression (the first line, as a
// signature target) and a document (the rest), checked, parsed and rewritten as the enveloped
// flow does, the target selected (its first node in document order found as the flow finds it),
// and the canonical text of every selected element, of the document and of its document
// element written. Canonical text of an element is itself well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <QByteArray>
#include <easylogging++.h>

#include "velk-xades-c14n.h"
#include "velk-xades.h"
#include "velk-xades-internal.h"

namespace xades = velk::kxsigner::xades;

namespace {

constexpr size_t MAXIMUM_EXPRESSION = 128;
constexpr size_t MAXIMUM_SELECTED = 16;

void check(bool condition)
{
    if (!condition)
        abort();
}

void canonicalize(const pugi::xml_document &document, pugi::xml_node node, const pugi::xml_node &excluded,
                  bool keepText)
{
    xades::C14NRules rules;
    rules.excluded = excluded;
    rules.keepText = keepText;
    const QByteArray text = xades::canonicalText(&document, &node, &rules);
    pugi::xml_node again = node;
    const QByteArray digest = xades::canonicalizeAndCalculateTreeDigest(&document, &again, &rules);
    check(digest.isEmpty() == text.isEmpty() && (digest.isEmpty() || digest.size() == 32));
    if (!text.isEmpty() && node.type() == pugi::node_element) {
        pugi::xml_document reparsed;
        check(bool(reparsed.load_buffer(text.constData(), size_t(text.size()), pugi::parse_full)));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    xades::initializeXmlParser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t newline = input.find('\n');
    if (newline == std::string::npos || newline > MAXIMUM_EXPRESSION)
        return 0;
    const std::string expression = input.substr(0, newline);
    const QByteArray xml = QByteArray::fromStdString(input.substr(newline + 1));

    std::string text;
    pugi::xml_document working;
    bool keepText = false;
    if (!xades::detail::normalizeDocument(&xml, &text, &working, &keepText))
        return 0;

    xades::C14NRules table;
    const pugi::xml_node first = working.first_child();
    xades::listNamespaces(&table.namespaces, &first);

    pugi::xpath_node_set selected;
    if (xades::detail::selectNodes(working, expression, &selected) == 0) {
        // One pass finds the node the library's own comparison puts first: by where the parse
        // left the text, and by a walk of the document.
        check(xades::detail::firstInDocumentOrder(selected, text, pugi::xml_node()) == selected.first());
        check(xades::detail::firstInDocumentOrder(selected, std::string_view(), pugi::xml_node()) == selected.first());
        size_t count = 0;
        for (const pugi::xpath_node &node : selected) {
            if (++count > MAXIMUM_SELECTED)
                break;
            if (node.node())
                canonicalize(working, node.node(), pugi::xml_node(), keepText);
        }
        // The enveloped-signature gap where the first selected element stood.
        if (!selected.empty() && selected.first().node().type() == pugi::node_element)
            canonicalize(working, working.document_element(), selected.first().node(), keepText);
    }
    canonicalize(working, working.first_child(), pugi::xml_node(), keepText);
    return 0;
}
