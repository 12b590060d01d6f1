// Canonical text of an element, written straight into a SHA-256 digest or a byte array.

#include "velk-xades-c14n.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include <QtDebug>

#include <easylogging++.h>

#include "velk-log-values.h"

namespace velk::kxsigner::xades {

namespace {

constexpr const char *LOG_PREFIX = "XaDES : ";

// ---- Sinks ---------------------------------------------------------------------------------

class ByteSink {
public:
    explicit ByteSink(QByteArray *out) : out_(out) {}
    void write(const char *data, size_t length) { out_->append(data, static_cast<int>(length)); }

private:
    QByteArray *out_;
};

class DigestSink {
public:
    DigestSink() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free), buffer_(new char[BUFFER_SIZE])
    {
        ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    }
    void write(const char *data, size_t length)
    {
        if (used_ + length > BUFFER_SIZE) {
            flush();
            if (length > BUFFER_SIZE) {
                update(data, length);
                return;
            }
        }
        std::memcpy(buffer_.get() + used_, data, length);
        used_ += length;
    }
    QByteArray finish()
    {
        flush();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(length));
    }

private:
    void flush()
    {
        update(buffer_.get(), used_);
        used_ = 0;
    }
    void update(const char *data, size_t length)
    {
        if (ok_ && length > 0)
            ok_ = EVP_DigestUpdate(context_.get(), data, length) == 1;
    }

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context_;
    bool ok_ = false;
    static constexpr size_t BUFFER_SIZE = 64 * 1024;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
};

// ---- Names ---------------------------------------------------------------------------------

constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

enum class AttributeKind { Declaration, Dropped, Plain };

AttributeKind kindOf(std::string_view name)
{
    if (!startsWith(name, "xmlns"))
        return AttributeKind::Plain;
    if (name.size() == 5 || name[5] == ':')
        return AttributeKind::Declaration;
    return AttributeKind::Dropped;
}

// "" for the default declaration; else the text after "xmlns:" up to the next ':'.
std::string_view declaredPrefix(std::string_view declaration)
{
    if (declaration.size() == 5)
        return std::string_view();
    std::string_view rest = declaration.substr(6);
    return rest.substr(0, rest.find(':'));
}

std::string_view prefixOf(std::string_view qualifiedName)
{
    const size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualifiedName.substr(0, colon);
}

