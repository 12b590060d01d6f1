// Which node an enveloped signature's data reference covers: the first node the page's
// expression selects in document order, which must be an element. The order is found in one
// pass over the selection, by where the parse left each node's text and by the new
// signature's place in its target; the expected first nodes are written by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "log-capture.h"
#include "node-selection-shapes.h"
#include "thrown-code.h"
#include "velk-xades-facade.h"
#include "xpath-documents.h"

#include "formats/xades/velk-xades-internal.h"

using namespace tolvane::test;
namespace detail = velk::kxsigner::xades::detail;

namespace {

// ---- the flow, before the token -------------------------------------------------------------

// No module behind the path: a request that passes the selection ends in 516.
long long codeOf(const QByteArray &xml, const std::string &target, const std::string &nodeToSign)
{
    QByteArray input = xml;
    velk::kxsigner::xades::SignedDocument out;
    const long long code = thrownCode([&] {
        velk::kxsigner::signXadesBESEnveloped("softhsm", "/nonexistent/libtolvane-no-such-module.so", "1234", "1", 0,
                                              target, nodeToSign, "", true, QDateTime(), false, false, {}, &input,
                                              &out);
    });
    EXPECT_TRUE(out.pieces.empty());
    return code;
}

class Shapes : public ::testing::TestWithParam<NodeSelectionShape> {};

TEST_P(Shapes, AreAnsweredTheirCode)
{
    const NodeSelectionShape &shape = GetParam();
    EXPECT_EQ(std::to_string(codeOf(shape.document, shape.signatureNodeXPath, shape.nodeToSignXPath)), shape.code);
}

INSTANTIATE_TEST_SUITE_P(Selections, Shapes, ::testing::ValuesIn(nodeSelectionShapes()),
                         [](const auto &info) { return info.param.name; });

// The one record says why, with the expression as every value from outside is logged.
TEST(FirstNodeNotAnElement, OneRecordSaysWhy)
{
    PcscLogCapture log;
    EXPECT_EQ(codeOf("<r>t<b a=\"x\n\"/></r>", "/r", "/r/node()[not(@a='x\n')]"), 52);
    EXPECT_EQ(log.countContaining("selects is not an element"), 1) << log.dump();
    EXPECT_TRUE(log.has(el::Level::Error,
                        "XaDES : The first node the XPath /r/node()[not(@a='x\\x0A')] selects is not an element"))
        << log.dump();
}

// ---- the first node in document order ---------------------------------------------------------

struct OrderCase {
    const char *name;
    const char *xml;
    const char *target; // where the signature goes; none when empty
    const char *expression;
    const char *first;  // as described below
};

void PrintTo(const OrderCase &c, std::ostream *out)
{
    *out << c.name;
}

std::string described(const pugi::xpath_node &selected)
{
    if (!selected)
        return "nothing";
    if (selected.attribute())
        return std::string("@") + selected.attribute().name();
    const pugi::xml_node node = selected.node();
    switch (node.type()) {
    case pugi::node_document:
        return "document";
    case pugi::node_element:
        return node.name();
    case pugi::node_pcdata:
        return std::string("text:") + node.value();
    case pugi::node_comment:
        return std::string("comment:") + node.value();
    case pugi::node_pi:
        return std::string("pi:") + node.name();
    case pugi::node_declaration:
        return "declaration";
    default:
        return "other";
    }
}

// The signature as the flow appends it before the node to sign is selected.
pugi::xml_node appendSignature(pugi::xml_node target)
{
    pugi::xml_node signature = target.append_child("ds:Signature");
    signature.append_attribute("xmlns:ds") = "http://www.w3.org/2000/09/xmldsig#";
    signature.append_attribute("Id") = "S";
    for (const char *child : {"ds:SignedInfo", "ds:SignatureValue", "ds:KeyInfo", "ds:Object"})
        signature.append_child(child).append_attribute("xmlns:ds") = "http://www.w3.org/2000/09/xmldsig#";
    return signature;
}

class FirstInDocumentOrder : public ::testing::TestWithParam<OrderCase> {};

// Whatever order the set comes in, and whether the nodes are placed by their text or (no
// buffer given) by a walk of the document.
TEST_P(FirstInDocumentOrder, IsFoundInAnyOrderOfTheSet)
{
    const OrderCase &c = GetParam();
    std::string text = c.xml;
    pugi::xml_document document;
    ASSERT_TRUE(document.load_buffer_inplace(&text[0], text.size(), pugi::parse_full));
    pugi::xml_node signature;
    if (*c.target) {
        const pugi::xml_node target = document.select_node(c.target).node();
        ASSERT_TRUE(target);
        signature = appendSignature(target);
    }
    const pugi::xpath_node_set evaluated = document.select_nodes(c.expression);
    std::vector<pugi::xpath_node> nodes(evaluated.begin(), evaluated.end());
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(order);
        std::vector<pugi::xpath_node> arranged = nodes;
        if (order == 1)
            std::reverse(arranged.begin(), arranged.end());
        if (order == 2)
            std::rotate(arranged.begin(), arranged.begin() + arranged.size() / 2, arranged.end());
        const pugi::xpath_node_set set(arranged.data(), arranged.data() + arranged.size(),
                                       pugi::xpath_node_set::type_unsorted);
        EXPECT_EQ(described(detail::firstInDocumentOrder(set, text, signature)), c.first);
        EXPECT_EQ(described(detail::firstInDocumentOrder(set, std::string_view(), signature)), c.first);
    }
}

