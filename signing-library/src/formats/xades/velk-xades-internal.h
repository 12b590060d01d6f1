#pragma once

// Pieces shared by the XAdES flows: the gate and parse of a document, writing pugixml output
// into byte arrays, the signing context of one job, identifiers, one preorder walk, and finding
// where an element ends in the input text and splicing text in there.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include <QByteArray>

#include <pugixml.hpp>

#include "velk-signer-calls.h"
#include "velk-signing-task.h"
#include "velk-xades-c14n.h"
#include "velk-xades-document.h"

namespace velk::kxsigner::xades::detail {

constexpr const char *LOG_PREFIX = "XaDES : ";

class StreamCanonicalizer;

// What the document's declaration lets the signature be written in: UTF-8, or (an
// ASCII-compatible single-byte label on a document of ASCII bytes only) ASCII with every other
// character as a character reference.
enum class Charset { Utf8, Ascii };

// Appends pugixml's output of the signature to a text, as both splicing flows write it: a CR
// (a text's, from a character reference) as "&#13;", and under Charset::Ascii every non-ASCII
// character as "&#xHHHH;". In an XML 1.1 document (version11) the characters XML 1.0 reads
// as they stand but a 1.1 reader reads as a line feed or wants as references (U+007F to
// U+009F, U+2028) are written as "&#xHHHH;" too. The signature holds no comment or processing
// instruction, where a reference would not be read as one.
class TextWriter : public pugi::xml_writer {
public:
    TextWriter(QByteArray *out, Charset charset, bool version11 = false)
        : out_(out), charset_(charset), version11_(version11)
    {
    }
    void write(const void *data, size_t size) override;
    bool failed() const { return failed_; }

private:
    QByteArray *out_;
    Charset charset_;
    bool version11_;
    bool failed_ = false;
};

// True when the document's declaration says version 1.1.
bool declaresVersion11(const pugi::xml_document &document);

// Visits the subtree of `top` (top included) in document order, without recursion: nesting
// depth is bounded by memory only. enter(node) returns false to end the walk; leave(node) is
// called for each node whose children (none, or all of them) are done. False when the walk was
// ended.
template <typename Enter, typename Leave>
bool walkPreorder(const pugi::xml_node &top, Enter &&enter, Leave &&leave)
{
    pugi::xml_node node = top;
    while (node) {
        if (!enter(node))
            return false;
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        leave(node);
        while (node != top && !node.next_sibling()) {
            node = node.parent();
            leave(node);
        }
        if (node == top)
            break;
        node = node.next_sibling();
    }
    return true;
}

// Bounds of a document's shape, beyond which libxml2's own check costs far more than the parse:
// attributes (namespace declarations included) on one element, and namespace declarations on
// an element and its ancestors together. Counted as libxml2 counts them: a declaration of the
// prefix xml is neither.
constexpr int MAXIMUM_ATTRIBUTES = 256;
constexpr int MAXIMUM_NAMESPACES_IN_SCOPE = 256;

// The largest counts a document's shape reaches: attributes on one element, and namespace
// declarations in scope at one element.
struct ShapeCount {
    int attributes = 0;
    int namespacesInScope = 0;
};

// Empty when the document's bytes keep within MAXIMUM_ATTRIBUTES and
// MAXIMUM_NAMESPACES_IN_SCOPE, else why not. One pass over the bytes, in the order a parser
// reads them: comments, CDATA sections, processing instructions, the document type (its
// internal subset too) and quoted attribute values are skipped. It stops at the first count
// beyond its bound, and where the text cannot be read as markup (a parser refuses it there).
// *largest, when given, gets the counts reached until it stopped.
std::string shapeBeyondBounds(std::string_view text, ShapeCount *largest = nullptr);

// Attributes declared of a type other than CDATA, as "element\0attribute" (names as written),
// with the declared type (libxml2's xmlAttributeType): a reader collapses the spaces of their
// values, and takes one of type ID for the Id of its element.
using TokenizedAttributes = std::unordered_map<std::string, int>;

// Options of the two parses: the enveloped flow keeps every text node as given (whether blank
// text matters depends on a schema the signer cannot know); the counter-signing flow drops
// whitespace-only text between elements, which it prints anew.
constexpr unsigned int ENVELOPED_PARSE = pugi::parse_full | pugi::parse_ws_pcdata;
constexpr unsigned int COUNTER_PARSE = pugi::parse_full;

// The gate every document of the enveloped and counter-signing flows passes, then one parse.
// In this order: the bytes (characters, shapeBeyondBounds, the declaration), libxml2
// (checkWellFormed), then the only tree: *text becomes a copy of the input, parsed in place into *tree with the options (declaration,
// document type, processing instructions, comments and CDATA kept), and *charset says what
// the signature may be written in. False, with one Error record saying why (no document text),
// for input that is not well-formed XML 1.0 with namespaces as libxml2 reads it
// (checkWellFormed), that holds a control character XML 1.0 does not allow (other than TAB,
// LF, CR, raw or referenced, NUL included), whose shape passes MAXIMUM_ATTRIBUTES or
// MAXIMUM_NAMESPACES_IN_SCOPE, or whose declaration a reader would read otherwise than the
// flow: a version other than 1.0 and 1.1, version 1.1 with a raw C1 control or U+2028, an
// encoding other than UTF-8 (or an ASCII-compatible single-byte label on ASCII bytes only).
// `tokenized`, when given, gets the attributes the document type declares of a type other
// than CDATA.
bool parseDocument(const QByteArray *input, unsigned int options, std::string *text, pugi::xml_document *tree,
                   Charset *charset, TokenizedAttributes *tokenized = nullptr);

// parseDocument in its two steps: the gate on the bytes (every check but the last, which reads
// the tree; *tokenized gets what it needs), then the parse and that check. Each logs its refusal.
// `canonical` as checkWellFormed's.
bool checkDocument(const QByteArray *input, unsigned int options, Charset *charset, TokenizedAttributes *tokenized,
                   StreamCanonicalizer *canonical = nullptr);
bool parseCheckedDocument(const QByteArray *input, unsigned int options, const TokenizedAttributes &tokenized,
                          std::string *text, pugi::xml_document *tree);

// The head of a document that passed checkDocument: its bytes up to the end of its document
// element's start tag, the element closed, parsed as the whole document is. It holds what a
// signature appended to the document element needs of the document: the declaration (or none)
// and the element's name, namespaces and xml:* attributes. False, nothing logged, when the
// document has a document type declaration, or its head passes MAXIMUM_HEAD bytes.
constexpr size_t MAXIMUM_HEAD = 1024 * 1024;
struct DocumentHead {
    std::string text;  // the tree is parsed in place from it
    pugi::xml_document tree;
    std::ptrdiff_t nameAt = -1;  // the element's name in the bytes
};
bool parseDocumentHead(const QByteArray &input, unsigned int options, DocumentHead *head);

// True when libxml2's SAX2 parser reads the bytes, as UTF-8 whatever they declare, as a
// well-formed XML 1.0 document with namespaces that declares no entity and no attribute
// default and refers to no entity but the five predefined ones; nothing is loaded. Otherwise
// false, with one Error record: libxml2's code and line, or the refused declaration or
// reference. xmlInitParser must have run (initializeXmlParser). `tokenized`, when given, gets
// the attributes declared of a type other than CDATA; `shape`, when given, the counts as
// libxml2 reads them (a declaration of the prefix xml is neither an attribute nor a
// declaration), until the first element beyond a bound, as shapeBeyondBounds counts the bytes.
// libxml2's push parser reads the bytes; a refusal of its own is confirmed by its pull
// parser, since the push parser refuses a few well-formed shapes.
// `canonical`, when given, is fed the parse's events (velk-xades-c14n-events.h): the one pass
// also writes the whole document's canonical text.
bool checkWellFormed(const char *data, size_t size, TokenizedAttributes *tokenized = nullptr,
                     ShapeCount *shape = nullptr, StreamCanonicalizer *canonical = nullptr);

// The nodes a page's expression selects from the node; 0, or 12 (logged) when checkXPath
// refuses it (nothing is evaluated then), or it does not compile or give a node set. A
// parenthesised path's nodes are put in document order by one walk of the document before its
// position predicates count them, never by pugixml's sort.
int selectNodes(const pugi::xml_node &from, const std::string &expression, pugi::xpath_node_set *nodes);

// The document saved by pugixml with the indentation and flags, its final line feed dropped,
// appended to *output through TextWriter (UTF-8). False (and *output as it was) when it does
// not fit a byte array.
bool appendSavedDocument(const pugi::xml_document &document, const char *indent, unsigned int flags,
                         qint64 expectedSize, QByteArray *output);

// A fresh random UUID: 36 upper-case characters, no braces.
std::string newUuid();

// The element appended to the parent, and the same with one text child.
pugi::xml_node appendElement(pugi::xml_node parent, const char *name);
pugi::xml_node appendTextElement(pugi::xml_node parent, const char *name, std::string_view text);

// The attribute appended to the element with the text as its value.
void appendTextAttribute(pugi::xml_node element, const char *name, std::string_view text);

// The two text writers above write a text whole or not at all: a text that is not UTF-8 of
// characters XML 1.0 allows (a NUL, a control other than TAB, LF and CR, U+FFFE, U+FFFF)
// is logged with the field it was meant for and 53 (ERROR_INVALID_SIGNATURE_STRUCTURE) is
// thrown. Texts come from the page and the certificate (DER allows a NUL in a name); every
// flow writes them before the key is used.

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

// Where an element ends in the text it was parsed from: the offset of the '<' of its end tag,
// or for an empty-element tag the offset of its "/>" (emptyElement set); offset -1 when the
// text does not match the element. `nameAt` is the offset of the element's name in the text;
// the text is the unparsed input (a buffer parsed in place holds NULs and decoded references).
struct EndTag {
    std::ptrdiff_t offset = -1;
    bool emptyElement = false;
};
EndTag endTagOffset(const QByteArray &text, std::string_view name, std::ptrdiff_t nameAt);

// The one writer of both splicing flows' output: the bytes sent with `inserted` put at
// `place`: before an end tag, after one, or, for the empty-element tag of the element `name`,
// between ">" and an end tag that replace its "/>". `<?xml version="1.0"?>` and a line feed in
// front (after a byte order mark) when `declared` is false. Nothing else is added or taken
// away: the bytes after the place, a final line end included, are the ones sent.
void appendSpliced(SignedDocument *output, const QByteArray &input, bool declared, const EndTag &place,
                   std::string_view name, QByteArray inserted);

// Offset of the element's name in the buffer it was parsed in place from; -1 when it is not
// there (an element the flow appended).
std::ptrdiff_t nameOffset(const pugi::xml_node &element, std::string_view buffer);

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
    velk::kxsigner::signer::SignerSession *session() { return session_.get(); }

private:
    SigningTask *task_;
    // Ends the device's cycle when the session goes.
    std::shared_ptr<velk::kxsigner::signer::SignerSession> session_;
};

} // namespace velk::kxsigner::xades::detail