std::string_view localNameOf(std::string_view qualifiedName)
{
    const size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

// ---- Writer --------------------------------------------------------------------------------

// Writes canonical XML. The layout whitespace that pugixml's indenting printer (indentation
// "", flag format_indent) puts into the returned document is part of it: a line feed before a
// start tag, comment or processing instruction unless it follows text, and before an end tag
// that follows anything but text. A document printed raw has none inside its element;
// outside it, the line feeds between the element and processing instructions are the same
// either way.
template <typename Sink>
class CanonicalWriter {
public:
    CanonicalWriter(Sink *sink, bool indented) : sink_(sink), indented_(indented) {}

    void raw(std::string_view text) { sink_->write(text.data(), text.size()); }

    void processingInstruction(const pugi::xml_node &pi)
    {
        lineBreakIfDue();
        raw("<?");
        raw(pi.name());
        if (*pi.value()) {
            raw(" ");
            readersLineEnds(pi.value());
        }
        raw("?>");
        newlineDue_ = true;
    }

    // A comment leaves nothing but the line breaks around it.
    void comment()
    {
        lineBreakIfDue();
        newlineDue_ = true;
    }

    // "<name"; the caller writes the attributes, then closeStartTag().
    void openStartTag(const char *name)
    {
        lineBreakIfDue();
        raw("<");
        raw(name);
    }
    void attribute(std::string_view name, const char *value)
    {
        raw(" ");
        raw(name);
        raw("=\"");
        escaped(value, true);
        raw("\"");
    }
    void closeStartTag()
    {
        raw(">");
        ++depth_;
        newlineDue_ = true;
    }

    // Text and CDATA sections alike.
    void text(const char *value)
    {
        escaped(value, false);
        newlineDue_ = false;
    }

    void endTag(const char *name, bool hadChildren)
    {
        if (hadChildren)
            lineBreakIfDue();
        raw("</");
        raw(name);
        raw(">");
        --depth_;
        newlineDue_ = true;
    }

    bool sawCarriageReturn() const { return sawCarriageReturn_; }

private:
    void lineBreakIfDue()
    {
        if (newlineDue_ && (indented_ || depth_ == 0))
            raw("\n");
    }

    // The parse keeps an instruction's CR LF and CR as they stand; every reader reads each as
    // a line feed.
    void readersLineEnds(const char *value)
    {
        for (const char *cr; (cr = std::strchr(value, '\r')) != nullptr; value = cr + (cr[1] == '\n' ? 2 : 1)) {
            sink_->write(value, static_cast<size_t>(cr - value));
            raw("\n");
        }
        raw(value);
    }

    static bool special(unsigned char c, bool attribute)
    {
        if (c < 0x20)
            return attribute || (c != '\t' && c != '\n');
        return c == '&' || c == '<' || (c == '>' && !attribute) || (attribute && c == '"');
    }

    // special() of every byte, for texts and for attribute values; the end of the value (NUL)
    // is special in both.
    using SpecialBytes = std::array<bool, 256>;
    static SpecialBytes specialBytes(bool attribute)
    {
        SpecialBytes table{};
        for (unsigned c = 0; c < 256; ++c)
            table[c] = special(static_cast<unsigned char>(c), attribute);
        return table;
    }

    void escaped(const char *value, bool attribute)
    {
        static const SpecialBytes inText = specialBytes(false);
        static const SpecialBytes inAttribute = specialBytes(true);
        const SpecialBytes &specials = attribute ? inAttribute : inText;
        const char *run = value;
        const char *p = value;
        for (;; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (!specials[c])
                continue;
            if (c == 0)
                break;
            sink_->write(run, static_cast<size_t>(p - run));
            run = p + 1;
            switch (c) {
            case '&': raw("&amp;"); break;
            case '<': raw("&lt;"); break;
            case '>': raw("&gt;"); break;
            case '"': raw("&quot;"); break;
            case '\t': raw("&#x9;"); break;
            case '\n': raw("&#xA;"); break;
            case '\r':
                // Written as a reference by the document's writer too, so a reader keeps it.
                sawCarriageReturn_ = sawCarriageReturn_ || !attribute;
                raw("&#xD;");
                break;
            default: {
                // Not a character of XML 1.0; written as pugixml writes it.
                const char reference[] = {'&', '#', static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10),
                                          ';'};
                sink_->write(reference, sizeof reference);
            }
            }
        }
        sink_->write(run, static_cast<size_t>(p - run));
    }

    Sink *sink_;
    const bool indented_;
    size_t depth_ = 0;  // elements open
    bool newlineDue_ = false;
    bool sawCarriageReturn_ = false;
};

// ---- Walk ----------------------------------------------------------------------------------

struct Frame {
    pugi::xml_node element;
    size_t scopeMark;         // the scope's undo entries of the parent end here
    bool hasChildren = false;
};

// A namespace in scope: prefix ("" for the default namespace) to URI.
struct Binding {
    std::string_view prefix;
    std::string_view uri;
};

struct PlainAttribute {
    std::string_view uri;
    std::string_view localName;
    const char *name;
    const char *value;
};

// An xml:* attribute of the apex or an ancestor; its nearness counts from the apex's first.
struct XmlAttribute {
    const char *name;
    const char *value;
    size_t nearness;
};

// The namespaces in scope, one entry a prefix, so that a lookup costs the same however many
// declarations enclose the element; what an element binds is undone when it ends.
class Scope {
public:
    using Map = std::map<std::string_view, std::string_view>;