const OrderCase ORDER_CASES[] = {
    {"Empty", "<r/>", "", "/r/x", "nothing"},
    {"ParentsOfNestedElements", "<r><b1><b2><b3><o/></b3><o/></b2><o/></b1></r>", "", "//o/..", "b1"},
    {"OrganPipeAroundTheSignature",
     "<r><a1><ds:Object/><a2><ds:Object/></a2></a1><t/><b1><b2><ds:Object/></b2><ds:Object/></b1></r>", "/r/t",
     "//ds:Object/..", "a1"},
    {"SignatureBeforeParsedElements", "<r><t/><b1><b2><ds:Object/></b2><ds:Object/></b1></r>", "/r/t",
     "//ds:Object/..", "ds:Signature"},
    {"TargetContentBeforeTheSignature", "<r><t><q><ds:Object/></q></t><z><ds:Object/></z></r>", "/r/t",
     "//ds:Object/..", "q"},
    {"AncestorBeforeTheSignature", "<r><p><t/><ds:Object/></p></r>", "/r/p/t", "//ds:Object/..", "p"},
    {"SignatureInTheLastElement", "<r><x/></r>", "/r", "/r/ds:Signature | /r/x", "x"},
    {"SignatureInsideTheSelectedElement", "<r><x/></r>", "/r", "//ds:Signature | /r", "r"},
    {"SignatureBeforeATrailingComment", "<r><t/></r><!--after-->", "/r/t", "//comment() | //ds:Signature",
     "ds:Signature"},
    {"LeadingCommentBeforeTheSignature", "<!--before--><r><t/></r>", "/r/t", "//comment() | //ds:Signature",
     "comment:before"},
    {"SignatureChildren", "<r><t/></r>", "/r/t", "/r/t/ds:Signature/*", "ds:SignedInfo"},
    {"SignatureAttributeBeforeItsChildren", "<r><t/></r>", "/r/t", "//ds:Signature/* | //ds:Signature/@Id", "@Id"},
    {"AttributeBeforeChildren", "<r><q z=\"1\"><w/></q></r>", "", "/r/q/* | /r/q/@z", "@z"},
    {"AttributesInDocumentOrder", "<r><q a=\"1\" b=\"2\"/><s c=\"3\"/></r>", "", "//@*", "@a"},
    {"TextBeforeElement", "<r>x<b/></r>", "", "/r/node()", "text:x"},
    {"ProcessingInstructionFirst", "<r><?page 2?><b/>y</r>", "/r", "/r/node()", "pi:page"},
    {"DeclarationFirst", "<?xml version=\"1.0\"?><r/>", "/r", "//node()", "declaration"},
    {"TheDocumentFirst", "<r><b/></r>", "/r", "/r/.. | //b", "document"},
};

