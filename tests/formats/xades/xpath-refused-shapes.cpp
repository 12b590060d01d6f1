/*
 * Supplies documents paired with XPath expressions that must be refused, and the request and log
 * text that go with each pair. Small generators build the expressions by repetition or nesting and
 * the documents as bytes; the table in refusedXPathShapes combines them. refusedXPathRequest then
 * turns one row into the JSON a page would send, and xpathRefusalRecord gives the start of the
 * record to look for. Big documents are described by lambdas passed to lazy, so listing the table
 * does not itself spell out their megabytes.
 */
#include "xpath-refused-shapes.h"

#include "velk-log-values.h"
#include "xpath-documents.h"

namespace tolvane::test {

// The separator goes between copies only, so repeatedText("/a/b", 1000, "|") has 1,000 paths and
// 999 bars, 4,999 bytes in all. A count of zero or less gives an empty text. It is also called
// while static tables in other files are being initialised, so it must not rely on static objects
// of this file.
std::string repeatedText(const std::string &part, int times, const std::string &separator)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += (i ? separator : "") + part;
    return text;
}

std::string nestedCountXPath(int levels)
{
    std::string text = "//*";
    for (int i = 0; i < levels; ++i)
        text = "//*[count(" + text + ")>0]";
    return text;
}

namespace {

// The element has to be complete in itself, such as "<a/>", since it is pasted in unchanged.
QByteArray elements(const char *element, int count)
{
    return "<r>" + QByteArray(element).repeated(count) + "</r>";
}

// `depth` nested <a>, each with `width` empty <b/> children: 0.8 MB at 256 and 800.
QByteArray deepAndWide(int depth, int width)
{
    const QByteArray children = QByteArray("<b/>").repeated(width);
    // The first <a> is opened here and depth - 1 more follow, each after its parent's <b/>
    // children; the innermost gets its children separately, and then all are closed. The depth
    // must be at least 1, or the tags no longer balance.
    return "<a>" + (children + "<a>").repeated(depth - 1) + children + QByteArray("</a>").repeated(depth);
}

// Nested elements each with many attributes: namespace-uri() scans every ancestor's.
QByteArray deepWithAttributes(int depth, int attributes)
{
    // Numbering keeps the attribute names distinct within an element, as well-formed XML requires.
    // None of them declares a namespace, so a lookup climbs to the root: at 2,000 levels of 100
    // attributes that adds up to about 200 million attributes looked at.
    QByteArray start = "<e";
    for (int i = 0; i < attributes; ++i)
        start += " a" + QByteArray::number(i) + "=\"v\"";
    start += ">";
    return start.repeated(depth) + QByteArray("</e>").repeated(depth);
}

QByteArray shaped(DocumentShape shape, std::size_t size)
{
    return QByteArray::fromStdString(shapedDocument(shape, size));
}

} // namespace