    // URI bound to the prefix; "" when none.
    std::string_view lookup(std::string_view prefix) const
    {
        if (prefix == "xml")
            return XML_NAMESPACE;
        const auto found = bindings_.find(prefix);
        return found == bindings_.end() ? std::string_view() : found->second;
    }

    void bind(std::string_view prefix, std::string_view uri)
    {
        const auto [entry, added] = bindings_.try_emplace(prefix, uri);
        undo_.push_back({entry, added ? std::string_view() : entry->second, added});
        entry->second = uri;
    }

    size_t mark() const { return undo_.size(); }

    // Back to what was in scope at the mark. Entries are undone last first, so the one that
    // added a prefix is undone after every change of it, and its iterator is still valid.
    void undoTo(size_t mark)
    {
        while (undo_.size() > mark) {
            const Undo &undo = undo_.back();
            if (undo.added)
                bindings_.erase(undo.entry);
            else
                undo.entry->second = undo.previous;
            undo_.pop_back();
        }
    }

    // Every prefix in scope with its nearest declaration, in prefix order.
    const Map &bindings() const { return bindings_; }

private:
    struct Undo {
        Map::iterator entry;
        std::string_view previous;
        bool added;
    };

    Map bindings_;
    std::vector<Undo> undo_;
};

template <typename Sink>
class Canonicalizer {
public:
    Canonicalizer(const C14NRules *rules, Sink *sink)
        : rules_(rules), printer_(sink, rules->printer == Printer::Indented)
    {
    }

    bool run(pugi::xml_node *node)
    {
        // Only a start before the document element stands for the whole document; the root
        // element alone leaves out the processing instructions on either side of it.
        const bool wholeDocument =
            *node && node->type() != pugi::node_element && node->parent().type() == pugi::node_document;
        std::vector<pugi::xml_node> instructions;
        while (*node && node->type() != pugi::node_element) {
            if (node->type() == pugi::node_pi) {
                // The document's texts end at their NUL: a document holding one is refused before.
                LOG(INFO) << LOG_PREFIX << "Adding processing instruction "
                          << velk::logging::loggableText(std::string_view(node->name())) << " to the XML";
                instructions.push_back(*node);
            } else {
                LOG(INFO) << LOG_PREFIX << "Skipping node " << velk::logging::loggableText(std::string_view(node->name()));
            }
            *node = node->next_sibling();
        }
        if (!*node)
            return false;
        for (const pugi::xml_node &pi : instructions)
            printer_.processingInstruction(pi);

        openApex(*node);
        walk(*node);
        // A whole document: processing instructions after its element, each on a new line.
        if (wholeDocument) {
            for (pugi::xml_node after = node->next_sibling(); after; after = after.next_sibling()) {
                if (after.type() == pugi::node_pi)
                    printer_.processingInstruction(after);
            }
        }
        if (printer_.sawCarriageReturn())
            qDebug("Removing new line characters");
        return true;
    }

private:
    void walk(const pugi::xml_node &apex)
    {
        pugi::xml_node current = apex.first_child();
        while (!frames_.empty()) {
            if (current) {
                switch (current.type()) {
                case pugi::node_element:
                    if (current == rules_->excluded)
                        break;
                    frames_.back().hasChildren = true;
                    openDescendant(current);
                    current = current.first_child();
                    continue;
                case pugi::node_pcdata:
                case pugi::node_cdata:
                    frames_.back().hasChildren = true;
                    printer_.text(current.value());
                    break;
                case pugi::node_comment:
                    frames_.back().hasChildren = true;
                    printer_.comment();
                    break;
                case pugi::node_pi:
                    frames_.back().hasChildren = true;
                    printer_.processingInstruction(current);
                    break;
                default:
                    break;
                }
                current = current.next_sibling();
                continue;
            }
            Frame frame = frames_.back();
            frames_.pop_back();
            printer_.endTag(frame.element.name(), frame.hasChildren);
            scope_.undoTo(frame.scopeMark);
            if (frames_.empty())
                break;
            current = frame.element.next_sibling();
        }
    }

