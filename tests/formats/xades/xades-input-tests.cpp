// What the XAdES builders refuse before any card or token is used, the element builders on
// their own, and the signing time text. The module path names no file, so a call that
// reaches the token layer ends in 516: every other code shows the input was refused first.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <QDateTime>
#include <QTimeZone>

#include "log-capture.h"
#include "scope-documents.h"
#include "velk-xades-counter.h"
#include "velk-xades-elements.h"
#include "velk-xades-facade.h"
#include "xades-test-support.h"
#include "xml-refused-documents.h"

#include "formats/xades/velk-xades-internal.h"

using namespace tolvane::test;
namespace xades = velk::kxsigner::xades;

namespace {

// Drives the signing facade with tables of documents and expressions, and calls the element
// builders directly with a hand-made certificate. Most table rows pass through signEnveloped,
// which turns the thrown code into a return value, so one number tells how far an input got. The
// shape and push parser tests also ask an outside parser, run through python3, for its verdict and
// compare the signer's own checks with it. Each test builds its own input and log capture, so no
// order between tests is needed. This path must stay one that cannot be loaded, or the rows
// expecting 516 would go further.
const QString NO_MODULE = QStringLiteral("/nonexistent/libtolvane-no-such-module.so");

// Runs one enveloped or counter signature and returns the code it throws. Whatever the call left
// in the signed document goes to *out, also after a failure, so that callers can check that a
// refused input produced no output.
long long signEnveloped(const QByteArray &xml, const std::string &target, const std::string &nodeToSign,
                        bool counterSign, QByteArray *out)
{
    // The facade takes a pointer to a byte array it may change, so it gets a copy and the caller's
    // bytes stay as they were for a second call.
    QByteArray input = xml;
    xades::SignedDocument signedDocument;
    const long long code = thrownCode([&] {
        velk::kxsigner::signXadesBESEnveloped("softhsm", NO_MODULE, "1234", "1", 0, target, nodeToSign, "", true,
                                              QDateTime(), false, counterSign, {}, &input, &signedDocument);
    });
    *out = xades::joined(signedDocument);
    return code;
}

// One row of the table below. The text is a C string that becomes a byte array up to its first
// zero byte, so a document holding a NUL cannot be written as a row here.
struct Refusal {
    const char *name;
    bool counterSign;
    const char *xml;
    const char *target;
    const char *nodeToSign;
    long long code;
};

// GoogleTest finds this by argument-dependent lookup, which is why it sits in the same namespace
// as the struct. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const Refusal &r, std::ostream *out)
{
    *out << r.name;
}

class Refusals : public ::testing::TestWithParam<Refusal> {};

// Checks the code and the empty output together. The control rows with 516 run through here too:
// they get past the input checks, and must still leave nothing in the output when the token layer
// fails.
TEST_P(Refusals, AnswerTheirCodeBeforeTheToken)
{
    const Refusal &r = GetParam();
    QByteArray out;
    EXPECT_EQ(signEnveloped(r.xml, r.target, r.nodeToSign, r.counterSign, &out), r.code);
    EXPECT_TRUE(out.isEmpty());
}

// Prefixes are declared: an undeclared one makes the document not namespace-well-formed.
#define SIGNATURE "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" xmlns:xades=\"urn:x\">"
// The child element matters: it gives the properties a start tag and an end tag of their own. The
// row with an empty-element tag in its place is refused with 53.
#define SIGNED_PROPERTIES "<xades:SignedProperties Id=\"p\"><x/></xades:SignedProperties>"
// A macro and not a function, because the rows are joined from adjacent string literals at compile
// time. The argument must therefore be a literal too, and "" stands for no content.
#define QUALIFYING(inner) "<ds:Object><xades:QualifyingProperties>" inner "</xades:QualifyingProperties></ds:Object>"

// Codes by stage: 51 for text that is not accepted as XML, 12 for an expression that is not
// accepted, 52 for one that selects no usable node, 53 for a signature lacking a part the counter
// signature needs. The wrapping rows work out as 4294967297 = 2^32 + 1, read as character 1, and
// hexadecimal 100000002 = 2^32 + 2, read as character 2. In RawControlByte the literal is split
// after \x02, since a hex escape takes every hex digit that follows: \x02b would be the single
// character '+', which XML allows.
const Refusal REFUSALS[] = {
    // Control cases: acceptable input goes on to the token, which cannot be loaded here.
    {"ValidEnvelopedReachesTheToken", false, "<r><a/></r>", "/r", "", 516},
    {"ValidCounterSignatureReachesTheToken", true,
     "<r>" SIGNATURE "<ds:SignatureValue Id=\"v\">AA==</ds:SignatureValue>" QUALIFYING(SIGNED_PROPERTIES)
     "</ds:Signature></r>",
     "", "", 516},

    {"NotXml", false, "<r><a></r>", "/r", "", 51},
    {"EmptyInput", false, "", "/r", "", 51},
    {"TextOnly", false, "plain text", "/r", "", 51},
    // Characters XML 1.0 does not allow: no verifier could read the signed document.
    {"ControlCharacterReference", false, "<r>a&#1;b</r>", "/r", "", 51},
    {"ControlCharacterHexReference", false, "<r a=\"&#x1F;\"/>", "/r", "", 51},
    {"RawControlByte", false, "<r>a\x02" "b</r>", "/r", "", 51},
    {"CounterControlCharacter", true, "<r>&#8;</r>", "", "", 51},
    // Read as the parser reads them: every digit, the value wrapping at 32 bits.
    {"ControlCharacterReferenceLeadingZeros", false, "<r b='&#0000000001;'/>", "/r", "", 51},
    {"ControlCharacterHexReferenceLeadingZeros", false, "<r>&#x0000000001;</r>", "/r", "", 51},
    {"ControlCharacterReferenceWrapping", false, "<r>&#4294967297;</r>", "/r", "", 51},
    {"ControlCharacterHexReferenceWrapping", false, "<r>&#x100000002;</r>", "/r", "", 51},
    {"LeadingZerosOnAnAllowedCharacterReachTheToken", false, "<r>&#x0000000041;&#00000000065;</r>", "/r", "", 516},
    // The same text in a comment or CDATA section is no reference: the document is read and
    // refused for the missing target only.
    {"ReferenceLookalikeInComment", false, "<r><!-- &#1; --><![CDATA[&#2;]]></r>", "/missing", "", 52},
    {"TargetMatchesNothing", false, "<r/>", "/missing", "", 52},
    {"TargetMatchesTwo", false, "<r><i/><i/></r>", "//i", "", 52},
    {"TargetIsTheDocument", false, "<r/>", "/", "", 52},
    {"TargetIsAnAttribute", false, "<r a=\"1\"/>", "/r/@a", "", 52},
    {"TargetIsText", false, "<r>t</r>", "/r/text()", "", 52},
    {"NodeToSignMatchesNothing", false, "<r/>", "/r", "/r/missing", 52},
    {"NodeToSignIsAnAttribute", false, "<r a=\"1\"/>", "/r", "/r/@a", 52},
    {"NodeToSignIsTheNewSignature", false, "<r/>", "/r", "//ds:Signature", 52},
    {"NodeToSignTextBeforeTheNewSignature", false, "<r>t</r>", "/r", "/r/text()", 52},
    {"TargetDoesNotCompile", false, "<r/>", "//[", "", 12},
    {"TargetIsNotANodeSet", false, "<r/>", "1+1", "", 12},
    {"EmptyTarget", false, "<r/>", "", "", 12},
    {"NodeToSignDoesNotCompile", false, "<r/>", "/r", "(((", 12},
    // Forms whose evaluation can cost far more than the document: refused as not compiling.
    {"TargetOfCostlyForm", false, "<r><a/></r>", "//r//a", "", 12},
    {"NodeToSignOfCostlyForm", false, "<r><a/><a/></r>", "/r", "/r/a/following::a", 12},
    {"RootNodeToSignIsNoExpression", false, "<r/>", "/r", "/", 516},

    {"CounterNotXml", true, "<r", "", "", 51},
    {"CounterWithoutSignature", true, "<r><x/></r>", "", "", 53},
    {"CounterWithoutQualifyingProperties", true,
     SIGNATURE "<ds:SignatureValue Id=\"v\">AA==</ds:SignatureValue></ds:Signature>", "", "", 53},
    {"CounterWithoutSignatureValue", true, SIGNATURE "" QUALIFYING(SIGNED_PROPERTIES) "</ds:Signature>", "", "",
     53},
    {"CounterValueWithoutId", true,
     SIGNATURE "<ds:SignatureValue>AA==</ds:SignatureValue>" QUALIFYING(SIGNED_PROPERTIES) "</ds:Signature>", "",
     "", 53},
    {"CounterWithoutSignedProperties", true,
     SIGNATURE "<ds:SignatureValue Id=\"v\">AA==</ds:SignatureValue>" QUALIFYING("") "</ds:Signature>", "", "",
     53},
    {"CounterSignedPropertiesWithoutEndTag", true,
     SIGNATURE "<ds:SignatureValue Id=\"v\">AA==</ds:SignatureValue>" QUALIFYING(
         "<xades:SignedProperties Id=\"p\"/>") "</ds:Signature>",
     "", "", 53},
    {"CounterUnsignedWithoutSignatureProperties", true,
     SIGNATURE "<ds:SignatureValue Id=\"v\">AA==</ds:SignatureValue>" QUALIFYING(
         SIGNED_PROPERTIES "<xades:UnsignedProperties></xades:UnsignedProperties>") "</ds:Signature>",
     "", "", 53},
    // An empty-element tag becomes a start tag, the counter signature and an end tag.
    {"CounterEmptyUnsignedSignatureProperties", true,
     SIGNATURE "<ds:SignatureValue Id=\"v\">AA==</ds:SignatureValue>" QUALIFYING(
         SIGNED_PROPERTIES
         "<xades:UnsignedProperties><xades:UnsignedSignatureProperties/></xades:UnsignedProperties>") "</ds:Signature>",
     "", "", 516},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores only, or GoogleTest rejects the suite.
INSTANTIATE_TEST_SUITE_P(Inputs, Refusals, ::testing::ValuesIn(REFUSALS),
                         [](const auto &info) { return std::string(info.param.name); });

// Two elements match the target, so the builder stops with 52. Two records are expected for one
// failure: the builder's own, which says what was wrong, and the facade's, which names the call
// and the code.
TEST(FacadeFailure, LogsAndThrowsTheBuilderCode)
{
    // Must exist before the signing call, as the checks below read the records written while it
    // ran.
    PcscLogCapture log;
    QByteArray out;
    EXPECT_EQ(signEnveloped("<r><i/><i/></r>", "//i", "", false, &out), 52);
    EXPECT_TRUE(log.has(el::Level::Error, "KXSigner : Cannot perform signXadesBESEnveloped due to code 52"))
        << log.dump();
    EXPECT_TRUE(log.has(el::Level::Error, "XaDES : Cannot find target signature node")) << log.dump();
}

// A refused expression gets one record saying why, with the expression as every value from
// outside is logged; nothing after it is tried.
TEST(RefusedXPath, OneRecordSaysWhy)
{
    // The target is valid and the refused expression is the node to sign, so this covers the
    // second of the two expressions a call takes.
    PcscLogCapture log;
    QByteArray out;
    EXPECT_EQ(signEnveloped("<r/>", "/r", "/r[@a=\"x\n\"]//a//b", false, &out), 12);
    EXPECT_EQ(log.countContaining(" is refused: "), 1) << log.dump();
    // The position counts bytes from 0 in the expression as it was passed, not as it is logged. In
    // /r[@a="x, newline, "]//a//b the newline is the one byte 8, the first '//' starts at 11 and
    // the second at 14. Counted in the logged text, where the newline takes four characters, it
    // would be 17.
    EXPECT_TRUE(log.has(el::Level::Error,
                        "XaDES : The XPath expression /r[@a=\"x\\x0A\"]//a//b is refused: a second '//' at byte 14"))
        << log.dump();
    // Shows that the refusal comes before evaluation: had the expression been tried and failed, a
    // record with these words would be expected as well.
    EXPECT_EQ(log.countContaining("Cannot evaluate"), 0) << log.dump();
}

// Deep nesting is parsed, rewritten, searched and checked without exhausting the stack.
TEST(DeepNesting, ReachesTheTokenWithoutFailing)
{
    // One call frame per level would add up to 100000 frames, so a step that recurses over the
    // elements is likely to crash here and not merely to answer a wrong code.
    constexpr int depth = 100000;
    QByteArray xml;
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    // The innermost element is a signature with nothing in it, so a search for one has to go down
    // through all levels.
    xml += "<ds:Signature xmlns:ds=\"urn:ds\"/>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    QByteArray out;
    // The target is the outermost element, and the document is otherwise acceptable, so the
    // enveloped flow goes on to the token.
    EXPECT_EQ(signEnveloped(xml, "/a", "", false, &out), 516);
    // The counter signature flow stops earlier: the only signature has no value and no qualifying
    // properties to work with.
    EXPECT_EQ(signEnveloped(xml, "", "", true, &out), 53);
}

// Each refused document is answered 51 before the token, with one record that says why and
// no text of the document.
class RefusedDocuments : public ::testing::TestWithParam<RefusedDocument> {};

// Covers both flows, as each row says which one it is meant for.
TEST_P(RefusedDocuments, AreAnswered51WithOneRecord)
{
    const RefusedDocument &document = GetParam();
    PcscLogCapture log;
    QByteArray out;
    EXPECT_EQ(signEnveloped(document.document, document.counterSign ? "" : "/*", "", document.counterSign, &out), 51);
    EXPECT_TRUE(out.isEmpty());
    // The message is cut to 4000 characters because the log can be long, and a failure should stay
    // readable.
    EXPECT_EQ(log.countContaining(DOCUMENT_REFUSAL_RECORD), 1) << log.dump().substr(0, 4000);
    // Together with the check above this means that the single refusal record is the one with the
    // expected reason: a second record with another reason would already have made the first count
    // 2.
    EXPECT_EQ(log.countContaining(DOCUMENT_REFUSAL_RECORD + document.reason), 1) << log.dump().substr(0, 4000);
    // These are looked for anywhere in a record, so "100" is also found inside a longer number
    // such as 1002. A new log text with figures in it can fail this check without quoting the
    // document.
    for (const char *text : {"Tutar", "TRY", "100", "kal", "nbsp", "tutar"})
        EXPECT_EQ(log.countContaining(text), 0) << text << "\n" << log.dump().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedDocuments, ::testing::ValuesIn(refusedDocuments()),
                         [](const auto &info) { return info.param.name; });

// Well-formed documents at the edges of what is refused go on to the token, through both flows.
struct AcceptedDocument {
    // Used again by the push parser test further down, where some of the documents are not
    // well-formed and the end of the name says so.
    const char *name;
    QByteArray xml;
};

// Each document goes through the enveloped flow first and then through the counter signature flow.
// The second must answer 53 and not 51, which shows that the text was read and only the signature
// is missing.
TEST(AcceptedDocuments, ReachTheToken)
{
    // 2,750,000 characters, used as the name of a single empty element.
    const QByteArray hugeName(2750 * 1000, 'n');
    // The rows at the bound carry exactly 256 attributes or declarations, the highest number still
    // accepted. The long attribute is 10,000,001 bytes, one more than ten million.
    const AcceptedDocument documents[] = {
        {"ImpliedAndRequiredAttributeDeclarations",
         "<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r Id ID #IMPLIED para CDATA #REQUIRED>]><r para=\"1\"/>"},
        {"TokenizedAttributesWithoutSpacesToCollapse",
         "<!DOCTYPE r [<!ATTLIST r Id ID #IMPLIED t NMTOKENS #IMPLIED>]><r Id=\"a\" t=\"x y\" u=\" v  \"/>"},
        {"ExternalIdentifierIsNotLoaded",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"http://127.0.0.1:9/x.dtd\"><html/>"},
        {"PredefinedEntitiesAndCharacterReferences", "<r a=\"&quot;&apos;\">&lt;&gt;&amp;&#x20AC;&#231;</r>"},
        {"AttributesAtTheBound", elementWithAttributes(256, false)},
        {"DeclarationsAtTheBoundOnOneElement", elementWithAttributes(256, true)},
        {"DeclarationsAtTheBoundInDepth", nestedDeclarations(256)},
        {"DeclaredPrefixes", "<a:r xmlns:a=\"urn:a\" xmlns=\"urn:d\"><b xmlns:c=\"urn:c\" c:x=\"1\"/></a:r>"},
        {"Iso88599AsciiOnly", "<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?><r>Sekil</r>"},
        {"Utf8ByteOrderMark", "\xEF\xBB\xBF<r>\xC3\xA7</r>"},
        // Sizes libxml2 refuses without XML_PARSE_HUGE.
        {"LongName", "<" + hugeName + "/>"},
        {"LongAttribute", "<r a=\"" + QByteArray(10 * 1000 * 1000 + 1, 'v') + "\"/>"},
        {"Depth300", QByteArray("<a>").repeated(300) + QByteArray("</a>").repeated(300)},
    };
    for (const AcceptedDocument &document : documents) {
        // Adds the row's name to each failure reported in this pass of the loop, as all rows share
        // one test.
        SCOPED_TRACE(document.name);
        QByteArray out;
        EXPECT_EQ(signEnveloped(document.xml, "/*", "", false, &out), 516);
        // No signature to countersign: the document was read.
        EXPECT_EQ(signEnveloped(document.xml, "", "", true, &out), 53);
    }
}

// The canonicalisation benchmark's documents, each shape and its plain twin, go on to the token
// as its flow rows sign them: one the gate refused would leave its parse row timing a document
// no request gets signed. Large enough for every record pattern to come round.
TEST(ScopeDocuments, ReachTheToken)
{
    // Asks each shape for a document of 256 * 1024 = 262144 bytes, once in its own form and once
    // plain, and signs it with the node the shape itself names.
    for (const ScopeShape &shape : scopeShapes()) {
        for (const bool plain : {false, true}) {
            SCOPED_TRACE(shape.name + (plain ? " (plain twin)" : ""));
            QByteArray out;
            EXPECT_EQ(signEnveloped(shape.make(256 * 1024, plain), "/*", shape.nodeToSign, false, &out), 516);
        }
    }
}

// The shape bounds are counted on the bytes before any parser reads them. Each row is read by
// libxml2 (through lxml) for its counts; the bytes' count must equal them and the flow refuses
// exactly the rows beyond a bound, whatever markup, quoted or not, looks like more of them.
struct ShapeRow {
    // Only labels a failure. Whether a row lies beyond a bound is decided by the counts read from
    // its document, not by "Beyond" or a number in the name.
    const char *name;
    QByteArray xml;
};

// Returns attributes named a0, a1 and so on, each with a leading space, so the text can follow an
// element name directly: 2 attributes with value v give ' a0="v" a1="v"'. The value is put in as
// it is, between double quotes, so it must not hold a double quote or a bare '<'.
QByteArray attributesWithValue(int attributes, const QByteArray &value)
{
    QByteArray text;
    for (int i = 0; i < attributes; ++i)
        text += " a" + QByteArray::number(i) + "=\"" + value + "\"";
    return text;
}

// `depth` nested <e>, each declaring the prefix p (the same one at every level).
QByteArray redeclaredAtDepth(int depth)
{
    // Each level binds the prefix to another URI, u:0, u:1 and so on. Placed inside a root that
    // also declares p, a depth of 255 puts 256 declarations on one path, and 256 puts 257.
    QByteArray text;
    for (int i = 0; i < depth; ++i)
        text += "<e xmlns:p=\"u:" + QByteArray::number(i) + "\">";
    return text + QByteArray("</e>").repeated(depth);
}

// Compares three answers for each row: the counts from the reference script, the counts made on
// the bytes, and the code of the whole signing call.
TEST(ShapeBounds, CountedAsLibxml2ReadsThem)
{
    // One attribute too many if it is read as markup. Rows that hide it in a comment, CDATA
    // section, instruction or quoted literal must pass, and rows where it is a real element must
    // be refused.
    const QByteArray tagIn257 = "<e" + attributesWithValue(257, "") + "/>";
    // Drops the closing "/>" of an empty-element tag and adds ">", which leaves the element open.
    // A row using it has to supply the matching </e>.
    const QByteArray open255 = elementWithAttributes(255, true).chopped(2) + ">";
    // Most rows sit on the bound, so that one miscounted item changes the result. In the first, b
    // and c plus 254 attributes make 256, and the next has 257. DeclarationsInQuotedValues has 255
    // real declarations and two in a quoted value, which would make 257 if counted.
    // NamesStartingWithXmlns has 255 plus xmlns:b, so 256, while xmlnsx and xmlns-a are plain
    // attributes. SiblingsDeclaringInTurn never has more than 1 + 255 in scope at once, and would
    // exceed the bound if a closed element's declarations were kept.
    const ShapeRow rows[] = {
        {"GreaterThanInQuotedValues", "<r><e b=\"x>y\" c='/>'" + attributesWithValue(254, ">") + "/></r>"},
        {"GreaterThanInQuotedValuesBeyond", "<r><e b=\"x>y\" c='/>'" + attributesWithValue(255, ">") + "/></r>"},
        {"DeclarationsInQuotedValues", "<r t=' xmlns:y=\"u:\" xmlns:z=\"u:\"'>" + nestedDeclarations(255) + "</r>"},
        {"NamesStartingWithXmlns", "<r>" + open255 + "<f xmlnsx=\"1\" xmlns-a=\"2\" xmlns:b=\"u:\"/></e></r>"},
        {"StartTagInComment", "<r><!-- <a b=\"c --><!--" + tagIn257 + "-->" + nestedDeclarations(256) + "</r>"},
        {"StartTagInCdata",
         "<r><![CDATA[<a b=\"c]]><![CDATA[" + tagIn257 + "]]><e" + attributesWithValue(256, "]]>") + "/></r>"},
        {"StartTagAfterCdataBeyond", "<r><![CDATA[<a b=\"c]]>" + tagIn257 + "</r>"},
        {"InstructionsHoldingTags", "<?p <a b=\"c ?><r><?q " + tagIn257 + " > ?>" + nestedDeclarations(256) + "</r>"},
        {"InstructionHoldingAQuoteBeforeABeyond", "<r><?q b=\" ?>" + tagIn257 + "<e c=\"\"/></r>"},
        {"DoctypeSubsetWithQuotedGreaterThan",
         "<!DOCTYPE r SYSTEM 'r.dtd' [<!-- > ' --><?p > ?><!NOTATION n SYSTEM 'a]>\"" + tagIn257 +
             "'><!ATTLIST r t CDATA #IMPLIED>]><r t=\">\">" + nestedDeclarations(256) + "</r>"},
        {"DoctypeSubsetThenBeyond", "<!DOCTYPE r [<!NOTATION n SYSTEM 'a]>\"'>]><r>" + tagIn257 + "</r>"},
        {"PrefixRedeclaredAtDepth256", "<r xmlns:p=\"u:r\">" + redeclaredAtDepth(255) + "</r>"},
        {"PrefixRedeclaredAtDepth257", "<r xmlns:p=\"u:r\">" + redeclaredAtDepth(256) + "</r>"},
        {"SiblingsDeclaringInTurn",
         "<r xmlns=\"u:\">" + elementWithAttributes(255, true) + open255 + "</e>" + open255 + "<f/></e></r>"},
        {"AttributesAt256WithSpacesAroundEquals",
         "<r\n" + attributesWithValue(256, "v").replace("=", " \t=\r\n ") + " ><e/></r>"},
        {"AttributesAt257WithSpacesAroundEquals",
         "<r\n" + attributesWithValue(257, "v").replace("=", " \t=\r\n ") + " ><e/></r>"},
        {"DeclarationsAt256", nestedDeclarations(256)},
        {"DeclarationsAt257", nestedDeclarations(257)},
        {"DeclarationsAt256AndAttributesAt256", elementWithAttributes(256, true).chopped(2) + ">" + "<e" + attributesWithValue(256, "") + "/></e>"},
        // libxml2 keeps a declaration of the prefix xml neither as an attribute nor as a
        // declaration.
        {"XmlPrefixDeclaredBeside256Attributes",
         "<r" + attributesWithValue(256, "") + " xmlns:xml=\"http://www.w3.org/XML/1998/namespace\"/>"},
        {"XmlPrefixDeclaredAtDepth300",
         QByteArray("<e xmlns:xml=\"http://www.w3.org/XML/1998/namespace\">").repeated(300) +
             QByteArray("</e>").repeated(300)},
        {"XmlPrefixDeclaredBeside255DeclarationsInScope",
         elementWithAttributes(255, true).chopped(2) + "><f xmlns:xml=\"http://www.w3.org/XML/1998/namespace\" "
                                                       "xmlns:g=\"u:g\"/></e>"},
    };
    for (const ShapeRow &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        writeFile(dir.file("in.xml"), row.xml);
        std::string counts;
        // Needs python3 at this path with lxml installed. As an ASSERT it ends the whole test when
        // the script fails, since without reference counts there is nothing to compare, and the
        // rows after it do not run.
        ASSERT_EQ(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/formats/xades/shape-reference.py")) + " " +
                                 shellQuote(dir.file("in.xml")),
                             &counts),
                  0);
        xades::detail::ShapeCount read;
        // The script prints the attribute count first and the number of namespaces in scope
        // second. Both must be read, or the comparisons below would use unset reference values.
        ASSERT_EQ(std::sscanf(counts.c_str(), "%d %d", &read.attributes, &read.namespacesInScope), 2) << counts;
        // Strictly greater: a document exactly at a bound is accepted, and exceeding either bound
        // is enough to be refused.
        const bool beyond = read.attributes > xades::detail::MAXIMUM_ATTRIBUTES ||
                            read.namespacesInScope > xades::detail::MAXIMUM_NAMESPACES_IN_SCOPE;
        xades::detail::ShapeCount counted;
        const std::string reason =
            xades::detail::shapeBeyondBounds(std::string_view(row.xml.constData(), size_t(row.xml.size())), &counted);
        // An empty reason means that the document is within both bounds.
        EXPECT_EQ(!reason.empty(), beyond) << reason;
        // The exact counts are compared only for accepted rows. For a refused one the reason is
        // what matters, and the test does not require a complete count.
        if (!beyond) {
            EXPECT_EQ(counted.attributes, read.attributes);
            EXPECT_EQ(counted.namespacesInScope, read.namespacesInScope);
        }
        QByteArray out;
        // The same verdict has to come out of the full signing call: 51 for a row beyond a bound,
        // otherwise on to the token.
        EXPECT_EQ(signEnveloped(row.xml, "/*", "", false, &out), beyond ? 51 : 516);
    }
}

// ---- Element builders --------------------------------------------------------------------

velk::x509::Certificate sampleCertificate()
{
    // Placeholder texts, not a real certificate: the builder tests only check that each value
    // turns up in its element. Changing one means changing the expected strings below.
    velk::x509::Certificate certificate;
    certificate.certificateBase64 = "Q0VSVA==";
    // Holds letters outside ASCII and ends in a space. The expected X509SubjectName has both
    // unchanged, so a builder that trims or re-encodes the subject fails.
    certificate.subject = "Ayşe Yılmaz 12345678901 ";
    certificate.publicKeyType = "RSA";
    certificate.publicKeyModulus = "TU9E";
    certificate.publicKeyExponent = "AQAB";
    certificate.sha256DigestBase64 = "RElHRVNU";
    // The ampersand is there to check escaping: it has to appear as &amp; in the printed issuer
    // name.
    certificate.issuer = "C=TR,O=Test & Co,CN=Test CA";
    // Both issuer fields hold the same text, so these tests do not tell which of the two a builder
    // writes.
    certificate.issuerRfc4514 = certificate.issuer;
    certificate.serialNumber = "4242";
    return certificate;
}

// Returns the node as text without indentation or added line breaks, so that the expected strings
// can be compared byte by byte.
std::string printed(const pugi::xml_node &node)
{
    struct Writer : pugi::xml_writer {
        std::string text;
        // Appends because pugixml may hand over the output in several pieces.
        void write(const void *data, size_t size) override { text.append(static_cast<const char *>(data), size); }
    } writer;
    node.print(writer, "", pugi::format_raw);
    return writer.text;
}

// Pairs a signature type with the complete KeyInfo element expected for it.
struct KeyInfoCase {
    const char *name;
    int32_t signatureType;
    const char *expected;
};

void PrintTo(const KeyInfoCase &c, std::ostream *out)
{
    *out << c.name;
}

class KeyInfo : public ::testing::TestWithParam<KeyInfoCase> {};

// Builds into an element of an otherwise empty document. The ds prefix is declared nowhere, which
// is fine here: pugixml treats a prefixed name as plain text.
TEST_P(KeyInfo, HasTheShapeOfItsKind)
{
    xades::SigningTask task;
    task.certificate = sampleCertificate();
    task.signatureType = GetParam().signatureType;
    // Owns the nodes. The node variables are only handles into it, so it has to live until the
    // last of them has been used.
    pugi::xml_document document;
    pugi::xml_node keyInfo = document.append_child("ds:KeyInfo");
    xades::buildKeyInfo(&task, keyInfo);
    EXPECT_EQ(printed(keyInfo), GetParam().expected);
}

// The enveloping kind carries the certificate alone. The enveloped kind puts the RSA modulus and
// exponent before it and the subject name after it, and the order is part of the comparison.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KeyInfo,
    ::testing::Values(
        KeyInfoCase{"Enveloping", xades::SIGNATURE_TYPE_ENVELOPING,
                    "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>Q0VSVA==</ds:X509Certificate></ds:X509Data>"
                    "</ds:KeyInfo>"},
        KeyInfoCase{"Enveloped", xades::SIGNATURE_TYPE_ENVELOPED,
                    "<ds:KeyInfo><ds:KeyValue><ds:RSAKeyValue><ds:Modulus>TU9E</ds:Modulus><ds:Exponent>AQAB"
                    "</ds:Exponent></ds:RSAKeyValue></ds:KeyValue><ds:X509Data><ds:X509Certificate>Q0VSVA=="
                    "</ds:X509Certificate><ds:X509SubjectName>Ayşe Yılmaz 12345678901 </ds:X509SubjectName>"
                    "</ds:X509Data></ds:KeyInfo>"}),
    [](const auto &info) { return std::string(info.param.name); });

