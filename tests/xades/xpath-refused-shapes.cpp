/*
 * Supplies documents paired with XPath expressions that are to be refused, some costly on large or
 * deep input and others refused for their form on a tiny document. The text helpers build long or
 * nested expressions, and the document helpers build the matching XML. A shape from the table can
 * be turned into a signing request, and the start of the expected log record can be built from its
 * expression.
 */
#include "xpath-refused-shapes.h"

#include "velk-log-values.h"

namespace tolvane::test {

// The separator goes only between parts: "/a/b" three times with "|" gives "/a/b|/a/b|/a/b". Zero
// times gives an empty string.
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

QByteArray elements(const char *element, int count)
{
    return "<r>" + QByteArray(element).repeated(count) + "</r>";
}

// `depth` nested <a>, each with `width` empty <b/> children: 0.8 MB at 256 and 800.
QByteArray deepAndWide(int depth, int width)
{
    // Depth 2 and width 1 give <a><b/><a><b/></a></a>. The depth must be at least 1, since the
    // first <a> is written regardless.
    const QByteArray children = QByteArray("<b/>").repeated(width);
    return "<a>" + (children + "<a>").repeated(depth - 1) + children + QByteArray("</a>").repeated(depth);
}

// Nested elements each with many attributes: namespace-uri() scans every ancestor's.
QByteArray deepWithAttributes(int depth, int attributes)
{
    // The attributes are numbered because XML forbids repeated names in one element. None declares
    // a namespace, so a lookup finds no match on its way up to the root.
    QByteArray start = "<e";
    for (int i = 0; i < attributes; ++i)
        start += " a" + QByteArray::number(i) + "=\"v\"";
    start += ">";
    return start.repeated(depth) + QByteArray("</e>").repeated(depth);
}

} // namespace

const std::vector<RefusedXPathShape> &refusedXPathShapes()
{
    // Built once on the first call, so the large documents are not generated again and the
    // returned reference stays valid.
    static const std::vector<RefusedXPathShape> shapes = [] {
        const QByteArray twenty = elements("<a/>", 20);
        const QByteArray deep = deepAndWide(256, 800);
        // Rows hold the name, document, signature-node expression and node-to-sign expression.
        // Where the last is filled, the third is a plain "/r", so the refusal concerns the last.
        // ThirteenSteps counts 4 × 3 + 1 steps.
        return std::vector<RefusedXPathShape>{
            // The service's slot held 472 s by the first, the host 20.4 s by the second.
            {"NestedCount7", twenty, nestedCountXPath(6), ""},
            {"NestedCount6AsNodeToSign", twenty, "/r", nestedCountXPath(5)},
            {"FollowingOver8000Siblings", elements("<item/>", 8000), "//*/following::*", ""},
            {"ConcatOf1000StringsOver3MB", "<r>" + QByteArray(3400 * 1000, 'x') + "</r>", "/r",
             "concat(" + repeatedText("string(/)", 1000, ",") + ")"},
            {"SecondDescendantAtDepth256", deep, "//a//b", ""},
            {"ChildElementCompare", deep, "//a[a='x']", ""},
            {"ParentTimes500", deep, repeatedText("/*/..", 500), ""},
            {"UnionOf1000", deep, repeatedText("/a/b", 1000, "|"), ""},
            {"NamespaceUri", deepWithAttributes(2000, 100), "//*[namespace-uri()='urn:x']", ""},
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
    // The job identifier follows from the transaction: "t1" gives "job-t1".
    return QJsonObject{{"action", "signXaDES_BES_Enveloped"},
                       {"transactionUUID", transaction},
                       {"jobUUID", "job-" + transaction},
                       {"library", "softhsm2"},
                       {"slotId", "0"},
                       {"pincode", "1234"},
                       {"certSerialNumber", "01"},
                       {"dataBase64", QString::fromLatin1(shape.document.toBase64())},
                       {"signatureNodeXPath", QString::fromStdString(shape.signatureNodeXPath)},
                       {"nodeToSignXPath", QString::fromStdString(shape.nodeToSignXPath)}};
}

std::string xpathRefusalRecord(const std::string &expression)
{
    // The text stops before the reason, so it serves as a prefix for any refusal of this
    // expression.
    return "XaDES : The XPath expression " + velk::logging::loggableText(expression) + " is refused: ";
}

} // namespace tolvane::test