    // The apex carries every namespace in scope (the nearest declaration of each prefix) and
    // the xml:* attributes it inherits from its ancestors.
    void openApex(const pugi::xml_node &apex)
    {
        // The xml:* attributes are counted on the way: a deep chain may hold as many as the
        // document has elements.
        std::vector<pugi::xml_node> holders;
        size_t xmlAttributeCount = 0;
        for (pugi::xml_node holder = apex; holder.type() == pugi::node_element; holder = holder.parent()) {
            holders.push_back(holder);
            for (pugi::xml_attribute attribute = holder.first_attribute(); attribute; attribute = attribute.next_attribute())
                xmlAttributeCount += startsWith(attribute.name(), "xml:");
        }
        for (auto holder = holders.rbegin(); holder != holders.rend(); ++holder)
            bindDeclarations(*holder);

        frames_.push_back({apex, scope_.mark()});
        printer_.openStartTag(apex.name());
        for (const auto &[prefix, uri] : scope_.bindings()) {
            if (!uri.empty())
                writeDeclaration({prefix, uri});
        }
        // Ancestors' xml:* attributes, the nearest of each name, unless the apex has its own:
        // the apex's and then its ancestors' in order of nearness, sorted by name and that order,
        // the first of each name kept. Sorted by name they are sorted as attributes of one
        // namespace.
        std::vector<XmlAttribute> inherited;
        inherited.reserve(xmlAttributeCount);
        size_t ownCount = 0;
        for (size_t i = 0; i < holders.size(); ++i) {
            for (pugi::xml_attribute attribute = holders[i].first_attribute(); attribute; attribute = attribute.next_attribute()) {
                if (startsWith(attribute.name(), "xml:"))
                    inherited.push_back({attribute.name(), attribute.value(), inherited.size()});
            }
            if (i == 0)
                ownCount = inherited.size();
        }
        std::sort(inherited.begin(), inherited.end(), [](const XmlAttribute &a, const XmlAttribute &b) {
            const int order = std::strcmp(a.name, b.name);
            return order != 0 ? order < 0 : a.nearness < b.nearness;
        });
        size_t kept = 0;
        for (size_t i = 0; i < inherited.size(); ++i) {
            const XmlAttribute nearest = inherited[i];
            while (i + 1 < inherited.size() && std::strcmp(inherited[i + 1].name, nearest.name) == 0)
                ++i;
            if (nearest.nearness >= ownCount)
                inherited[kept++] = nearest;
        }
        inherited.resize(kept);
        writePlainAttributes(apex, inherited);
        printer_.closeStartTag();
    }

    void openDescendant(const pugi::xml_node &element)
    {
        frames_.push_back({element, scope_.mark()});
        printer_.openStartTag(element.name());
        // Only declarations that change what the parent has in scope are written.
        declarations_.clear();
        forEachDeclaration(element, [&](const Binding &binding) {
            if (binding.uri != scope_.lookup(binding.prefix))
                declarations_.push_back(binding);
        });
        if (!declarations_.empty()) {
            std::stable_sort(declarations_.begin(), declarations_.end(),
                             [](const Binding &a, const Binding &b) { return a.prefix < b.prefix; });
            for (size_t i = 0; i < declarations_.size(); ++i) {
                // A prefix declared twice on one element: the last declaration holds.
                if (i + 1 < declarations_.size() && declarations_[i + 1].prefix == declarations_[i].prefix)
                    continue;
                writeDeclaration(declarations_[i]);
            }
        }
        bindDeclarations(element);
        writePlainAttributes(element, {});
        printer_.closeStartTag();
    }

