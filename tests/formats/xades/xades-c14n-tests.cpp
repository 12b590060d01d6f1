// The canonical text of an element, checked against libxml2's canonicaliser (through
// python3) over the document as the flows write it, on hand-made documents and on wide and
// deep namespace scopes; the namespace table, the digest, the enveloped-signature gap and
// deep nesting.

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "test-support.h"
#include "velk-xades-c14n.h"

namespace xades = velk::kxsigner::xades;
using namespace tolvane::test;

namespace {

struct C14NCase {
    std::string name;
    std::string xml;
    std::string element;  // positional XPath of an element to canonicalise; empty: the whole document
    xades::Printer printer = xades::Printer::Indented;
};

std::string canonical(const pugi::xml_document &document, pugi::xml_node node,
                      pugi::xml_node excluded = pugi::xml_node(), xades::Printer printer = xades::Printer::Indented)
{
    xades::C14NRules rules;
    rules.excluded = excluded;
    rules.printer = printer;
    return xades::canonicalText(&document, &node, &rules).toStdString();
}

void PrintTo(const C14NCase &c, std::ostream *out)
{
    *out << c.name;
}

class Canonical : public ::testing::TestWithParam<C14NCase> {};

// The counter-signing and enveloping flows print with the indenting printer: what is
// returned is the input parsed and written as pugixml does (no indentation, a node a line).
// The enveloped flow returns the text as sent, every text node kept. The canonical form of
// that text is the reference.
TEST_P(Canonical, EqualsLibxml2OverTheWrittenDocument)
{
    const C14NCase &c = GetParam();
    const bool raw = c.printer == xades::Printer::Raw;
    const unsigned int options = pugi::parse_full | (raw ? pugi::parse_ws_pcdata : 0u);
    std::string text = c.xml;
    if (!raw) {
        pugi::xml_document parsed;
        ASSERT_TRUE(parsed.load_string(c.xml.c_str(), options));
        std::ostringstream written;
        parsed.save(written, "", pugi::format_indent, pugi::encoding_utf8);
        // The flow writes a text's CR (only a reference can put one there) as a reference.
        text.clear();
        for (const char c : written.str())
            text += c == '\r' ? std::string("&#13;") : std::string(1, c);
    }
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(text.c_str(), options));

    TempDir dir;
    writeFile(dir.file("in.xml"), QByteArray::fromStdString(text));
    const pugi::xml_node start = !c.element.empty() ? document.select_node(c.element.c_str()).node()
                                                    : document.first_child();
    std::string command = "/usr/bin/python3 " + shellQuote(sourcePath("tests/formats/xades/c14n-reference.py")) + " " +
                          shellQuote(dir.file("in.xml"));
    if (!c.element.empty())
        command += " " + shellQuote(c.element);
    ASSERT_TRUE(start);
    ASSERT_EQ(runCommand(command + " >" + shellQuote(dir.file("out")) + " 2>" + shellQuote(dir.file("err"))), 0)
        << readFile(dir.file("err")).toStdString();
    EXPECT_EQ(canonical(document, start, pugi::xml_node(), c.printer), readFile(dir.file("out")).toStdString())
        << text;
}

