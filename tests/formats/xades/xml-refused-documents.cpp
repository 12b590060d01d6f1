/*
 * Builds a table of XML documents that are to be refused, each with the message expected for it,
 * and turns a row into a request. Small generators write the documents whose size or depth
 * matters, and the counter-signature rows share one signed fragment. The table is a function-local
 * static completed during the first call, when a second group of rows, one per encoding label, is
 * appended. The request function passes a row on to the builder used for the refused XPath shapes
 * and then adds the counter-signature flag.
 */
#include "xml-refused-documents.h"

#include <cctype>

#include <QString>

#include "xpath-refused-shapes.h"

namespace tolvane::test {

// Numbers the attributes a0, a1 and so on, so no name repeats and the duplicate-attribute error
// cannot arise: two plain ones give <e a0="u" a1="u"/>. With declared set, each is a namespace
// declaration for its own prefix. Its value "u:" has a scheme, so it is not a relative namespace
// URI, which the table lists as a separate ground for refusal.
QByteArray elementWithAttributes(int attributes, bool declared)
{
    QByteArray text = "<e";
    // Only a size estimate; the array grows where it falls short. An attribute with a six-digit
    // number takes 12 bytes plain and 19 declared, so 375000 plain ones come to about 4.5 MB.
    text.reserve(attributes * 16 + 8);
    for (int i = 0; i < attributes; ++i)
        text += (declared ? " xmlns:a" : " a") + QByteArray::number(i) + (declared ? "=\"u:\"" : "=\"u\"");
    return text + "/>";
}

// Each level declares one new prefix and stays open until the innermost start tag, so all the
// declarations are in scope there while each element carries just one. A depth of 257 therefore
// passes the bound of 256 declarations in scope without coming near the bound on attributes of one
// element.
QByteArray nestedDeclarations(int depth)
{
    QByteArray text;
    text.reserve(depth * 24);
    for (int i = 0; i < depth; ++i)
        text += "<e xmlns:p" + QByteArray::number(i) + "=\"u:\">";
    return text + QByteArray("</e>").repeated(depth);
}

namespace {

// Ten entities, each ten references to the one before: 10^10 bytes if expanded.
QByteArray billionLaughs()
{
    QByteArray declarations = "<!ENTITY l0 \"ha\">";
    // Each step multiplies the text by ten: l1 stands for ten times "ha", 20 bytes, l2 for 200,
    // and l9 for 2 * 10^9, while the document itself stays below a kilobyte.
    for (int i = 1; i < 10; ++i)
        declarations += "<!ENTITY l" + QByteArray::number(i) + " \"" +
                        ("&l" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
    return "<!DOCTYPE r [" + declarations + "]><r>&l9;</r>";
}

// For example, Id=" x" declared as ID is read as "x", and t="x&#32; y" declared as NMTOKENS as "x
// y", since the space from a character reference collapses too.
const char *const COLLAPSED_SPACES = "it declares a type for an attribute whose value a reader reads with fewer spaces";

// The DTD named here declares nbsp, so a reader that loads it finds a character where one that
// does not load it finds an unknown entity.
const char *const XHTML_DOCTYPE =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";

const char *const SIGNED = "<r><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignatureValue "
                           "Id=\"v\">AA==</ds:SignatureValue><ds:Object><xades:QualifyingProperties "
                           "xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\"><xades:SignedProperties Id=\"p\"><x/>"
                           "</xades:SignedProperties></xades:QualifyingProperties></ds:Object></ds:Signature>";

} // namespace

// A row holds the name, the document, whether it is to be counter-signed, and the expected
// message. Rows with a NUL byte pass the length explicitly, because a QByteArray made from a bare
// literal would end at the NUL; a change to such text needs a new count, as in 7 + 3 + 1 + 3 + 8 =
// 22 for NulByteInText. Literals are split after an escape such as \xDE when the next letter is a
// hex digit, which the escape would otherwise swallow. The bound rows use 257, the smallest count
// over 256.
const std::vector<RefusedDocument> &refusedDocuments()
{
    // Codes as libxml2 (through lxml) reports them for the same text.
    static std::vector<RefusedDocument> documents{
        // Not XML: repaired by a lenient parser and signed as repaired.
        {"DuplicateAttribute", "<Belge><Tutar para=\"TRY\" para=\"USD\">100</Tutar></Belge>", false,
         "libxml2 error 42 at line 1"},
        {"SecondRootElement", "<Belge><Tutar>1</Tutar></Belge><Ek>100 TL</Ek>", false, "libxml2 error 5 at line 1"},
        {"LessThanInAttribute", "<Belge>\n<Tutar n=\"a<b\"/></Belge>", false, "libxml2 error 38 at line 2"},
        {"CdataEndInText", "<Belge>1]]>0</Belge>", false, "libxml2 error 62 at line 1"},
        {"DoubleHyphenInComment", "<Belge><!-- a -- b --></Belge>", false, "libxml2 error 80 at line 1"},
        {"UndeclaredElementPrefix", "<Belge><p:Tutar>1</p:Tutar></Belge>", false, "libxml2 error 201 at line 1"},
        {"UndeclaredAttributePrefix", "<Belge p:para=\"TRY\"/>", false, "libxml2 error 201 at line 1"},
        {"CounterUndeclaredPrefix", QByteArray(SIGNED) + "<p:x/></r>", true, "libxml2 error 201 at line 1"},
        // A reader reads other text than the flow (UTF-8, XML 1.0) where the declaration says
        // so: a single-byte label on bytes other than ASCII, any other label, an XML 1.1 line
        // end or C1 control, another version.
        {"Iso88599NonAscii", "<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?>\n<Belge>\xDE" "ekil</Belge>", false,
         "it declares the encoding ISO-8859-9 and holds bytes other than ASCII"},
        {"Windows1254Utf8Bytes", "<?xml version=\"1.0\" encoding=\"windows-1254\"?><Belge>\xC5\x9F" "ekil</Belge>",
         false, "it declares the encoding windows-1254 and holds bytes other than ASCII"},
        {"CounterUtf16Label", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + QByteArray(SIGNED) + "</r>", true,
         "it declares the encoding UTF-16"},
        {"Version11NextLine", "<?xml version=\"1.1\"?><Belge>a\xC2\x85" "b</Belge>", false,
         "it declares version 1.1 and holds a C1 control or U+2028 as a character"},
        {"Version11LineSeparator", "<?xml version=\"1.1\"?><Belge a=\"\xE2\x80\xA8\"/>", false,
         "it declares version 1.1 and holds a C1 control or U+2028 as a character"},
        {"Version11C1Control", "<?xml version=\"1.1\"?><Belge><!-- \xC2\x9B --></Belge>", false,
         "it declares version 1.1 and holds a C1 control or U+2028 as a character"},
        {"CounterVersion11NextLine", "<?xml version=\"1.1\"?>" + QByteArray(SIGNED) + "\xC2\x85</r>", true,
         "it declares version 1.1 and holds a C1 control or U+2028 as a character"},
        {"Version20", "<?xml version=\"2.0\"?><Belge/>", false, "it declares version 2.0"},
        // Canonical XML fails on it; libxml2 only warns.
        {"RelativeDefaultNamespace", "<Belge xmlns=\"rel/x\"/>", false,
         "it declares a relative namespace URI at line 1"},
        {"RelativePrefixedNamespace", "<Belge>\n<p:a xmlns:p=\"x\"/></Belge>", false,
         "it declares a relative namespace URI at line 2"},
        {"CounterRelativeNamespace", QByteArray(SIGNED) + "<a xmlns=\"#f\"/></r>", true,
         "it declares a relative namespace URI at line 1"},
        // A NUL byte ends the text for some readers and not for others.
        {"NulByteInText", QByteArray("<Belge>100\0 TL</Belge>", 22), false,
         "it holds a character XML 1.0 does not allow"},
        {"NulByteAfterTheDocument", QByteArray("<Belge>100</Belge>\0<Ek/>", 24), false,
         "it holds a character XML 1.0 does not allow"},
        {"CounterNulByte", QByteArray(SIGNED) + QByteArray("</r>\0", 5), true,
         "it holds a character XML 1.0 does not allow"},
        // Entities and defaults a reader applies and the signed form does not hold.
        {"InternalEntity", "<!DOCTYPE Belge [<!ENTITY tutar \"100 TL\">]><Belge><Tutar>&tutar;</Tutar></Belge>", false,
         "it declares an entity at line 1"},
        {"MarkupEntity", "<!DOCTYPE Belge [\n<!ENTITY k \"<b>kal\xC4\xB1n</b>\">]><Belge>&k;</Belge>", false,
         "it declares an entity at line 2"},
        {"ExternalEntity", "<!DOCTYPE r [<!ENTITY f SYSTEM \"file:///etc/hostname\">]><r>&f;</r>", false,
         "it declares an entity"},
        {"ParameterEntity", "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY x 'y'>\">%p;]><r/>", false,
         "it declares an entity"},
        {"UnparsedEntity", "<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u\" NDATA n>]><r/>", false,
         "it declares an entity"},
        {"BillionLaughs", lazy(billionLaughs), false, "it declares an entity"},
        {"CounterEntity", "<!DOCTYPE r [<!ENTITY e \"x\">]>" + QByteArray(SIGNED) + "&e;</r>", true,
         "it declares an entity"},
        {"AttributeDefault", "<!DOCTYPE Belge [<!ATTLIST Tutar para CDATA \"USD\">]><Belge><Tutar>100</Tutar></Belge>",
         false, "it declares an attribute default"},
        {"FixedAttribute", "<!DOCTYPE Belge [<!ATTLIST Tutar para CDATA #FIXED \"USD\">]><Belge/>", false,
         "it declares an attribute default"},
        // A reader collapses the spaces of an attribute declared of another type than CDATA.
        {"SpacesOfAnIdAttribute", "<!DOCTYPE r [<!ATTLIST a Id ID #IMPLIED>]><r><a Id=\" x\"/></r>", false,
         COLLAPSED_SPACES},
        {"SpacesOfATokensAttribute",
         "<!DOCTYPE r [<!ATTLIST a t NMTOKENS #IMPLIED>]><r><a t=\"x&#32; y\"/></r>", false,
         COLLAPSED_SPACES},
        {"SpacesOfACounterSignedIdAttribute",
         "<!DOCTYPE r [<!ATTLIST a Id ID #REQUIRED>]>" + QByteArray(SIGNED) + "<a Id=\"x \"/></r>", true,
         COLLAPSED_SPACES},
        {"UndeclaredEntity", "<Belge>&tutar;</Belge>", false, "it refers to an entity other than the predefined ones"},
        {"UndeclaredEntityInAttribute", "<Belge para=\"&tutar;\"/>", false,
         "it refers to an entity other than the predefined ones"},
        // Only a warning for libxml2 under an external identifier.
        {"UnknownEntityUnderExternalIdentifier", QByteArray(XHTML_DOCTYPE) + "<html>100&nbsp;TL</html>", false,
         "it refers to an entity other than the predefined ones"},
        {"UnknownEntityInAttributeUnderExternalIdentifier", QByteArray(XHTML_DOCTYPE) + "<html title=\"&nbsp;\"/>",
         false, "it refers to an entity other than the predefined ones"},
        {"UndeclaredParameterEntity",
         "<!DOCTYPE r SYSTEM \"r.dtd\" [%p;]><r/>", false, "it refers to an entity other than the predefined ones"},
        // Shapes whose libxml2 check alone took minutes: refused on the bound, before it.
        {"AttributesOverTheBound", elementWithAttributes(257, false), false, "an element has more than 256 attributes"},
        {"DeclarationsOverTheBound", nestedDeclarations(257), false,
         "more than 256 namespace declarations are in scope"},
        // About 4.5 MB each, near the largest document a service request carries.
        {"ManyAttributes", lazy([] { return elementWithAttributes(375000, false); }), false, "an element has more than 256 attributes"},
        {"ManyDeclarations", lazy([] { return elementWithAttributes(250000, true); }), false, "an element has more than 256 attributes"},
        {"ManyNestedDeclarations", lazy([] { return nestedDeclarations(180000); }), false,
         "more than 256 namespace declarations are in scope"},
    };
    // The static's initializer runs once, so repeated calls do not append the rows again. It has
    // to come after the table it extends, and it finishes before any caller gets the reference, so
    // growth of the vector cannot invalidate a row already handed out.
    static const bool labelled = [] {
        // Labels under which the bytes read as other text, or as none; spellings other than
        // the ones accepted too.
        for (const char *label : {"UTF-16", "utf-16be", "UTF-16LE", "UTF-32", "UCS-2", "UCS-4", "IBM037", "EBCDIC-US",
                                  "UTF-7", "Shift_JIS", "EUC-JP", "ISO-8859-12", "ISO8859-9", "latin5", "cp1254",
                                  "windows-1259", "x-unknown"}) {
            // The document is pure ASCII, so these rows show that the label alone is enough for
            // refusal, unlike the single-byte labels above, whose message also names bytes other
            // than ASCII. The backslash and tilde are bytes that some encodings, Shift_JIS among
            // them, can show as other characters.
            documents.push_back({std::string("Label_") + label,
                                 "<?xml version=\"1.0\" encoding=\"" + QByteArray(label) + "\"?><Belge>a\\~</Belge>",
                                 false, std::string("it declares the encoding ") + label});
            // Only the row's name is rewritten; the document and the message keep the label as
            // spelled. "Label_windows-1259" becomes "Label_windows_1259", so two labels differing
            // only in punctuation would end up with the same name. The cast is needed because
            // isalnum is undefined for negative char values.
            for (char &c : documents.back().name)
                c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return true;
    }();
    (void)labelled;
    return documents;
}

QJsonObject refusedDocumentRequest(const RefusedDocument &document, const QString &transaction)
{
    QJsonObject request = refusedXPathRequest(
        RefusedXPathShape{document.name, document.document, document.counterSign ? "" : "/*", ""}, transaction);
    // Inserted after the shared builder has run, so this value replaces one already stored under
    // the same key.
    request.insert("counterSign", document.counterSign);
    return request;
}

} // namespace tolvane::test
