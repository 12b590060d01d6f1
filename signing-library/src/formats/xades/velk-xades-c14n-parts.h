#pragma once

// The pieces both canonicalisers share, the tree's (velk-xades-c14n.cpp) and the stream's
// (velk-xades-c14n-stream.cpp): the sinks, the printer of canonical text, the namespaces in
// scope and the order of attributes. One printer, so that the two write the same bytes.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include <QByteArray>

namespace velk::kxsigner::xades::canonical {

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

inline constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

inline bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

enum class AttributeKind { Declaration, Dropped, Plain };

inline AttributeKind kindOf(std::string_view name)
{
    if (!startsWith(name, "xmlns"))
        return AttributeKind::Plain;
    if (name.size() == 5 || name[5] == ':')
        return AttributeKind::Declaration;
    return AttributeKind::Dropped;
}

// "" for the default declaration; else the text after "xmlns:" up to the next ':'.
inline std::string_view declaredPrefix(std::string_view declaration)
{
    if (declaration.size() == 5)
        return std::string_view();
    std::string_view rest = declaration.substr(6);
    return rest.substr(0, rest.find(':'));
}

inline std::string_view prefixOf(std::string_view qualifiedName)
{
    const size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualifiedName.substr(0, colon);
}

inline std::string_view localNameOf(std::string_view qualifiedName)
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

    // `value` ends at its NUL.
    void processingInstruction(std::string_view target, const char *value)
    {
        lineBreakIfDue();
        raw("<?");
        raw(target);
        if (*value) {
            raw(" ");
            readersLineEnds(value);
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
    void openStartTag(std::string_view name)
    {
        lineBreakIfDue();
        raw("<");
        raw(name);
    }
    void attribute(std::string_view name, std::string_view value)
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
    void text(std::string_view value)
    {
        escaped(value, false);
        newlineDue_ = false;
    }

    void endTag(std::string_view name, bool hadChildren)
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

    // special() of every byte, for texts and for attribute values.
    using SpecialBytes = std::array<bool, 256>;
    static SpecialBytes specialBytes(bool attribute)
    {
        SpecialBytes table{};
        for (unsigned c = 0; c < 256; ++c)
            table[c] = special(static_cast<unsigned char>(c), attribute);
        return table;
    }

    void escaped(std::string_view value, bool attribute)
    {
        static const SpecialBytes inText = specialBytes(false);
        static const SpecialBytes inAttribute = specialBytes(true);
        const SpecialBytes &specials = attribute ? inAttribute : inText;
        const char *run = value.data();
        const char *const end = run + value.size();
        for (const char *p = run; p != end; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (!specials[c])
                continue;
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
        sink_->write(run, static_cast<size_t>(end - run));
    }

    Sink *sink_;
    const bool indented_;
    size_t depth_ = 0;  // elements open
    bool newlineDue_ = false;
    bool sawCarriageReturn_ = false;
};

// ---- Scope -----

// A namespace in scope: prefix ("" for the default namespace) to URI.
struct Binding {
    std::string_view prefix;
    std::string_view uri;
};

// An attribute that is not a namespace declaration, with the URI it sorts by.
struct PlainAttribute {
    std::string_view uri;
    std::string_view localName;
    std::string_view name;
    std::string_view value;
};

// Canonical order: by namespace URI (none first), then local name.
inline bool sortsBefore(const PlainAttribute &a, const PlainAttribute &b)
{
    // Most share a URI, often the XML namespace's own text: equal without a compare.
    const bool sameUri = (a.uri.data() == b.uri.data() && a.uri.size() == b.uri.size()) || a.uri == b.uri;
    return !sameUri ? a.uri < b.uri : a.localName < b.localName;
}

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

} // namespace velk::kxsigner::xades::canonical
