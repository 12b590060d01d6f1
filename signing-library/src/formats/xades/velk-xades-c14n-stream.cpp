// Canonical text of a whole document from libxml2's SAX2 events, written as they come.

#include "velk-xades-c14n-stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "velk-xades-c14n-parts.h"
#include "velk-xades-push-parse.h"

namespace velk::kxsigner::xades::detail {

namespace {

using canonical::Binding;
using canonical::CanonicalWriter;
using canonical::PlainAttribute;
using canonical::Scope;

std::string_view textOf(const xmlChar *text)
{
    return text ? std::string_view(reinterpret_cast<const char *>(text)) : std::string_view();
}

// The names, prefixes and namespace URIs libxml2 hands over live in the parser's dictionary
// until the parse ends, so the scope holds views of them; attribute values and texts are read
// during their event only.
template <typename Sink>
class StreamCanonicalizer {
public:
    explicit StreamCanonicalizer(Sink *sink) : printer_(sink, false) {}

    // False when it declined.
    bool run(std::string_view bytes)
    {
        xmlSAXHandler handler;
        std::memset(&handler, 0, sizeof handler);
        handler.initialized = XML_SAX2_MAGIC;
        handler.startDocument = onStartDocument;
        handler.internalSubset = onDocumentType;
        handler.externalSubset = onDocumentType;
        handler.getEntity = onEntityLookup;
        handler.getParameterEntity = onEntityLookup;
        handler.reference = onReference;
        handler.serror = onError;
        handler.startElementNs = onStartElement;
        handler.endElementNs = onEndElement;
        handler.characters = onText;
        handler.ignorableWhitespace = onText;
        handler.cdataBlock = onCData;
        handler.comment = onComment;
        handler.processingInstruction = onProcessingInstruction;
        // Entities replaced: attribute values come with their references read, as the tree's.
        const ParserContext context = pushParser(&handler, this, XML_PARSE_NOENT);
        if (!context)
            return false;
        pushAll(context.get(), bytes.data(), bytes.size());
        return !declined_ && context->wellFormed && context->nsWellFormed && sawElement_ && marks_.empty();
    }

private:
    static StreamCanonicalizer *of(void *context)
    {
        return static_cast<StreamCanonicalizer *>(static_cast<xmlParserCtxtPtr>(context)->_private);
    }

    static void decline(void *context)
    {
        of(context)->declined_ = true;
        xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
    }

    static void onStartDocument(void *context)
    {
        const xmlChar *version = static_cast<xmlParserCtxtPtr>(context)->version;
        if (version && textOf(version) != "1.0")
            decline(context);
    }

    static void onDocumentType(void *context, const xmlChar *, const xmlChar *, const xmlChar *) { decline(context); }

    static xmlEntityPtr onEntityLookup(void *context, const xmlChar *)
    {
        decline(context);
        return nullptr;
    }

    static void onReference(void *context, const xmlChar *) { decline(context); }

    static void onError(void *context, xmlErrorPtr error)
    {
        if (error && error->level >= XML_ERR_ERROR)
            decline(context);
    }

    static void onStartElement(void *context, const xmlChar *localName, const xmlChar *prefix, const xmlChar *,
                               int namespaceCount, const xmlChar **namespaces, int attributeCount, int defaulted,
                               const xmlChar **attributes)
    {
        StreamCanonicalizer *self = of(context);
        if (defaulted != 0) {
            decline(context);
            return;
        }
        for (int i = 0; i < attributeCount; ++i) {
            // Named "xmlns..." without declaring: the tree's form leaves it out.
            if (!attributes[i * 5 + 1] && canonical::startsWith(textOf(attributes[i * 5]), "xmlns")) {
                decline(context);
                return;
            }
        }
        self->openElement(localName, prefix, namespaceCount, namespaces, attributeCount, attributes);
    }

    static void onEndElement(void *context, const xmlChar *localName, const xmlChar *prefix, const xmlChar *)
    {
        StreamCanonicalizer *self = of(context);
        if (self->declined_ || self->marks_.empty())
            return;
        self->printer_.endTag(self->qualifiedName(localName, prefix), self->hadChildren_.back());
        self->scope_.undoTo(self->marks_.back());
        self->marks_.pop_back();
        self->hadChildren_.pop_back();
    }

    static void onText(void *context, const xmlChar *text, int length)
    {
        StreamCanonicalizer *self = of(context);
        if (self->declined_ || self->marks_.empty())
            return;
        self->cdataEndedInCarriageReturn_ = false;
        self->hadChildren_.back() = true;
        self->printer_.text(std::string_view(reinterpret_cast<const char *>(text), size_t(length)));
    }

