// Arbitrary input on the XAdES input path: an XPath expression (the first line, as a
// signature target) and a document (the rest), checked and parsed as the enveloped flow does,
// the target selected (its first node in document order found as the flow finds it), and the
// canonical text of every selected element, of the document and of its document element
// written. Canonical text of an element is itself well-formed. The canonical text of the whole
// document as the enveloped flow makes it from the tree equals the one streamed from the bytes,
// unless the stream declines. When the expression selects
// one element, an element is spliced into the text there as the flow splices its signature:
// the text read again gives the input's tree with that element as the target's last child.
// On every document libxml2 accepts, the shape counted on the bytes equals the shape libxml2
// reads.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <easylogging++.h>

#include "velk-xades-c14n.h"
#include "velk-xades-document.h"
#include "velk-xades.h"

#include "formats/xades/velk-xades-c14n-stream.h"
#include "formats/xades/velk-xades-internal.h"

namespace xades = velk::kxsigner::xades;

namespace {

constexpr size_t MAXIMUM_EXPRESSION = 128;
constexpr size_t MAXIMUM_SELECTED = 16;

void check(bool condition)
{
    if (!condition)
        abort();
}

void canonicalize(const pugi::xml_document &document, pugi::xml_node node, const pugi::xml_node &excluded)
{
    xades::C14NRules rules;
    rules.excluded = excluded;
    rules.printer = xades::Printer::Raw;
    const QByteArray text = xades::canonicalText(&document, &node, &rules);
    pugi::xml_node again = node;
    const QByteArray digest = xades::canonicalizeAndCalculateTreeDigest(&document, &again, &rules);
    check(digest.isEmpty() == text.isEmpty() && (digest.isEmpty() || digest.size() == 32));
    if (!text.isEmpty() && node.type() == pugi::node_element) {
        pugi::xml_document reparsed;
        check(bool(reparsed.load_buffer(text.constData(), size_t(text.size()), pugi::parse_full)));
    }
}

// The whole document's canonical text from the tree (a declaration in front, as the flow puts
// one, taken away again) and from the bytes.
void compareStreamed(const QByteArray &xml, pugi::xml_document *working)
{
    const QByteArray streamed =
        xades::detail::streamedCanonicalText(std::string_view(xml.constData(), size_t(xml.size())));
    if (streamed.isEmpty())
        return;
    const bool declared = working->first_child().type() == pugi::node_declaration;
    if (!declared)
        working->prepend_child(pugi::node_declaration).append_attribute("version") = "1.0";
    xades::C14NRules rules;
    rules.printer = xades::Printer::Raw;
    pugi::xml_node node = working->first_child();
    const QByteArray tree = xades::canonicalText(working, &node, &rules);
    if (!declared)
        working->remove_child(working->first_child());
    check(tree == streamed);
}

// The tree as text: every node printed raw.
std::string printed(const pugi::xml_document &document)
{
    QByteArray text;
    xades::detail::TextWriter writer(&text, xades::detail::Charset::Utf8);
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling())
        node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return text.toStdString();
}

// The target's end found in the unparsed text, an element spliced there and the text read again.
void spliceAndReread(const QByteArray &xml, pugi::xml_document *working, const std::string &text,
                     xades::detail::Charset charset, pugi::xml_node target)
{
    const bool declared = working->first_child().type() == pugi::node_declaration;
    if (!declared)
        working->prepend_child(pugi::node_declaration).append_attribute("version") = "1.0";
    const std::string name = target.name();
    const xades::detail::EndTag place = xades::detail::endTagOffset(xml, name, xades::detail::nameOffset(target, text));
    check(place.offset > 0);
    // No namespace declaration: the target's scope may be at its bound already.
    pugi::xml_node inserted = target.append_child("s");
    inserted.append_attribute("v") = "\xC5\x9F\t";
    inserted.append_child("t").append_child(pugi::node_pcdata).set_value("a\rb<&>\xC3\xA7");
    QByteArray signature;
    xades::detail::TextWriter writer(&signature, charset);
    inserted.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    xades::SignedDocument spliced;
    xades::detail::appendSpliced(&spliced, xml, declared, place, name, signature);
    const QByteArray again = xades::joined(spliced);

    std::string againText;
    pugi::xml_document reread;
    xades::detail::Charset againCharset;
    check(xades::detail::parseDocument(&again, xades::detail::ENVELOPED_PARSE, &againText, &reread, &againCharset));
    check(printed(reread) == printed(*working));
}

// What libxml2 reads as well-formed, the bytes' count reads as libxml2 counts it.
void checkShapeCount(const QByteArray &xml)
{
    const std::string_view bytes(xml.constData(), size_t(xml.size()));
    xades::detail::ShapeCount read;
    if (bytes.empty() || !xades::detail::checkWellFormed(bytes.data(), bytes.size(), nullptr, &read))
        return;
    const bool beyond = read.attributes > xades::detail::MAXIMUM_ATTRIBUTES ||
                        read.namespacesInScope > xades::detail::MAXIMUM_NAMESPACES_IN_SCOPE;
    xades::detail::ShapeCount counted;
    const std::string reason = xades::detail::shapeBeyondBounds(bytes, &counted);
    check(reason.empty() != beyond);
    check(counted.attributes == read.attributes && counted.namespacesInScope == read.namespacesInScope);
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

    checkShapeCount(xml);

    std::string text;
    pugi::xml_document working;
    xades::detail::Charset charset;
    if (!xades::detail::parseDocument(&xml, xades::detail::ENVELOPED_PARSE, &text, &working, &charset))
        return 0;

    compareStreamed(xml, &working);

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
                canonicalize(working, node.node(), pugi::xml_node());
        }
        // The enveloped-signature gap where the first selected element stood.
        if (!selected.empty() && selected.first().node().type() == pugi::node_element)
            canonicalize(working, working.document_element(), selected.first().node());
    }
    canonicalize(working, working.first_child(), pugi::xml_node());
    if (selected.size() == 1 && selected.first().node().type() == pugi::node_element)
        spliceAndReread(xml, &working, text, charset, selected.first().node());
    return 0;
}