    // Calls `use` with each namespace declaration of the element, in attribute order.
    template <typename Use>
    static void forEachDeclaration(const pugi::xml_node &element, Use use)
    {
        for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
            const std::string_view name = attribute.name();
            if (kindOf(name) != AttributeKind::Declaration)
                continue;
            const std::string_view prefix = declaredPrefix(name);
            // "xml" is bound by definition and never declared in canonical XML.
            if (prefix == "xml" || prefix == "xmlns")
                continue;
            use(Binding{prefix, attribute.value()});
        }
    }

    void bindDeclarations(const pugi::xml_node &element)
    {
        forEachDeclaration(element, [&](const Binding &binding) { scope_.bind(binding.prefix, binding.uri); });
    }

    void writeDeclaration(const Binding &binding)
    {
        if (binding.prefix.empty()) {
            printer_.attribute("xmlns", std::string(binding.uri).c_str());
            return;
        }
        name_.assign("xmlns:").append(binding.prefix);
        printer_.attribute(name_, std::string(binding.uri).c_str());
    }

    // Attributes that are not namespace declarations, by namespace URI (none first) and then
    // local name; a name given twice keeps its last value. The inherited ones, already in that
    // order, are merged in after any of the element's own that sort the same.
    void writePlainAttributes(const pugi::xml_node &element, const std::vector<XmlAttribute> &inherited)
    {
        plain_.clear();
        for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
            if (kindOf(attribute.name()) == AttributeKind::Plain)
                plain_.push_back(plainAttribute(attribute.name(), attribute.value()));
        }
        if (plain_.size() > 1)
            std::stable_sort(plain_.begin(), plain_.end(), sortsBefore);
        PlainAttribute pending{};
        auto own = plain_.cbegin();
        auto other = inherited.cbegin();
        while (own != plain_.cend() || other != inherited.cend()) {
            PlainAttribute next{};
            if (other != inherited.cend())
                next = plainAttribute(other->name, other->value);
            if (own != plain_.cend() && (other == inherited.cend() || !sortsBefore(next, *own)))
                next = *own++;
            else
                ++other;
            if (pending.name && std::strcmp(pending.name, next.name) != 0)
                printer_.attribute(pending.name, pending.value);
            pending = next;
        }
        if (pending.name)
            printer_.attribute(pending.name, pending.value);
    }

    static bool sortsBefore(const PlainAttribute &a, const PlainAttribute &b)
    {
        // Most share a URI, often the XML namespace's own text: equal without a compare.
        const bool sameUri = (a.uri.data() == b.uri.data() && a.uri.size() == b.uri.size()) || a.uri == b.uri;
        return !sameUri ? a.uri < b.uri : a.localName < b.localName;
    }

    PlainAttribute plainAttribute(const char *name, const char *value) const
    {
        const std::string_view prefix = prefixOf(name);
        // An unprefixed attribute is in no namespace; an undeclared prefix sorts by its text.
        std::string_view uri;
        if (!prefix.empty()) {
            uri = scope_.lookup(prefix);
            if (uri.empty())
                uri = prefix;
        }
        return {uri, localNameOf(name), name, value};
    }

    const C14NRules *rules_;
    CanonicalWriter<Sink> printer_;
    std::vector<Frame> frames_;
    Scope scope_;
    std::vector<Binding> declarations_;
    std::vector<PlainAttribute> plain_;
    std::string name_;
};

} // namespace

QByteArray canonicalizeAndCalculateTreeDigest(const pugi::xml_document * /*document*/, pugi::xml_node *node,
                                              C14NRules *rules)
{
    if (!node || !rules)
        return QByteArray();
    DigestSink sink;
    Canonicalizer<DigestSink> canonicalizer(rules, &sink);
    if (!canonicalizer.run(node))
        return QByteArray();
    return sink.finish();
}

QByteArray canonicalText(const pugi::xml_document * /*document*/, pugi::xml_node *node, C14NRules *rules)
{
    QByteArray text;
    if (!node || !rules)
        return text;
    ByteSink sink(&text);
    Canonicalizer<ByteSink> canonicalizer(rules, &sink);
    if (!canonicalizer.run(node))
        return QByteArray();
    return text;
}

} // namespace velk::kxsigner::xades