const C14NCase CASES[] = {
    {"CommentInsideTheElement", "<doc><!-- note --><a>1</a></doc>", ""},
    {"CommentBetweenTexts", "<doc><a>x<!--c-->y</a><b>t<!--c--></b><c><!--c--></c></doc>", ""},
    {"CdataSection", "<doc><a><![CDATA[x < y & z]]></a><b>t<![CDATA[]]>>]]><c/></b></doc>", ""},
    {"ProcessingInstructions", "<doc><?p v ?><a>x<?q?>y</a><?r  data?></doc>", ""},
    {"AttributeEscapes", R"(<a v="1 &gt; 0" w="a&#9;b" x="&lt;&amp;&quot;'" y="l&#10;f&#13;c"/>)", ""},
    {"TextEscapes", "<r>a &amp; &lt;b&gt; \"q\" 'p' t&#9;ab c&#13;r&#13;&#10;n</r>", ""},
    {"MixedContent", "<p>Some <b>bold</b> and <i>it<u>al</u></i> text<br/>end</p>", ""},
    {"EmptyElements", "<r><a/><b></b><c x=\"1\"/></r>", ""},
    {"AttributeOrderByNamespace",
     R"(<r xmlns:z="urn:a" xmlns:a="urn:z" b="1" a:x="2" z:y="3" z:b="4" A="5" xml:lang="tr"/>)", ""},
    {"NonAsciiAndCharacterReferences", "<r a=\"\xC3\xA7&#x20AC;\">\xC4\x9F\xC3\xBC &#x20AC;&#169;&#x1D400;</r>", ""},
    {"WholeDocumentWithInstructionsAndDoctype",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE root>\n<?style a?><!--c--><?p?>\n<root/><!--after--><?q x?>", ""},
    // The root element alone: the processing instructions around it are not in its subtree.
    {"RootElementWithInstructionsAroundIt", "<?a?>\n<root/>\n<?b?>", "/*"},
    {"DefaultNamespaceOnAncestor", R"(<inv xmlns="urn:inv" xmlns:c="urn:c"><c:line><c:n>1</c:n></c:line></inv>)",
     "/*/*[1]"},
    {"PrefixedNamespacesOnAncestors",
     R"(<root xmlns:a="urn:a" xmlns:b="urn:b"><mid xmlns:m="urn:m" xmlns:a="urn:a2"><m:el a:x="1"/></mid></root>)",
     "/*/*[1]/*[1]"},
    {"RedeclarationsBelowTheElement",
     R"(<root xmlns:a="urn:1"><a:x><a:y xmlns:b="urn:b" xmlns:a="urn:2"><a:z xmlns:a="urn:2"/></a:y></a:x></root>)",
     "/*/*[1]"},
    {"EmptyDefaultBelowDefault", R"(<root xmlns="urn:d"><e><f xmlns=""><g xmlns=""/></f></e></root>)", "/*/*[1]"},
    {"EmptyDefaultWithoutDefault", R"(<root><e><f xmlns=""/></e></root>)", "/*/*[1]"},
    {"CommentsAndCdataInAnElement", "<r xmlns=\"urn:r\"><s><!--c--><t><![CDATA[<&>]]></t><?p?></s></r>", "/*/*[1]"},
    // Text kept: no line feed but the text's own inside the element, Canonical XML's own
    // around processing instructions outside it.
    {"KeptMixedContentAndBlanks",
     "<p>Bu <b>kalın</b><i>yazı</i> metin<br/>\n  <!--c--><n> </n><?q?><s><b>Bu</b> <i>kalın</i></s>\t</p>", "",
     xades::Printer::Raw},
    {"KeptWholeDocumentWithInstructions",
     "<?xml version=\"1.0\"?>\n<?xml-stylesheet href=\"s.xsl\"?>\n<!--c-->\n<?p?>\n<r xml:space=\"preserve\">\n"
     "  <a>x</a>\n  <?i?><!--c--><![CDATA[ ]]>\n</r>\n<!--after-->\n<?q x?>",
     "", xades::Printer::Raw},
    // Line ends inside processing instructions, kept by the parse, read as line feeds.
    {"KeptInstructionsWithLineEnds", "<?a x\r\n y?>\r\n<r><?p a\rb\r\n?>t\r\n</r>\r\n<?z \r?>", "",
     xades::Printer::Raw},
    {"KeptElementWithNamespaces", "<r xmlns=\"urn:r\" xmlns:a=\"urn:a\">\n <s> <a:t>a</a:t> b <u/></s>\n</r>", "/*/*[1]",
     xades::Printer::Raw},
};

INSTANTIATE_TEST_SUITE_P(Documents, Canonical, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return info.param.name; });

// ---- Wide and deep scopes ----

// "/*/*[1]/…/*[1]": the first element `depth` levels down (1: the document element).
std::string elementAtDepth(int depth)
{
    std::string path = "/*";
    for (int i = 1; i < depth; ++i)
        path += "/*[1]";
    return path;
}

// 300 prefixes declared on the root in no order; below it elements and attributes of several,
// redeclarations to the same URI (not written) and to another one (written).
std::string manyDeclarationsOnOneElement()
{
    std::string xml = "<r xmlns=\"urn:d\"";
    for (int i = 0; i < 300; ++i) {
        const int n = i * 37 % 300;
        const std::string uri = n % 7 == 0 ? "same" : std::to_string(n);
        xml += " xmlns:p" + std::to_string(n) + "=\"urn:" + uri + "\"";
    }
    xml += " a=\"1\" p12:a=\"2\" p3:a=\"3\">";
    xml += "<p5:c p7:x=\"1\" p3:x=\"2\" b=\"3\" xmlns:p9=\"urn:9\" xmlns:p8=\"urn:other\" xmlns=\"urn:d\">"
           "<p8:d p8:y=\"1\" p2:y=\"2\" p14:y=\"3\" p22:y=\"4\"/><e xmlns=\"\"/></p5:c><f p299:z=\"1\"/></r>";
    return xml;
}

// A chain of 150 elements, each declaring a prefix of its own and using one of an ancestor's.
std::string oneDeclarationOnEachLevel()
{
    std::string xml;
    for (int i = 0; i < 150; ++i) {
        const std::string p = "p" + std::to_string(i);
        xml += "<" + p + ":e xmlns:" + p + "=\"urn:" + std::to_string(i) + "\" p" + std::to_string(i / 2) + ":a=\"" +
               std::to_string(i) + "\" b=\"" + std::to_string(i) + "\">";
    }
    xml += "x";
    for (int i = 149; i >= 0; --i)
        xml += "</p" + std::to_string(i) + ":e>";
    return xml;
}

// A chain of 100 elements redeclaring the same prefixes and the default namespace, each
// followed by a sibling declared and used as in its parent's scope: what a deeper element
// bound is gone again by then (the sibling writes no declaration, its attributes sort as
// the parent's scope says).
std::string prefixesRedeclaredAtDepth()
{
    const char *aUris[] = {"urn:a", "urn:c", "urn:ba"};
    const char *defaults[] = {"urn:x", "", "urn:y", "urn:x"};
    std::string xml = "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\">";
    for (int i = 0; i < 100; ++i) {
        xml += std::string("<e xmlns:a=\"") + aUris[i % 3] + "\"" + (i % 5 ? "" : " xmlns:b=\"urn:bb\"") + " xmlns=\"" +
               defaults[i % 4] + "\" a:k=\"" + std::to_string(i) + "\" b:k=\"" + std::to_string(i) + "\">";
    }
    for (int i = 99; i >= 0; --i) {
        xml += std::string("</e><s xmlns:a=\"") + aUris[i % 3] + "\" xmlns=\"" + defaults[i % 4] +
               "\" b:k=\"1\" a:k=\"2\"/>";
    }
    return xml + "</r>";
}

// A chain of 120 elements, each with an xml:* attribute of its own name and some of names
// shared along it (the nearest holds), beside attributes whose namespaces sort before and
// after the XML namespace.
std::string xmlAttributesOnEachLevel()
{
    std::string xml = "<r xmlns:h=\"http://a\" xmlns:z=\"urn:z\" xml:lang=\"tr\" xml:space=\"preserve\">";
    for (int i = 0; i < 120; ++i) {
        const std::string level = std::to_string(i);
        xml += "<e xml:n" + level + "=\"" + level + "\" xml:m" + std::to_string(i % 40) + "=\"" + level + "\"" +
               (i % 9 ? "" : " xml:lang=\"l" + level + "\"") + " h:k=\"1\" z:k=\"2\" k=\"3\">";
    }
    for (int i = 0; i < 120; ++i)
        xml += "</e>";
    return xml + "</r>";
}

std::vector<C14NCase> scopeCases()
{
    return {
        {"ManyDeclarationsOnOneElementWhole", manyDeclarationsOnOneElement(), ""},
        {"ManyDeclarationsOnOneElementChild", manyDeclarationsOnOneElement(), elementAtDepth(2)},
        {"ManyDeclarationsOnOneElementGrandchild", manyDeclarationsOnOneElement(), elementAtDepth(3)},
        {"OneDeclarationOnEachLevelWhole", oneDeclarationOnEachLevel(), ""},
        {"OneDeclarationOnEachLevelMiddle", oneDeclarationOnEachLevel(), elementAtDepth(75)},
        {"PrefixesRedeclaredAtDepthWhole", prefixesRedeclaredAtDepth(), ""},
        {"PrefixesRedeclaredAtDepthMiddle", prefixesRedeclaredAtDepth(), elementAtDepth(51)},
        {"XmlAttributesInheritedIntoTheApex", xmlAttributesOnEachLevel(), elementAtDepth(101)},
        {"XmlAttributesInheritedIntoTheBottom", xmlAttributesOnEachLevel(), elementAtDepth(121)},
        {"XmlAttributesInheritedTextKept", xmlAttributesOnEachLevel(), elementAtDepth(60), xades::Printer::Raw},
    };
}

INSTANTIATE_TEST_SUITE_P(Scopes, Canonical, ::testing::ValuesIn(scopeCases()),
                         [](const auto &info) { return info.param.name; });

// The xml:* attributes of ancestors go onto the element, the nearest of each name (the signing
// tests also verify it with xmlsec1 over a document with xml:lang on its root).
TEST(CanonicalApex, InheritsXmlAttributesOfAncestors)
{
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(R"(<r xml:lang="tr" xml:space="preserve"><m xml:lang="en"><e b="1"/></m></r>)",
                                     pugi::parse_full));
    EXPECT_EQ(canonical(document, document.select_node("/r/m/e").node()),
              R"(<e b="1" xml:lang="en" xml:space="preserve"></e>)");
    EXPECT_EQ(canonical(document, document.select_node("/r/m").node()),
              "<m xml:lang=\"en\" xml:space=\"preserve\">\n<e b=\"1\"></e>\n</m>");
}