const std::vector<RefusedXPathShape> &refusedXPathShapes()
{
    // Built once on the first call and kept for the rest of the program, so the returned reference
    // stays valid. In a row the signature node's expression comes before the node to sign's. Where
    // the second is the one under test, the first is a harmless path such as "/r", so that the
    // refusal can only come from the second.
    static const std::vector<RefusedXPathShape> shapes = [] {
        const QByteArray twenty = elements("<a/>", 20);
        const LazyDocument deep = lazy([] { return deepAndWide(256, 800); });
        const LazyDocument organPipe = lazy([] { return shaped(DocumentShape::OrganPipe, 2400 * 1000); });
        const std::string twelveChildTexts = "//node()[" + repeatedText("a/text()='x'", 12, " or ") + "]";
        return std::vector<RefusedXPathShape>{
            // Sorting the parents of nested objects: 20 s at 2.4 MB, in either field.
            {"ParenthesisedParentsOfObjects", organPipe, "/r/t", "(//ds:Object/..)[1]"},
            {"ParenthesisedParentsAsSignatureNode", organPipe, "(//ds:Object/..)[last()]", ""},
            // A 1,000-digit literal read as a number for every node.
            {"RelationalWithLongLiteral", lazy([] { return shaped(DocumentShape::Elements, 1000 * 1000); }),
             "//node()[name()>'" + std::string(1000, '1') + "']", ""},
            {"NumberOf21Characters", lazy([] { return shaped(DocumentShape::Mixed, 1000 * 1000); }),
             "//node()[text()>123456789012345678901]", ""},
            {"TwelveChildTexts", lazy([] { return shaped(DocumentShape::Records, 1000 * 1000); }), twelveChildTexts, ""},
            // Every attribute in a set, their parents, and again: 2.4 times the parse's memory.
            {"AttributesOfParents", lazy([] { return shaped(DocumentShape::Attributes, 1000 * 1000); }), "/*/*/@*/../@*/../@*", ""},
            // The descendants kept as a set before a position, then three sets of every node:
            // 1.7 times the parse's memory.
            {"PositionAfterTheDescendants", lazy([] { return shaped(DocumentShape::Elements, 1000 * 1000); }),
             "//self::node()[1]/child::node()/.", ""},
            // The substring search costs the text times the literal.
            {"LongContainsLiteral", lazy([] { return shaped(DocumentShape::Text, 1000 * 1000); }),
             "//a[contains(text(),'" + repeatedText("ab", 499) + "ac')]", ""},
            // The service's slot held 472 s by the first, the host 20.4 s by the second.
            {"NestedCount7", twenty, nestedCountXPath(6), ""},
            {"NestedCount6AsNodeToSign", twenty, "/r", nestedCountXPath(5)},
            {"FollowingOver8000Siblings", lazy([] { return elements("<item/>", 8000); }), "//*/following::*", ""},
            {"ConcatOf1000StringsOver3MB", lazy([] { return "<r>" + QByteArray(3400 * 1000, 'x') + "</r>"; }), "/r",
             "concat(" + repeatedText("string(/)", 1000, ",") + ")"},
            {"SecondDescendantAtDepth256", deep, "//a//b", ""},
            {"ChildElementCompare", deep, "//a[a='x']", ""},
            {"ParentTimes500", deep, repeatedText("/*/..", 500), ""},
            {"UnionOf1000", deep, repeatedText("/a/b", 1000, "|"), ""},
            {"NamespaceUri", lazy([] { return deepWithAttributes(2000, 100); }), "//*[namespace-uri()='urn:x']", ""},
            {"NestedPredicate", twenty, "/r/a[b[c='x']/text()='y']", ""},
            {"Following", twenty, "/r/a/following::a", ""},
            {"FollowingSibling", twenty, "/r/a/following-sibling::a", ""},
            {"Preceding", twenty, "/r/a/preceding::a", ""},
            {"PrecedingSibling", twenty, "/r/a/preceding-sibling::a", ""},
            {"Ancestor", twenty, "/r/a/ancestor::*", ""},
            {"AncestorOrSelf", twenty, "/r/a/ancestor-or-self::*", ""},
            {"TwoNodeSets", twenty, "/r/a[@x=@y]", ""},
            {"String", twenty, "/r/a[string(@x)='1']", ""},
            {"Translate", twenty, "/r/a[translate(@x,'a','b')='1']", ""},
            {"Substring", twenty, "/r/a[substring(@x,1)='1']", ""},
            {"NormalizeSpace", twenty, "/r/a[normalize-space(text())='1']", ""},
            {"Sum", twenty, "/r/a[sum(/r/a)=0]", ""},
            {"Count", twenty, "/r[count(a)=20]", ""},
            {"ThirteenSteps", twenty, repeatedText("/*/*/..", 4) + "/*", ""},
            {"LongerThan1KiB", twenty, "/r[@a='" + std::string(1024, 'x') + "']", ""},
        };
    }();
    return shapes;
}

QJsonObject refusedXPathRequest(const RefusedXPathShape &shape, const QString &transaction)
{
    // The document is asked for here, through bytes(), and travels as base64, which is plain ASCII
    // and so safe to read as Latin-1. The job's identifier is derived from the transaction's, so
    // distinct transactions also get distinct jobs.
    return QJsonObject{{"action", "signXaDES_BES_Enveloped"},
                       {"transactionUUID", transaction},
                       {"jobUUID", "job-" + transaction},
                       {"library", "softhsm2"},
                       {"slotId", "0"},
                       {"pincode", "1234"},
                       {"certSerialNumber", "01"},
                       {"dataBase64", QString::fromLatin1(shape.document.bytes().toBase64())},
                       {"signatureNodeXPath", QString::fromStdString(shape.signatureNodeXPath)},
                       {"nodeToSignXPath", QString::fromStdString(shape.nodeToSignXPath)}};
}

std::string xpathRefusalRecord(const std::string &expression)
{
    // Ends right before the reason, which differs from rule to rule. The expression goes through
    // loggableText because the log holds it in that form; the raw text would not match wherever
    // that rule changes something.
    return "XaDES : The XPath expression " + velk::logging::loggableText(expression) + " is refused: ";
}

} // namespace tolvane::test