// Compares the whole element, so the order of elements and attributes counts as well as their
// content.
TEST(QualifyingProperties, EnvelopedWithoutTimeAndWithABlankRole)
{
    xades::SigningTask task;
    task.certificate = sampleCertificate();
    task.signatureType = xades::SIGNATURE_TYPE_ENVELOPED;
    // With the time switched off, SignedSignatureProperties starts directly with
    // SigningCertificate and no empty SigningTime is left behind.
    task.addSigningTime = false;
    // A single space is not an empty role: the SignerRole element is still written, with the space
    // as its content.
    task.signerClaimedRole = " ";
    // The three ids are short and different, so a mix-up shows: S must come out as Target="#S", P
    // as the Id of SignedProperties, and R as ObjectReference="#R".
    task.signatureId = "S";
    task.signedPropertiesId = "P";
    task.referenceId = "R";
    pugi::xml_document document;
    pugi::xml_node object = document.append_child("ds:Object");
    // Set before the builder runs, with a URI of its own. The expected text keeps it in front of
    // the added Id, while SignedProperties declares ds again with the XML signature URI.
    object.append_attribute("xmlns:ds") = "urn:ds";
    xades::buildObjectOfQualifyingProperties(&task, object);
    EXPECT_EQ(printed(object),
              "<ds:Object xmlns:ds=\"urn:ds\" Id=\"Object-Id-1\">"
              "<xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" Target=\"#S\">"
              "<xades:SignedProperties Id=\"P\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
              "xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\"><xades:SignedSignatureProperties>"
              "<xades:SigningCertificate><xades:Cert><xades:CertDigest>"
              "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
              "<ds:DigestValue>RElHRVNU</ds:DigestValue></xades:CertDigest><xades:IssuerSerial>"
              "<ds:X509IssuerName>C=TR,O=Test &amp; Co,CN=Test CA</ds:X509IssuerName>"
              "<ds:X509SerialNumber>4242</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert>"
              "</xades:SigningCertificate><xades:SignerRole><xades:ClaimedRoles><xades:ClaimedRole> "
              "</xades:ClaimedRole></xades:ClaimedRoles></xades:SignerRole></xades:SignedSignatureProperties>"
              "<xades:SignedDataObjectProperties><xades:DataObjectFormat ObjectReference=\"#R\">"
              "<xades:MimeType>text/xml</xades:MimeType></xades:DataObjectFormat>"
              "</xades:SignedDataObjectProperties></xades:SignedProperties></xades:QualifyingProperties></ds:Object>");
}

