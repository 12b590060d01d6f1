#pragma once

// Documents of the shapes on which node paths cost most, of about a given size: the XPath
// benchmark's and the XPath fuzz target's. Header only, for the fuzz targets (built without the
// test support library).

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include <pugixml.hpp>

namespace tolvane::test {

enum class DocumentShape {
    Records,     // a page's records between an extension block and the signatures' place
    Elements,    // empty siblings: a node for every four bytes
    Mixed,       // text between empty siblings: two nodes for every five bytes
    Attributes,  // elements of 250 attributes each (an element may hold 256)
    Text,        // long periodic text: "abab..." under few elements
    Deep,        // one chain of nested elements
    OrganPipe,   // ds:Object nested ascending, then descending: their parents come in no order
};

struct DocumentShapeName {
    DocumentShape shape;
    const char *name;
};

inline constexpr DocumentShapeName DOCUMENT_SHAPES[] = {
    {DocumentShape::Records, "records"}, {DocumentShape::Elements, "elements"},
    {DocumentShape::Mixed, "mixed"},     {DocumentShape::Attributes, "attributes"},
    {DocumentShape::Text, "text"},       {DocumentShape::Deep, "deep"},
    {DocumentShape::OrganPipe, "organ_pipe"},
};

inline constexpr const char *DS_NAMESPACE = "http://www.w3.org/2000/09/xmldsig#";

namespace documents_detail {

inline std::string repeated(const std::string &part, std::size_t times)
{
    std::string text;
    text.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        text += part;
    return text;
}

inline std::string records(std::size_t size)
{
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<Belge xmlns:ext=\"urn:example:extensions\">\n"
                           "<ext:UBLExtensions><ext:UBLExtension><ext:ExtensionContent/></ext:UBLExtension>"
                           "</ext:UBLExtensions>\n";
    document.reserve(size + 4096);
    const std::string tail = "<\xC4\xB0mzalar/>\n</Belge>\n";
    char record[512];
    for (int i = 1;; ++i) {
        const int length = std::snprintf(record, sizeof record,
                                         "<r no=\"%d\"><a Id=\"a%d\">Kalem %d, a\xC3\xA7\xC4\xB1klama</a>"
                                         "<a Id=\"b%d\" unit=\"adet\">%d.%02d</a><b><c>not %d</c></b>"
                                         "<d>Tutar %d TRY</d></r>\n",
                                         i, i, i, i, i * 7, i % 100, i, i * 3);
        if (document.size() + std::size_t(length) + tail.size() > size)
            break;
        document.append(record, std::size_t(length));
    }
    return document + tail;
}

inline std::string attributes(std::size_t size)
{
    std::string element = "<a Id=\"i\" no=\"1\"";
    for (int i = 2; i < 250; ++i)
        element += " x" + std::to_string(i) + "=\"v\"";
    element += "/>";
    return "<r>" + repeated(element, size / element.size() + 1) + "</r>";
}

inline std::string organPipe(std::size_t size)
{
    const std::size_t k = size / 38 + 1;
    return std::string("<r xmlns:ds=\"") + DS_NAMESPACE + "\">" + repeated("<a><ds:Object/>", k) +
           repeated("</a>", k) + "<t/>" + repeated("<b>", k) + repeated("<ds:Object/></b>", k) + "</r>";
}

} // namespace documents_detail

// The document of the shape, of about `size` bytes (at least one unit of the shape).
inline std::string shapedDocument(DocumentShape shape, std::size_t size)
{
    using documents_detail::repeated;
    switch (shape) {
    case DocumentShape::Records:
        return documents_detail::records(size);
    case DocumentShape::Elements:
        return "<r>" + repeated("<a/>", size / 4 + 1) + "</r>";
    case DocumentShape::Mixed:
        return "<r>" + repeated("x<a/>", size / 5 + 1) + "</r>";
    case DocumentShape::Attributes:
        return documents_detail::attributes(size);
    case DocumentShape::Text: {
        const std::string element = "<a>" + repeated("ab", 8192) + "</a>";
        return "<r>" + repeated(element, size / element.size() + 1) + "</r>";
    }
    case DocumentShape::Deep: {
        const std::size_t depth = size / 7 + 1;
        return repeated("<a>t", depth) + repeated("</a>", depth);
    }
    case DocumentShape::OrganPipe:
        return documents_detail::organPipe(size);
    }
    return std::string();
}

// Each element has `fan` children down to the size.
inline std::string bushyDocument(unsigned fan, std::size_t size)
{
    static const char *const names[] = {"a", "b", "r", "t"};
    std::string xml = "<Belge xmlns:ext=\"urn:x\">";
    int made = 0;
    std::function<void(int)> grow = [&](int depth) {
        const char *name = names[(made + depth) % 4];
        xml += std::string("<") + name + " Id=\"i" + std::to_string(made) + "\" no=\"" + std::to_string(made % 7) +
               "\">";
        ++made;
        for (unsigned child = 0; child < fan && xml.size() < size && depth < 64; ++child)
            grow(depth + 1);
        xml += std::string("x</") + name + ">";
    };
    while (xml.size() < size)
        grow(0);
    return xml + "<\xC4\xB0mzalar/></Belge>";
}

// What the first three bytes of an input of the XPath budget fuzz target choose: the kind of
// document (0 deep, 1 element-dense, 2 text-heavy, 3 bushy; then the records, mixed,
// attribute-dense and organ-pipe documents), a bushy one's fan, and the size.
struct BudgetInput {
    unsigned kind;
    unsigned fan;
    std::size_t bytes;
};

inline BudgetInput budgetInput(unsigned header, unsigned high, unsigned low)
{
    constexpr unsigned maximumBytes = 16 * 1024;
    return {header & 7, 2 + (header >> 3) % 6, 64 + (high << 8 | low) % maximumBytes};
}

// The chosen document at the size.
inline std::string budgetDocument(const BudgetInput &input, std::size_t size)
{
    static const DocumentShape shapes[] = {DocumentShape::Deep,    DocumentShape::Elements, DocumentShape::Text,
                                           DocumentShape::Records, DocumentShape::Records,  DocumentShape::Mixed,
                                           DocumentShape::Attributes, DocumentShape::OrganPipe};
    if (input.kind == 3)
        return bushyDocument(input.fan, size);
    return shapedDocument(shapes[input.kind], size);
}

// A signature as the enveloped flow appends it to its target (the document element's "t", or the
// document element) before it selects the node to sign: nodes that lie outside the parsed text.
inline pugi::xml_node appendSignature(pugi::xml_document &document)
{
    pugi::xml_node target = document.document_element().child("t");
    if (!target)
        target = document.document_element();
    pugi::xml_node signature = target.append_child("ds:Signature");
    signature.append_attribute("xmlns:ds") = DS_NAMESPACE;
    for (const char *name : {"ds:SignedInfo", "ds:SignatureValue", "ds:KeyInfo", "ds:Object"})
        signature.append_child(name);
    return signature;
}

} // namespace tolvane::test
