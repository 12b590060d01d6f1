// The canonical text of an element: a table of small documents and the exact text each one
// gives, the namespace table, the digest, and deep nesting.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <openssl/sha.h>

#include "velk-xades-c14n.h"

namespace xades = velk::kxsigner::xades;

namespace {

struct C14NCase {
    const char *name;
    const char *xml;
    const char *start;  // XPath of the node to canonicalise; empty: the document's first child
    bool useTable;      // fill the namespace table from the document's first child
    const char *expected;
};

std::string canonical(const pugi::xml_document &document, pugi::xml_node node, bool useTable,
                      pugi::xml_node excluded = pugi::xml_node())
{
    xades::C14NRules rules;
    rules.excluded = excluded;
    if (useTable) {
        const pugi::xml_node first = document.first_child();
        xades::listNamespaces(&rules.namespaces, &first);
    }
    rules.indentWithTab = false;
    return xades::canonicalText(&document, &node, &rules).toStdString();
}

void PrintTo(const C14NCase &c, std::ostream *out)
{
    *out << c.name;
}

class Canonical : public ::testing::TestWithParam<C14NCase> {};

TEST_P(Canonical, GivesExactText)
{
    const C14NCase &c = GetParam();
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(c.xml, pugi::parse_full));
    const pugi::xml_node start = *c.start ? document.select_node(c.start).node() : document.first_child();
    ASSERT_TRUE(start);
    EXPECT_EQ(canonical(document, start, c.useTable), c.expected);
}

