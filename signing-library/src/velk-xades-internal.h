#pragma once

// Pieces shared by the XAdES flows: parsing, writing pugixml output into byte arrays, the
// signing context of one job, identifiers, and locating end tags in the input text.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include <QByteArray>

#include <pugixml.hpp>

#include "velk-pkcs11.h"
#include "velk-signing-task.h"
#include "velk-xades-c14n.h"

namespace velk::kxsigner::xades::detail {

constexpr const char *LOG_PREFIX = "XaDES : ";

// Appends pugixml's output to a byte array; stops (failed) where the array would overflow.
class ByteArrayWriter : public pugi::xml_writer {
public:
    explicit ByteArrayWriter(QByteArray *out) : out_(out) {}
    void write(const void *data, size_t size) override;
    bool failed() const { return failed_; }

private:
    QByteArray *out_;
    bool failed_ = false;
};

// Bounds of a document's shape, beyond which libxml2's own check costs far more than the parse:
// attributes (namespace declarations included) on one element, and namespace declarations on
// an element and its ancestors together.
constexpr int MAXIMUM_ATTRIBUTES = 256;
constexpr int MAXIMUM_NAMESPACES_IN_SCOPE = 256;

// Attributes declared of a type other than CDATA, as "element\0attribute" (names as written):
// a reader collapses the spaces of their values.
using TokenizedAttributes = std::unordered_set<std::string>;

// The input bytes as UTF-8 XML, with declaration, document type, processing instructions,
// comments and CDATA kept and whitespace-only text between elements dropped. False, with one
// Error record saying why (no document text), for input that is not well-formed XML 1.0 with
// namespaces as libxml2 reads it (checkWellFormed), that holds a control character XML 1.0
// does not allow (other than TAB, LF, CR, raw or referenced, NUL included), or whose shape
// passes MAXIMUM_ATTRIBUTES or MAXIMUM_NAMESPACES_IN_SCOPE.
bool parseDocument(const QByteArray *input, pugi::xml_document *document);

// True when libxml2's SAX2 parser reads the bytes, as UTF-8 whatever they declare, as a
// well-formed XML 1.0 document with namespaces that declares no entity and no attribute
// default and refers to no entity but the five predefined ones; nothing is loaded. Otherwise
// false, with one Error record: libxml2's code and line, or the refused declaration or
// reference. xmlInitParser must have run (initializeXmlParser). `tokenized`, when given, gets
// the attributes declared of a type other than CDATA.
bool checkWellFormed(const char *data, size_t size, TokenizedAttributes *tokenized = nullptr);

// The input checked and parsed as parseDocument does, with every text node kept as given
// (whitespace-only ones too), saved with no line break between elements (pugixml's declaration
// added in front when it has none) and parsed again into *working, whose text lives in *buffer:
// what is signed is what is written. *keepText is set: the canonical form keeps that text.
// False when the input is refused.
bool normalizeDocument(const QByteArray *input, std::string *buffer, pugi::xml_document *working, bool *keepText);

// The nodes a page's expression selects from the node; 0, or 12 (logged) when checkXPath
// refuses it (nothing is evaluated then), or it does not compile or give a node set.
int selectNodes(const pugi::xml_node &from, const std::string &expression, pugi::xpath_node_set *nodes);

// The document saved by pugixml with the indentation and flags, its final line feed dropped,
// appended to *output. With format_raw the nodes outside the document element still stand on
// lines of their own (whitespace there is no text of the document) and no declaration is
// added. False (and *output as it was) when it does not fit a byte array.
bool appendSavedDocument(const pugi::xml_document &document, const char *indent, unsigned int flags,
                         qint64 expectedSize, QByteArray *output);

// A fresh random UUID: 36 upper-case characters, no braces.
std::string newUuid();

// The element appended to the parent, and the same with one text child.
pugi::xml_node appendElement(pugi::xml_node parent, const char *name);
pugi::xml_node appendTextElement(pugi::xml_node parent, const char *name, const std::string &text);

// xades:QualifyingProperties appended to the object, with the signed properties (and, when
// asked, xades:SignedDataObjectProperties); returns xades:SignedProperties.
pugi::xml_node appendQualifyingProperties(SigningTask *task, pugi::xml_node object, bool withDataObjectFormat);

// ds:CanonicalizationMethod and ds:SignatureMethod.
void appendMethods(pugi::xml_node signedInfo, const C14NRules &rules);

// ds:DigestValue with the Base64 of the digest.
void appendDigest(pugi::xml_node reference, const QByteArray &digest);

// The element a digest starting at this node covers: the node, or its first following
// sibling that is an element; null when there is none.
pugi::xml_node digestedElement(pugi::xml_node start);

// True when the node is the ancestor or the node itself.
bool isWithin(pugi::xml_node node, const pugi::xml_node &ancestor);

// Offset in the input text of the '<' of the element's end tag; -1 when it has none (an
// empty-element tag) or the text does not match the parsed element. The element must come
// from parseDocument over exactly this text.
std::ptrdiff_t endTagOffset(const QByteArray &text, const pugi::xml_node &element);

// The first of the nodes in document order, found in one pass: pugixml's sort of a node set is
// quadratic on orders a page can make (a set that rises, then falls). A node parsed in place is
// ordered by where its text (an element's, a declaration's or a processing instruction's name,
// an attribute's name, any other node's value) lies in `buffer`, since the parse leaves each
// there in document order; a node of `appended`, a subtree added after the parse, by its place
// in that subtree, after the parsed nodes before the one that follows it. Should a node be
// neither, one walk of the document finds the first instead. Null for an empty set.
pugi::xpath_node firstInDocumentOrder(const pugi::xpath_node_set &nodes, std::string_view buffer,
                                      const pugi::xml_node &appended);

// The PKCS#11 context of one job: the module is loaded and the signer certificate found by
// open(); the module cycle is ended when the object goes, unless the signing call ended it.
class SigningSession {
public:
    explicit SigningSession(SigningTask *task);
    SigningSession(const SigningSession &) = delete;
    SigningSession &operator=(const SigningSession &) = delete;

    // Prepares the context and puts the certificate with the task's serial number into the
    // task. Codes of the certificate lookup are thrown through (516...).
    void open();
    velk::kxsigner::pkcs11::SignerContext *context() { return &context_; }

private:
    SigningTask *task_;
    velk::kxsigner::pkcs11::SignerContext context_;
    velk::kxsigner::pkcs11::ModuleCycle end_{&context_};  // declared after context_: goes first
};

} // namespace velk::kxsigner::xades::detail
