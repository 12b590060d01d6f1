// The well-formedness check of a page's XML document: libxml2's SAX2 parser, as verifiers read
// the signed document, with no tree built, nothing loaded and no entity substituted.

#include "velk-xades-internal.h"
#include "velk-xades-c14n-events.h"
#include "velk-xades-push-parse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <easylogging++.h>

#include "velk-xades.h"

namespace velk::kxsigner::xades {

void initializeXmlParser()
{
    static const bool initialized = (xmlInitParser(), true);
    (void)initialized;
}

namespace detail {

namespace {

// What stopped the parser first; empty while nothing did. `parserError`: libxml2 itself found
// the text not well-formed (not one of the refusals of the handlers below).
struct Verdict {
    std::string reason;
    bool parserError = false;
    TokenizedAttributes *tokenized = nullptr;
    // The shape as libxml2 reads it, counted as shapeBeyondBounds counts the bytes: until the
    // first element beyond a bound.
    ShapeCount *shape = nullptr;
    std::vector<int> declared;
    int inScope = 0;
    bool beyond = false;
    // Writes the canonical text as the parse goes, when given.
    StreamCanonicalizer *canonical = nullptr;
};

Verdict *verdictOf(void *context)
{
    return static_cast<Verdict *>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

int lineOf(xmlParserCtxtPtr context)
{
    return context->input ? context->input->line : 0;
}

void refuse(void *context, const std::string &why)
{
    auto *parser = static_cast<xmlParserCtxtPtr>(context);
    Verdict *verdict = verdictOf(context);
    if (verdict->reason.empty())
        verdict->reason = why + " at line " + std::to_string(lineOf(parser));
    xmlStopParser(parser);
}

// With XML_PARSE_HUGE libxml2's own guard against entity amplification is off: no entity is
// declared at all, so none can be expanded by a reader either.
void onEntityDeclaration(void *context, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *)
{
    refuse(context, "it declares an entity");
}

void onUnparsedEntityDeclaration(void *context, const xmlChar *, const xmlChar *, const xmlChar *, const xmlChar *)
{
    refuse(context, "it declares an entity");
}

// A default puts an attribute on elements for a reader that the signed form does not hold.
// A declared type other than CDATA makes a reader collapse the attribute's spaces.
void onAttributeDeclaration(void *context, const xmlChar *element, const xmlChar *name, int type, int defaultKind,
                            const xmlChar *defaultValue, xmlEnumerationPtr values)
{
    if (values)
        xmlFreeEnumeration(values);
    if (defaultValue || (defaultKind != XML_ATTRIBUTE_IMPLIED && defaultKind != XML_ATTRIBUTE_REQUIRED)) {
        refuse(context, "it declares an attribute default");
    } else if (type != XML_ATTRIBUTE_CDATA && verdictOf(context)->tokenized) {
        // The first declaration of an attribute is the one that holds.
        verdictOf(context)->tokenized->emplace(std::string(reinterpret_cast<const char *>(element)) + '\0' +
                                                   reinterpret_cast<const char *>(name),
                                               type);
    }
}

// Asked only for names other than the five predefined ones: under an external identifier
// libxml2 merely warns about an unknown one.
xmlEntityPtr onEntityLookup(void *context, const xmlChar *)
{
    refuse(context, "it refers to an entity other than the predefined ones");
    return nullptr;
}

void onReference(void *context, const xmlChar *)
{
    refuse(context, "it refers to an entity other than the predefined ones");
}

void onError(void *context, xmlErrorPtr error)
{
    // Canonical XML fails on a relative namespace URI, where libxml2 only warns.
    if (error && error->code == XML_WAR_NS_URI_RELATIVE) {
        refuse(context, "it declares a relative namespace URI");
        return;
    }
    if (!error || error->level < XML_ERR_ERROR)
        return;
    Verdict *verdict = verdictOf(context);
    // Code and place only: libxml2's messages quote the document's names and text.
    if (verdict->reason.empty()) {
        verdict->reason = "libxml2 error " + std::to_string(error->code) + " at line " + std::to_string(error->line) +
                          ", column " + std::to_string(error->int2);
        verdict->parserError = true;
    }
    // No further error is formatted and the loops end; unlike xmlStopParser, the input stays
    // where the parser's own pointers expect it.
    auto *parser = static_cast<xmlParserCtxtPtr>(context);
    parser->disableSAX = 1;
    parser->instate = XML_PARSER_EOF;
}

void countShape(Verdict *verdict, int namespaces, int attributes)
{
    ShapeCount &shape = *verdict->shape;
    if (verdict->beyond)
        return;
    const int counted = std::min(attributes + namespaces, MAXIMUM_ATTRIBUTES + 1);
    shape.attributes = std::max(shape.attributes, counted);
    if (counted > MAXIMUM_ATTRIBUTES) {
        verdict->beyond = true;
        return;
    }
    verdict->declared.push_back(namespaces);
    verdict->inScope += namespaces;
    shape.namespacesInScope = std::max(shape.namespacesInScope, verdict->inScope);
    verdict->beyond = verdict->inScope > MAXIMUM_NAMESPACES_IN_SCOPE;
}

void onStartElement(void *context, const xmlChar *localName, const xmlChar *prefix, const xmlChar *, int namespaces,
                    const xmlChar **namespaceList, int attributes, int defaulted, const xmlChar **attributeList)
{
    Verdict *verdict = verdictOf(context);
    if (verdict->shape)
        countShape(verdict, namespaces, attributes);
    if (verdict->canonical)
        verdict->canonical->startElement(localName, prefix, namespaces, namespaceList, attributes, defaulted,
                                         attributeList);
}

void onEndElement(void *context, const xmlChar *localName, const xmlChar *prefix, const xmlChar *)
{
    Verdict *verdict = verdictOf(context);
    if (verdict->canonical)
        verdict->canonical->endElement(localName, prefix);
    if (!verdict->shape || verdict->beyond || verdict->declared.empty())
        return;
    verdict->inScope -= verdict->declared.back();
    verdict->declared.pop_back();
}

// The events only the canonical text reads.
void onStartDocument(void *context)
{
    verdictOf(context)->canonical->startDocument(static_cast<xmlParserCtxtPtr>(context)->version);
}

void onDocumentType(void *context, const xmlChar *, const xmlChar *, const xmlChar *)
{
    verdictOf(context)->canonical->decline();
}

void onText(void *context, const xmlChar *text, int length)
{
    verdictOf(context)->canonical->text(text, length);
}

void onCData(void *context, const xmlChar *text, int length)
{
    verdictOf(context)->canonical->cdata(text, length);
}

void onComment(void *context, const xmlChar *)
{
    verdictOf(context)->canonical->comment();
}

void onProcessingInstruction(void *context, const xmlChar *target, const xmlChar *data)
{
    verdictOf(context)->canonical->processingInstruction(target, data);
}

xmlSAXHandler checkingHandler(bool countShape, bool canonical)
{
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    // SAX2 without element callbacks: namespaces are still checked, no tree is built.
    handler.initialized = XML_SAX2_MAGIC;
    handler.entityDecl = onEntityDeclaration;
    handler.unparsedEntityDecl = onUnparsedEntityDeclaration;
    handler.attributeDecl = onAttributeDeclaration;
    handler.getEntity = onEntityLookup;
    handler.getParameterEntity = onEntityLookup;
    handler.reference = onReference;
    handler.serror = onError;
    if (countShape || canonical) {
        handler.startElementNs = onStartElement;
        handler.endElementNs = onEndElement;
    }
    if (canonical) {
        handler.startDocument = onStartDocument;
        handler.internalSubset = onDocumentType;
        handler.externalSubset = onDocumentType;
        handler.characters = onText;
        handler.ignorableWhitespace = onText;
        handler.cdataBlock = onCData;
        handler.comment = onComment;
        handler.processingInstruction = onProcessingInstruction;
    }
    return handler;
}

void concludeFrom(xmlParserCtxtPtr context, Verdict *verdict)
{
    if (verdict->reason.empty() && (!context->wellFormed || !context->nsWellFormed)) {
        verdict->reason = "libxml2 error " + std::to_string(context->errNo) + " at line " +
                          std::to_string(lineOf(context));
        verdict->parserError = true;
    }
}

// Pedantic: a prefixed relative namespace URI is reported as an unprefixed one is.
constexpr int CHECK_OPTIONS = XML_PARSE_PEDANTIC;

// The push parser reads the caller's bytes in pieces: no copy of the whole text.
void pushParse(const char *data, size_t size, Verdict *verdict)
{
    xmlSAXHandler handler = checkingHandler(verdict->shape != nullptr, verdict->canonical != nullptr);
    const ParserContext context = pushParser(&handler, verdict, CHECK_OPTIONS);
    if (!context) {
        verdict->reason = "libxml2 has no memory for it";
        return;
    }
    pushAll(context.get(), data, size);
    concludeFrom(context.get(), verdict);
}

// The pull parser over a copy of the whole text.
void pullParse(const char *data, size_t size, Verdict *verdict)
{
    xmlSAXHandler handler = checkingHandler(verdict->shape != nullptr, verdict->canonical != nullptr);
    const size_t skip = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    const ParserContext context(xmlCreateMemoryParserCtxt(data + skip, int(size - skip)));
    if (!context) {
        verdict->reason = "libxml2 has no memory for it";
        return;
    }
    prepareParser(context.get(), &handler, verdict, CHECK_OPTIONS);
    xmlParseDocument(context.get());
    concludeFrom(context.get(), verdict);
}

} // namespace

void ParserContextRelease::operator()(xmlParserCtxtPtr context) const
{
    if (context->myDoc)
        xmlFreeDoc(context->myDoc);
    context->sax = nullptr;
    xmlFreeParserCtxt(context);
}

void prepareParser(xmlParserCtxtPtr context, xmlSAXHandler *handler, void *state, int options)
{
    xmlFree(context->sax);
    context->sax = handler;
    context->userData = context;
    context->_private = state;
    xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_IGNORE_ENC | options);
    // UTF-8 whatever its first bytes look like (a byte order mark is skipped); a known
    // encoding keeps libxml2 from guessing another one from them.
    xmlSwitchEncoding(context, XML_CHAR_ENCODING_UTF8);
    context->encoding = xmlStrdup(BAD_CAST "UTF-8");
}

ParserContext pushParser(xmlSAXHandler *handler, void *state, int options)
{
    ParserContext context(xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr));
    if (context)
        prepareParser(context.get(), handler, state, options);
    return context;
}

namespace {

constexpr size_t PIECE = 256 * 1024;

// Bytes of the input the parser has read past.
unsigned long readSoFar(xmlParserCtxtPtr context)
{
    return context->input ? context->input->consumed + (unsigned long)(context->input->cur - context->input->base) : 0;
}

} // namespace

void pushAll(xmlParserCtxtPtr context, const char *data, size_t size)
{
    size_t at = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    // libxml2 scans a token still open (a long attribute value or name) again with each
    // piece: while it stands still the pieces double, so that they stay few; once it moves on
    // they are small again, and so is what it holds.
    size_t piece = PIECE;
    while (context->instate != XML_PARSER_EOF) {
        const size_t length = std::min(piece, size - at);
        const bool last = at + length == size;
        const unsigned long before = readSoFar(context);
        xmlParseChunk(context, data + at, int(length), last ? 1 : 0);
        at += length;
        piece = readSoFar(context) == before ? piece * 2 : PIECE;
        if (last)
            break;
    }
}

bool checkWellFormed(const char *data, size_t size, TokenizedAttributes *tokenized, ShapeCount *shape,
                     StreamCanonicalizer *canonical)
{
    // Programs call it before their threads start; here for tests and tools.
    initializeXmlParser();
    std::string reason;
    if (size == 0) {
        reason = "it is empty";
    } else if (size > size_t(std::numeric_limits<int>::max())) {
        reason = "it is too large";
    } else {
        Verdict verdict;
        verdict.tokenized = tokenized;
        verdict.shape = shape;
        verdict.canonical = canonical;
        pushParse(data, size, &verdict);
        // libxml2's push parser refuses some well-formed texts its pull parser reads (a quote
        // in a processing instruction of the internal subset; a '>' in a SYSTEM literal before
        // a large one): a refusal of its own is confirmed by the pull parser, which pays for a
        // copy of the text on this path only. The pull parser takes a NUL for the text's end, so
        // a text holding one keeps the refusal.
        if (verdict.parserError && std::memchr(data, 0, size) == nullptr) {
            // What the push parser wrote before it stopped is not the document's.
            if (canonical)
                canonical->decline();
            Verdict again;
            if (tokenized)
                tokenized->clear();
            if (shape)
                *shape = ShapeCount();
            again.tokenized = tokenized;
            again.shape = shape;
            pullParse(data, size, &again);
            verdict.reason = again.reason.empty() ? std::string() : verdict.reason;
        }
        reason = verdict.reason;
    }
    if (reason.empty())
        return true;
    LOG(ERROR) << LOG_PREFIX << "The document is refused: " << reason;
    return false;
}

} // namespace detail

} // namespace velk::kxsigner::xades