const C14NCase CASES[] = {
    {"AttributesSortedByQualifiedName", R"(<r b="2" a="1" xades:Id="x"/>)", "", false,
     R"(<r a="1" b="2" xades:Id="x"></r>)"},
    // UTF-16 code-unit order: upper case before '_' before lower case; a supplementary
    // character (a surrogate pair) before U+FF21, unlike byte order.
    {"AttributeOrderIsUtf16", "<r a=\"1\" _=\"3\" B=\"2\" \xEF\xBC\xA1=\"4\" \xF0\x9D\x90\x80=\"5\"/>", "", false,
     "<r B=\"2\" _=\"3\" a=\"1\" \xF0\x9D\x90\x80=\"5\" \xEF\xBC\xA1=\"4\"></r>"},
    {"DuplicateAttributeKeepsLastValue", R"(<r a="1" a="2"/>)", "", false, R"(<r a="2"></r>)"},
    {"XmlnsLookalikeDropped", R"(<r xmlnsfoo="1" a="2"/>)", "", false, R"(<r a="2"></r>)"},
    // The apex carries the declarations in scope, used or not, the default first and then by
    // prefix; its own replace the document element's.
    {"ApexDeclarations",
     R"(<root xmlns="urn:d" xmlns:b="urn:b" xmlns:a="urn:a"><x:el z="1" xmlns:x="urn:x" xmlns:a="urn:a2"/></root>)",
     "/root/x:el", false, R"(<x:el xmlns="urn:d" xmlns:a="urn:a2" xmlns:b="urn:b" xmlns:x="urn:x" z="1"></x:el>)"},
    // Declarations of every ancestor are in scope, a nearer one replacing a farther one.
    {"AncestorDeclarationsInScope",
     R"(<root xmlns:a="urn:a"><mid xmlns:m="urn:m" xmlns:a="urn:a2"><m:el/></mid></root>)", "/root/mid/m:el", false,
     R"(<m:el xmlns:a="urn:a2" xmlns:m="urn:m"></m:el>)"},
    // A prefix not declared by a written ancestor is declared from the table, on each sibling.
    {"UndeclaredPrefixFromTable",
     R"(<root><s:a xmlns:s="urn:s"><p:b><p:c/></p:b><p:d/></s:a><x xmlns:p="urn:p"/></root>)", "/root/s:a", true,
     "<s:a xmlns:s=\"urn:s\">\n<p:b xmlns:p=\"urn:p\">\n<p:c></p:c>\n</p:b>\n<p:d xmlns:p=\"urn:p\"></p:d>\n</s:a>"},
    {"UndeclaredPrefixWithoutTable", R"(<root><a><p:b/></a></root>)", "/root/a", false,
     "<a>\n<p:b xmlns:p=\"\"></p:b>\n</a>"},
    {"RedeclarationNotWritten",
     R"(<root xmlns:a="urn:1"><a:x><a:y xmlns:b="urn:b" xmlns:a="urn:2"/></a:x></root>)", "/root/a:x", false,
     "<a:x xmlns:a=\"urn:1\">\n<a:y xmlns:b=\"urn:b\"></a:y>\n</a:x>"},
    {"EmptyDefaultBelowDefaultNotWritten", R"(<root xmlns="urn:d"><e><f xmlns=""/></e></root>)", "/root/e", false,
     "<e xmlns=\"urn:d\">\n<f></f>\n</e>"},
    {"TextEscaping", "<r>a &amp; &lt;b&gt; \"q\" 'p' &#1;&#31;&#9;t</r>", "", false,
     "<r>a &amp; &lt;b&gt; \"q\" 'p' &#01;&#31;\tt</r>"},
    {"AttributeEscaping", R"(<r a="&lt;&gt;&amp;&quot;'&#9;&#10;&#13;&#2;"/>)", "", false,
     "<r a=\"&lt;&gt;&amp;&quot;'\t&#10;&#13;&#02;\"></r>"},
    {"CommentsCdataAndInstructionsDropped", "<r>a<!--c-->b<![CDATA[<x>]]>c<?p v?><e/></r>", "", false,
     "<r>abc<e></e>\n</r>"},
    {"LineFeedsBetweenElements", "<a><b>t</b><c/></a>", "", false, "<a>\n<b>t</b>\n<c></c>\n</a>"},
    {"NoLineFeedAroundText", "<a>x<b/>y</a>", "", false, "<a>x<b></b>y</a>"},
    {"InputWhitespaceReplaced", "<a>\n    <b/>\n\t<c> </c>\n</a>", "", false, "<a>\n<b></b>\n<c></c>\n</a>"},
    {"LeadingInstructionsKept", "<?xml version=\"1.0\"?>\n<!DOCTYPE root>\n<?style a?><!--c--><?p?>\n<root/>", "",
     false, "<?style a?>\n<?p?>\n<root></root>"},
    {"CarriageReturnBecomesLineFeed", "<r>a&#13;b&#13;&#10;c</r>", "", false, "<r>a\nb\n\nc</r>"},
    {"NonAsciiTextUnchanged", "<r a=\"\xC3\xA7\">\xC4\x9F\xC3\xBC</r>", "", false,
     "<r a=\"\xC3\xA7\">\xC4\x9F\xC3\xBC</r>"},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, Canonical, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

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

// The enveloped-signature transform: the left-out element's parent ends with two line feeds,
// wherever the element stood.
TEST(CanonicalExcluded, LeavesTwoLineFeedsAtTheEndOfItsParent)
{
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string("<r><a><s><t/></s><b/></a>x</r>", pugi::parse_full));
    const pugi::xml_node signature = document.select_node("//s").node();
    EXPECT_EQ(canonical(document, document.document_element(), false, signature),
              "<r>\n<a>\n<b></b>\n\n</a>x</r>");

    ASSERT_TRUE(document.load_string("<r>text<s/></r>", pugi::parse_full));
    EXPECT_EQ(canonical(document, document.document_element(), false, document.select_node("//s").node()),
              "<r>text\n\n</r>");
}

TEST(NamespaceTable, CollectsPrefixedDeclarationsOfTheSubtree)
{
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(R"(<?xml version="1.0"?><r xmlns="urn:d" xmlns:a="urn:1"><b xmlns:c="urn:c">)"
                                     R"(<d xmlns:a="urn:2" xmlns:e:f="urn:e"/></b></r>)",
                                     pugi::parse_full));
    QMap<std::string, std::string> table;
    const pugi::xml_node declaration = document.first_child();
    xades::listNamespaces(&table, &declaration);
    EXPECT_TRUE(table.isEmpty());

    const pugi::xml_node root = document.document_element();
    xades::listNamespaces(&table, &root);
    const QMap<std::string, std::string> expected = {{"a", "urn:2"}, {"c", "urn:c"}, {"e", "urn:e"}};
    EXPECT_EQ(table, expected);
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
    const std::string text = canonical(document, document.document_element(), false);
    EXPECT_EQ(text.size(), size_t(depth) * 7 + size_t(depth - 1) * 2);
    EXPECT_EQ(text.substr(0, 8), "<a>\n<a>\n");
    EXPECT_EQ(text.substr(text.size() - 9), "</a>\n</a>");
}

} // namespace