    // libxml2's push parser hands a CDATA section over with its line ends as sent, in pieces;
    // every reader (the tree too) reads CR LF and CR as LF. A piece that starts with the LF of
    // a CR that ended the one before may be the same line end or two sections: declined.
    static void onCData(void *context, const xmlChar *text, int length)
    {
        StreamCanonicalizer *self = of(context);
        if (self->declined_ || self->marks_.empty())
            return;
        std::string_view rest(reinterpret_cast<const char *>(text), size_t(length));
        if (self->cdataEndedInCarriageReturn_ && !rest.empty() && rest.front() == '\n') {
            decline(context);
            return;
        }
        self->cdataEndedInCarriageReturn_ = !rest.empty() && rest.back() == '\r';
        self->hadChildren_.back() = true;
        for (size_t cr; (cr = rest.find('\r')) != std::string_view::npos;) {
            self->printer_.text(rest.substr(0, cr));
            self->printer_.text("\n");
            rest.remove_prefix(cr + (cr + 1 < rest.size() && rest[cr + 1] == '\n' ? 2 : 1));
        }
        self->printer_.text(rest);
    }

    static void onComment(void *context, const xmlChar *)
    {
        StreamCanonicalizer *self = of(context);
        // Outside the document element a comment leaves nothing, not even a line break.
        if (self->declined_ || self->marks_.empty())
            return;
        self->hadChildren_.back() = true;
        self->printer_.comment();
    }

    static void onProcessingInstruction(void *context, const xmlChar *target, const xmlChar *data)
    {
        StreamCanonicalizer *self = of(context);
        if (self->declined_)
            return;
        if (!self->marks_.empty())
            self->hadChildren_.back() = true;
        self->printer_.processingInstruction(textOf(target), data ? reinterpret_cast<const char *>(data) : "");
    }

    std::string_view qualifiedName(const xmlChar *localName, const xmlChar *prefix)
    {
        if (!prefix)
            return textOf(localName);
        name_.assign(textOf(prefix)).append(":").append(textOf(localName));
        return name_;
    }

    // The document element carries every namespace in scope; below it a declaration is
    // written where it changes what the parent has in scope. Then the attributes in canonical
    // order.
    void openElement(const xmlChar *localName, const xmlChar *prefix, int namespaceCount, const xmlChar **namespaces,
                     int attributeCount, const xmlChar **attributes)
    {
        const bool apex = marks_.empty();
        if (!apex)
            hadChildren_.back() = true;
        sawElement_ = true;
        marks_.push_back(scope_.mark());
        hadChildren_.push_back(false);
        printer_.openStartTag(qualifiedName(localName, prefix));

        declarations_.clear();
        for (int i = 0; i < namespaceCount; ++i) {
            const Binding binding{textOf(namespaces[i * 2]), textOf(namespaces[i * 2 + 1])};
            // "xml" is bound by definition and never declared in canonical XML.
            if (binding.prefix == "xml")
                continue;
            if (apex ? !binding.uri.empty() : binding.uri != scope_.lookup(binding.prefix))
                declarations_.push_back(binding);
            scope_.bind(binding.prefix, binding.uri);
        }
        std::sort(declarations_.begin(), declarations_.end(),
                  [](const Binding &a, const Binding &b) { return a.prefix < b.prefix; });
        for (const Binding &binding : declarations_) {
            if (binding.prefix.empty()) {
                printer_.attribute("xmlns", binding.uri);
            } else {
                name_.assign("xmlns:").append(binding.prefix);
                printer_.attribute(name_, binding.uri);
            }
        }

        plain_.clear();
        names_.resize(size_t(attributeCount));
        for (int i = 0; i < attributeCount; ++i) {
            const xmlChar *const *attribute = attributes + i * 5;
            const std::string_view local = textOf(attribute[0]);
            std::string &name = names_[size_t(i)];
            if (attribute[1])
                name.assign(textOf(attribute[1])).append(":").append(local);
            else
                name.assign(local);
            const char *value = reinterpret_cast<const char *>(attribute[3]);
            plain_.push_back({textOf(attribute[2]), local, name,
                              std::string_view(value, size_t(reinterpret_cast<const char *>(attribute[4]) - value))});
        }
        std::stable_sort(plain_.begin(), plain_.end(), canonical::sortsBefore);
        for (const PlainAttribute &attribute : plain_)
            printer_.attribute(attribute.name, attribute.value);
        printer_.closeStartTag();
    }

    CanonicalWriter<Sink> printer_;
    Scope scope_;
    std::vector<size_t> marks_;      // per open element: the scope's mark at its start
    std::vector<bool> hadChildren_;  // per open element
    std::vector<Binding> declarations_;
    std::vector<PlainAttribute> plain_;
    std::vector<std::string> names_;
    std::string name_;
    bool declined_ = false;
    bool sawElement_ = false;
    bool cdataEndedInCarriageReturn_ = false;
};

template <typename Sink>
bool streamed(std::string_view bytes, Sink *sink)
{
    StreamCanonicalizer<Sink> canonicalizer(sink);
    return canonicalizer.run(bytes);
}

} // namespace

QByteArray streamedDocumentDigest(std::string_view bytes)
{
    canonical::DigestSink sink;
    if (!streamed(bytes, &sink))
        return QByteArray();
    return sink.finish();
}

QByteArray streamedCanonicalText(std::string_view bytes)
{
    QByteArray text;
    canonical::ByteSink sink(&text);
    if (!streamed(bytes, &sink))
        return QByteArray();
    return text;
}

} // namespace velk::kxsigner::xades::detail