// The time changes from run to run, so single parts are checked here and not the complete text.
TEST(QualifyingProperties, EnvelopingWithTimeAndNoRole)
{
    xades::SigningTask task;
    task.certificate = sampleCertificate();
    task.signatureType = xades::SIGNATURE_TYPE_ENVELOPING;
    task.addSigningTime = true;
    task.signingTime = QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6));  // not used: the moment of building is
    pugi::xml_document document;
    pugi::xml_node object = document.append_child("ds:Object");
    xades::buildObjectOfQualifyingProperties(&task, object);
    const pugi::xml_node properties = object.select_node(".//xades:SignedSignatureProperties").node();
    // The time has to be the first child, ahead of the signing certificate.
    EXPECT_STREQ(properties.first_child().name(), "xades:SigningTime");
    const QDateTime stated =
        QDateTime::fromString(QString::fromUtf8(properties.first_child().text().get()), Qt::ISODateWithMs);
    // Allows a minute either way between building and checking. The 2001 date set above would be
    // off by years, so it cannot slip through. The comparison is between moments, so the offset
    // the text is written with does not matter.
    EXPECT_LT(std::abs(stated.secsTo(QDateTime::currentDateTime())), 60);
    // The task was given no role, and then the element is left out altogether, unlike the blank
    // role in the test before.
    EXPECT_FALSE(object.select_node(".//xades:SignerRole"));
    // The enveloping kind states its data as application/octet-stream, where the enveloped kind
    // above states text/xml.
    EXPECT_STREQ(object.select_node(".//xades:MimeType").node().text().get(), "application/octet-stream");

    // The same task is used for the counter signature's object, so the differences below come from
    // the builder and not from the settings: no Id, and no properties of a data object.
    pugi::xml_node counterObject = document.append_child("ds:Object");
    xades::buildObjectOfQualifyingProperties4CounterSignature(&task, counterObject);
    EXPECT_FALSE(counterObject.attribute("Id"));
    EXPECT_FALSE(counterObject.select_node(".//xades:SignedDataObjectProperties"));
}