INSTANTIATE_TEST_SUITE_P(Sets, FirstInDocumentOrder, ::testing::ValuesIn(ORDER_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- parenthesised paths on a deep chain --------------------------------------------------------

// The deep shape of xpath-documents.h: a chain of `a` elements, each holding "t" and the next, as
// the flow parses it, at the budget fuzz target's two sizes (15,034 bytes and 16 times that), and
// with the signature appended to the document element, as the node to sign is selected. A
// parenthesised path's nodes are counted in document order: from the document element its last
// child (the signature) comes first, before the chain it holds. The expected nodes are lxml's on
// the same documents.
struct Placed {
    const char *name; // "" for no node
    int depth;        // from the document element's 1; 0: the chain's last `a`
};

struct Count {
    int perLink; // times the chain's length
    int more;
};

struct ChainCase {
    const char *name;
    const char *expression;
    Placed first, firstSigned;
    Count count, countSigned;
    bool refused = false; // answered 12 before anything is evaluated
};

void PrintTo(const ChainCase &c, std::ostream *out)
{
    *out << c.name;
}

const ChainCase CHAIN_CASES[] = {
    {"LastChildrenFirst", "(//child::*[last()])[1]", {"a", 1}, {"a", 1}, {0, 1}, {0, 1}},
    {"LastChildren", "//*[last()]", {"a", 1}, {"a", 1}, {1, 0}, {1, 1}},
    {"FirstOfAll", "(//*)[1]", {"a", 1}, {"a", 1}, {0, 1}, {0, 1}},
    {"LastOfAll", "(//*)[last()]", {"a", 0}, {"ds:Object", 3}, {0, 1}, {0, 1}},
    {"LastExtension", "(//ext:UBLExtension)[last()]", {"", 0}, {"", 0}, {0, 0}, {0, 0}},
    {"LastChildrenOfAbsentNames", "(//x/*[last()])[1]", {"", 0}, {"", 0}, {0, 0}, {0, 0}},
    {"LastChildrenOfTheChain", "(//a/*[last()])[1]", {"a", 2}, {"a", 3}, {0, 1}, {0, 1}},
    {"LastOfLastChildren", "(//*[last()])[last()]", {"a", 0}, {"ds:Object", 3}, {0, 1}, {0, 1}},
    {"FirstTwoLastNodes", "(//node()[last()])[position() < 3]", {"a", 1}, {"a", 1}, {0, 2}, {0, 2}},
    {"ParentsOfLastChildren", "(//*[last()]/..)[1]", {}, {}, {}, {}, true},
};

class DeepChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(DeepChain, PositionsCountInDocumentOrder)
{
    const ChainCase &c = GetParam();
    for (const std::size_t size : {std::size_t(15034), std::size_t(15034 * 16)}) {
        const std::size_t links = size / 7 + 1;
        for (const bool signed_ : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (signed_ ? " bytes, signed" : " bytes"));
            const QByteArray input = QByteArray::fromStdString(shapedDocument(DocumentShape::Deep, size));
            std::string text;
            pugi::xml_document document;
            velk::kxsigner::xades::detail::Charset charset;
            ASSERT_TRUE(detail::parseDocument(&input, detail::ENVELOPED_PARSE, &text, &document, &charset));
            const pugi::xml_node signature = signed_ ? appendSignature(document.document_element()) : pugi::xml_node();
            pugi::xpath_node_set nodes;
            const int code = detail::selectNodes(document, c.expression, &nodes);
            if (c.refused) {
                EXPECT_EQ(code, 12);
                continue;
            }
            ASSERT_EQ(code, 0);
            const Count count = signed_ ? c.countSigned : c.count;
            EXPECT_EQ(nodes.size(), count.perLink * links + count.more);
            const Placed expected = signed_ ? c.firstSigned : c.first;
            const pugi::xml_node first = detail::firstInDocumentOrder(nodes, text, signature).node();
            int depth = 0;
            for (pugi::xml_node up = first; up.parent(); up = up.parent())
                ++depth;
            EXPECT_EQ(first.name(), std::string(expected.name));
            if (*expected.name) {
                EXPECT_EQ(depth, expected.depth ? expected.depth : int(links));
            }
            // Positions count the set in document order.
            if (nodes.size() > 1) {
                EXPECT_EQ(nodes.first().node(), first);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, DeepChain, ::testing::ValuesIn(CHAIN_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
