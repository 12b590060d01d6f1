// Canonical text of a whole document from libxml2's SAX2 events, written as they come.

#include "velk-xades-c14n-events.h"
#include "velk-xades-c14n-stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "velk-xades-c14n-parts.h"
#include "velk-xades-internal.h"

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

// The digest or the text.
class EitherSink {
public:
    explicit EitherSink(QByteArray *text) : bytes_(text) {}
    void write(const char *data, size_t length)
    {
        if (bytes_)
            bytes_->append(data, static_cast<int>(length));
        else
            digest_.write(data, length);
    }
    QByteArray finish() { return digest_.finish(); }

private:
    QByteArray *bytes_;
    canonical::DigestSink digest_;
};

// libxml2 without entity replacement hands a '&' of an attribute value over as "&#38;" and
// every other character as it stands: so "&#38;" is read back as '&' wherever it appears.
std::string_view ampersandsRead(std::string_view value, std::string *scratch)
{
    if (value.find('&') == std::string_view::npos)
        return value;
    scratch->clear();
    for (size_t at = 0; at < value.size();) {
        const size_t found = value.find("&#38;", at);
        scratch->append(value.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos)
            break;
        scratch->push_back('&');
        at = found + 5;
    }
    return *scratch;
}

} // namespace

// The names, prefixes and namespace URIs libxml2 hands over live in the parser's dictionary
// until the parse ends, so the scope holds views of them; attribute values and texts are read
// during their event only.
struct StreamCanonicalizer::State {
    explicit State(QByteArray *text) : sink(text), printer(&sink, false) {}

    std::string_view qualifiedName(const xmlChar *localName, const xmlChar *prefix)
    {
        if (!prefix)
            return textOf(localName);
        name.assign(textOf(prefix)).append(":").append(textOf(localName));
        return name;
    }

    bool open() const { return !declined && !marks.empty(); }

    EitherSink sink;
    CanonicalWriter<EitherSink> printer;
    Scope scope;
    std::vector<size_t> marks;      // per open element: the scope's mark at its start
    std::vector<bool> hadChildren;  // per open element
    std::vector<Binding> declarations;
    std::vector<PlainAttribute> plain;
    std::vector<std::string> names;
    std::vector<std::string> values;
    std::string name;
    bool declined = false;
    bool sawElement = false;
    bool cdataEndedInCarriageReturn = false;
};

StreamCanonicalizer::StreamCanonicalizer(QByteArray *text) : state_(std::make_unique<State>(text)) {}

StreamCanonicalizer::~StreamCanonicalizer() = default;

void StreamCanonicalizer::decline()
{
    state_->declined = true;
}

bool StreamCanonicalizer::complete() const
{
    return !state_->declined && state_->sawElement && state_->marks.empty();
}

QByteArray StreamCanonicalizer::digest()
{
    return complete() ? state_->sink.finish() : QByteArray();
}

void StreamCanonicalizer::startDocument(const xmlChar *version)
{
    if (version && textOf(version) != "1.0")
        decline();
}