// An incomplete signature is never signed: the builders stop before the signing call (the
// null context would fail it).
TEST(IncompleteSignature, IsNotSigned)
{
    // Calls the builders directly, so the code arrives as a return value here and is not thrown as
    // it is by the facade.
    xades::SigningTask task;
    task.certificate = sampleCertificate();
    task.signatureType = xades::SIGNATURE_TYPE_ENVELOPED;
    pugi::xml_document document;
    // The signature has the two elements the builders fill, both empty, and neither KeyInfo nor
    // Object beside them.
    ASSERT_TRUE(document.load_string("<r><ds:Signature><ds:SignedInfo/><ds:SignatureValue/></ds:Signature></r>"));
    pugi::xml_node signature = document.select_node("//ds:Signature").node();
    EXPECT_EQ(xades::buildSignedInfo(&task, &document, signature.child("ds:SignedInfo"), document.first_child(),
                                     xades::Printer::Raw),
              53);

    // Stands directly under the root, outside the signature, so it has no SignedInfo next to it
    // that could be signed.
    pugi::xml_node lone = document.document_element().append_child("ds:SignatureValue");
    EXPECT_EQ(xades::buildSignatureValue(nullptr, &task, &document, lone, xades::Printer::Raw), 53);
    // Repeats the check with another key type and with the value element that does sit in the
    // signature, next to a SignedInfo that is still empty.
    task.certificate.publicKeyType = "ECC";
    EXPECT_EQ(xades::buildSignatureValue(nullptr, &task, &document, signature.child("ds:SignatureValue"),
                                         xades::Printer::Raw),
              53);
    // The refused calls must not have left a partial value in the element.
    EXPECT_FALSE(signature.child("ds:SignatureValue").first_child());
}