TEST(CanonicalStart, MovesNodeForwardToTheElement)
{
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string("<?xml version=\"1.0\"?><?p x?><root/>", pugi::parse_full));
    pugi::xml_node node = document.first_child();
    xades::C14NRules rules;
    const QByteArray digest = xades::canonicalizeAndCalculateTreeDigest(&document, &node, &rules);
    EXPECT_EQ(node, document.document_element());

    // The raw 32 bytes of SHA-256 over the text, not hexadecimal or Base64.
    const std::string text = "<?p x?>\n<root></root>";
    unsigned char expected[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), expected);
    EXPECT_EQ(digest, QByteArray(reinterpret_cast<const char *>(expected), SHA256_DIGEST_LENGTH));
}

TEST(CanonicalStart, NoElementGivesNothing)
{
    pugi::xml_document document;
    pugi::xml_node pi = document.append_child(pugi::node_pi);
    pi.set_name("only");
    xades::C14NRules rules;
    pugi::xml_node node = pi;
    EXPECT_TRUE(xades::canonicalizeAndCalculateTreeDigest(&document, &node, &rules).isEmpty());
    node = pi;
    EXPECT_TRUE(xades::canonicalText(&document, &node, &rules).isEmpty());
}

// Text kept: the left-out element leaves nothing, and the text around it stays as it is.
TEST(CanonicalExcluded, LeavesNothingWhenTextIsKept)
{
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string("<r>text<s><t/></s></r>", pugi::parse_full | pugi::parse_ws_pcdata));
    const pugi::xml_node root = document.document_element();
    EXPECT_EQ(canonical(document, root, document.select_node("//s").node(), xades::Printer::Raw), "<r>text</r>");

    ASSERT_TRUE(document.load_string("<r> <a>1</a><s/> \n</r>", pugi::parse_full | pugi::parse_ws_pcdata));
    EXPECT_EQ(canonical(document, document.document_element(), document.select_node("//s").node(),
                        xades::Printer::Raw),
              "<r> <a>1</a> \n</r>");
}

// Nesting far deeper than any call stack would allow: the walk is iterative.
TEST(CanonicalDepth, DeepNestingDoesNotExhaustTheStack)
{
    constexpr int depth = 200000;
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(xml.c_str(), pugi::parse_full));
    const std::string text = canonical(document, document.document_element());
    EXPECT_EQ(text.size(), size_t(depth) * 7 + size_t(depth - 1) * 2);
    EXPECT_EQ(text.substr(0, 8), "<a>\n<a>\n");
    EXPECT_EQ(text.substr(text.size() - 9), "</a>\n</a>");
}

} // namespace