void StreamCanonicalizer::startElement(const xmlChar *localName, const xmlChar *prefix, int namespaceCount,
                                       const xmlChar **namespaces, int attributeCount, int defaulted,
                                       const xmlChar **attributes)
{
    State &s = *state_;
    if (s.declined)
        return;
    if (defaulted != 0) {
        decline();
        return;
    }
    for (int i = 0; i < attributeCount; ++i) {
        // Named "xmlns..." without declaring: the tree's form leaves it out.
        if (!attributes[i * 5 + 1] && canonical::startsWith(textOf(attributes[i * 5]), "xmlns")) {
            decline();
            return;
        }
    }
    // The document element carries every namespace in scope; below it a declaration is
    // written where it changes what the parent has in scope. Then the attributes in canonical
    // order.
    const bool apex = s.marks.empty();
    if (!apex)
        s.hadChildren.back() = true;
    s.sawElement = true;
    s.marks.push_back(s.scope.mark());
    s.hadChildren.push_back(false);
    s.printer.openStartTag(s.qualifiedName(localName, prefix));

    s.declarations.clear();
    for (int i = 0; i < namespaceCount; ++i) {
        const Binding binding{textOf(namespaces[i * 2]), textOf(namespaces[i * 2 + 1])};
        // "xml" is bound by definition and never declared in canonical XML.
        if (binding.prefix == "xml")
            continue;
        if (apex ? !binding.uri.empty() : binding.uri != s.scope.lookup(binding.prefix))
            s.declarations.push_back(binding);
        s.scope.bind(binding.prefix, binding.uri);
    }
    std::sort(s.declarations.begin(), s.declarations.end(),
              [](const Binding &a, const Binding &b) { return a.prefix < b.prefix; });
    for (const Binding &binding : s.declarations) {
        if (binding.prefix.empty()) {
            s.printer.attribute("xmlns", binding.uri);
        } else {
            s.name.assign("xmlns:").append(binding.prefix);
            s.printer.attribute(s.name, binding.uri);
        }
    }

    s.plain.clear();
    if (s.names.size() < size_t(attributeCount)) {
        s.names.resize(size_t(attributeCount));
        s.values.resize(size_t(attributeCount));
    }
    for (int i = 0; i < attributeCount; ++i) {
        const xmlChar *const *attribute = attributes + i * 5;
        const std::string_view local = textOf(attribute[0]);
        std::string &name = s.names[size_t(i)];
        if (attribute[1])
            name.assign(textOf(attribute[1])).append(":").append(local);
        else
            name.assign(local);
        const char *value = reinterpret_cast<const char *>(attribute[3]);
        const std::string_view given(value, size_t(reinterpret_cast<const char *>(attribute[4]) - value));
        s.plain.push_back({textOf(attribute[2]), local, name, ampersandsRead(given, &s.values[size_t(i)])});
    }
    std::stable_sort(s.plain.begin(), s.plain.end(), canonical::sortsBefore);
    for (const PlainAttribute &attribute : s.plain)
        s.printer.attribute(attribute.name, attribute.value);
    s.printer.closeStartTag();
}

void StreamCanonicalizer::endElement(const xmlChar *localName, const xmlChar *prefix)
{
    State &s = *state_;
    if (!s.open())
        return;
    s.printer.endTag(s.qualifiedName(localName, prefix), s.hadChildren.back());
    s.scope.undoTo(s.marks.back());
    s.marks.pop_back();
    s.hadChildren.pop_back();
}

void StreamCanonicalizer::text(const xmlChar *text, int length)
{
    State &s = *state_;
    if (!s.open())
        return;
    s.cdataEndedInCarriageReturn = false;
    s.hadChildren.back() = true;
    s.printer.text(std::string_view(reinterpret_cast<const char *>(text), size_t(length)));
}

// libxml2's push parser hands a CDATA section over with its line ends as sent, in pieces; every
// reader (the tree too) reads CR LF and CR as LF. A piece that starts with the LF of a CR that
// ended the one before may be the same line end or two sections: declined.
void StreamCanonicalizer::cdata(const xmlChar *text, int length)
{
    State &s = *state_;
    if (!s.open())
        return;
    std::string_view rest(reinterpret_cast<const char *>(text), size_t(length));
    if (s.cdataEndedInCarriageReturn && !rest.empty() && rest.front() == '\n') {
        decline();
        return;
    }
    s.cdataEndedInCarriageReturn = !rest.empty() && rest.back() == '\r';
    s.hadChildren.back() = true;
    for (size_t cr; (cr = rest.find('\r')) != std::string_view::npos;) {
        s.printer.text(rest.substr(0, cr));
        s.printer.text("\n");
        rest.remove_prefix(cr + (cr + 1 < rest.size() && rest[cr + 1] == '\n' ? 2 : 1));
    }
    s.printer.text(rest);
}

void StreamCanonicalizer::comment()
{
    State &s = *state_;
    // Outside the document element a comment leaves nothing, not even a line break.
    if (!s.open())
        return;
    s.hadChildren.back() = true;
    s.printer.comment();
}

void StreamCanonicalizer::processingInstruction(const xmlChar *target, const xmlChar *data)
{
    State &s = *state_;
    if (s.declined)
        return;
    if (!s.marks.empty())
        s.hadChildren.back() = true;
    s.printer.processingInstruction(textOf(target), data ? reinterpret_cast<const char *>(data) : "");
}

QByteArray streamedDocumentDigest(std::string_view bytes)
{
    StreamCanonicalizer canonicalizer;
    if (!checkWellFormed(bytes.data(), bytes.size(), nullptr, nullptr, &canonicalizer))
        return QByteArray();
    return canonicalizer.digest();
}

QByteArray streamedCanonicalText(std::string_view bytes)
{
    QByteArray text;
    StreamCanonicalizer canonicalizer(&text);
    if (!checkWellFormed(bytes.data(), bytes.size(), nullptr, nullptr, &canonicalizer) || !canonicalizer.complete())
        return QByteArray();
    return text;
}

} // namespace velk::kxsigner::xades::detail