struct TimeCase {
    QDateTime time;
    const char *expected;
};

// The same date and clock time is given with four offsets, so the rows differ only in the part
// after the milliseconds.
TEST(SigningTime, CarriesTheTimesOwnOffset)
{
    const QDate day(2024, 3, 5);
    // 42 milliseconds, chosen below 100 so that the padding to three digits shows: the text must
    // read .042 and not .42.
    const QTime moment(14, 7, 9, 42);
    // Offsets are given in seconds: 3 * 3600 becomes +03:00, and -(4 * 3600 + 1800) = -16200
    // becomes -04:30, with the sign covering hours and minutes together. UTC is written as +00:00
    // and not as Z. The zone row needs the system's time zone data to know Asia/Kathmandu.
    const TimeCase cases[] = {
        {QDateTime(day, moment, Qt::OffsetFromUTC, 3 * 3600), "2024-03-05T14:07:09.042+03:00"},
        {QDateTime(day, moment, Qt::OffsetFromUTC, -(4 * 3600 + 1800)), "2024-03-05T14:07:09.042-04:30"},
        {QDateTime(day, moment, Qt::UTC), "2024-03-05T14:07:09.042+00:00"},
        {QDateTime(day, moment, QTimeZone("Asia/Kathmandu")), "2024-03-05T14:07:09.042+05:45"},
    };
    for (const TimeCase &c : cases)
        EXPECT_EQ(xades::signingTimeText(c.time), c.expected);
}

// libxml2's push parser, which reads the page's document in pieces, refuses a few shapes its
// pull parser reads: a refusal of its own is confirmed by the pull parser before 51. Which
// documents are well-formed is lxml's (libxml2's pull parser) word.
TEST(PushParserRefusals, ConfirmedByThePullParser)
{
    // Longer than the push parser's first piece: it takes the '>' for the declaration's end.
    const QByteArray longLiteral = "<!DOCTYPE r SYSTEM \"a>" + QByteArray(1000 * 1000, 'x') + "\" [<!ELEMENT r ANY>]>";
    // The broken documents share the feature that upsets the push parser with the good ones, so
    // confirming a refusal has to mean reading the text again and not just recognising the
    // feature.
    const AcceptedDocument documents[] = {
        {"QuoteInAnInstructionOfTheSubset", "<!DOCTYPE r [<?p ' ?>]><r/>"},
        {"GreaterThanInALongSystemLiteral", longLiteral + "<r/>"},
        {"GreaterThanInALongSystemLiteralNotWellFormed", longLiteral + "<r>"},
        {"QuotesInInstructionsOfTheSubsetAndAComment", "<!DOCTYPE r [<?p ' ?><!-- \" --><?q \" ?>]><r><?s ' ?></r>"},
        {"QuoteInAnInstructionOfTheSubsetNotWellFormed", "<!DOCTYPE r [<?p ' ?>]><r>"},
        {"UndeclaredPrefixAfterAQuoteInTheSubsetNotWellFormed", "<!DOCTYPE r [<?p ' ?>]><a:r/>"},
    };
    for (const AcceptedDocument &document : documents) {
        SCOPED_TRACE(document.name);
        TempDir dir;
        writeFile(dir.file("in.xml"), document.xml);
        std::string read;
        // Python exits with a non-zero status when the parse raises an error, so the status alone
        // carries the verdict and the captured text serves only the failure message.
        const int status = runCommand("/usr/bin/python3 -c " +
                                          shellQuote("import sys; from lxml import etree; etree.parse(sys.argv[1], "
                                                     "etree.XMLParser(resolve_entities=False, huge_tree=True))") +
                                          " " + shellQuote(dir.file("in.xml")),
                                      &read);
        const bool wellFormed = status == 0;
        // The ending of the row's name states the expected verdict, so renaming a row changes what
        // is tested. This also catches a wrong row or a reference parser that fails for another
        // reason.
        EXPECT_EQ(wellFormed, !QByteArray(document.name).endsWith("NotWellFormed")) << read;
        // Asks the check itself first, then both flows below, so a failure shows whether the check
        // or its use in signing is at fault.
        EXPECT_EQ(xades::detail::checkWellFormed(document.xml.constData(), size_t(document.xml.size())), wellFormed);
        QByteArray out;
        EXPECT_EQ(signEnveloped(document.xml, "/*", "", false, &out), wellFormed ? 516 : 51);
        // The documents hold no signature, so the counter signature flow ends in 53 once the text
        // has been read.
        EXPECT_EQ(signEnveloped(document.xml, "", "", true, &out), wellFormed ? 53 : 51);
    }
}

// The pull parser stops at a NUL, so what follows one is never read: such a text stays refused.
// Which texts are well-formed is expat's word here (libxml2 reads up to the NUL only).
TEST(PushParserRefusals, ATextHoldingANulIsNotConfirmed)
{
    // The lengths are given because the constructor would otherwise stop at the NUL. The
    // declaration and <r/> take 27 bytes; a newline, the NUL and a second <r/> make 33, and the
    // NUL alone makes 28.
    const QByteArray documents[] = {
        QByteArray("<!DOCTYPE r [<?p ' ?>]><r/>\n\0<r/>", 33),
        QByteArray("<!DOCTYPE r [<?p ' ?>]><r/>\0", 28),
    };
    for (const QByteArray &document : documents) {
        // Percent encoding shows the NUL as %00, where the raw bytes would end the message early.
        SCOPED_TRACE(document.toPercentEncoding().toStdString());
        TempDir dir;
        writeFile(dir.file("in.xml"), document);
        std::string read;
        // Reads the file as bytes and passes them on in one final piece, so the NUL and what
        // follows it are part of what expat judges.
        const int status = runCommand("/usr/bin/python3 -c " +
                                          shellQuote("import sys, xml.parsers.expat as e; "
                                                     "e.ParserCreate().Parse(open(sys.argv[1], 'rb').read(), True)") +
                                          " " + shellQuote(dir.file("in.xml")),
                                      &read);
        EXPECT_NE(status, 0) << read;
        // Gets the size along with the pointer, so the check can see that the text goes on past
        // the point where the pull parser stops.
        EXPECT_FALSE(xades::detail::checkWellFormed(document.constData(), size_t(document.size())));
    }
}

} // namespace
