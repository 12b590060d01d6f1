// Canonical text of an element, written straight into a SHA-256 digest or a byte array.

#include "velk-xades-c14n.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include <QtDebug>

#include <easylogging++.h>

namespace velk::kxsigner::xades {

namespace {

constexpr const char *LOG_PREFIX = "XaDES : ";

// ---- Sinks ---------------------------------------------------------------------------------

class ByteSink {
public:
    // The array belongs to the caller and must outlive the sink.
    explicit ByteSink(QByteArray *out) : out_(out) {}
    void write(const char *data, size_t length) { out_->append(data, static_cast<int>(length)); }

private:
    QByteArray *out_;
};

// Hashes through a buffer because the printer writes in pieces as small as one character. A
// failure in any step clears ok_ for good, and it shows once, as an empty result from finish().
class DigestSink {
public:
    DigestSink() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free), buffer_(new char[BUFFER_SIZE])
    {
        ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    }
    void write(const char *data, size_t length)
    {
        // Flushing first keeps the bytes in order. With 65,530 bytes held, a write of 10 would
        // pass 65,536, so the buffer is emptied and restarts with those 10; a write of 70,000 goes
        // straight to the digest after the flush.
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
    // The last bytes are still in the buffer and must be flushed before the digest is closed. It
    // ends the digest context, so call it once, after the last write.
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

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

enum class AttributeKind { Declaration, Dropped, Plain };

// "xmlns" and "xmlns:a" are declarations, "id" is plain. A name such as "xmlnsfoo" is dropped:
// neither the declaration pass nor the plain one picks it up, so it is absent from the output.
AttributeKind kindOf(std::string_view name)
{
    if (!startsWith(name, "xmlns"))
        return AttributeKind::Plain;
    // The size test comes first so that name[5] is read on longer names only.
    if (name.size() == 5 || name[5] == ':')
        return AttributeKind::Declaration;
    return AttributeKind::Dropped;
}

// "xmlns" for the default declaration; else the text after "xmlns:" up to the next ':'.
std::string_view declaredPrefix(std::string_view declaration)
{
    if (declaration.size() == 5)
        return declaration;
    std::string_view rest = declaration.substr(6);
    return rest.substr(0, rest.find(':'));
}

// Next UTF-16 code unit of a UTF-8 text (0 at its end); an invalid byte reads as U+FFFD.
class Utf16Units {
public:
    explicit Utf16Units(const char *text) : p_(reinterpret_cast<const unsigned char *>(text)) {}

    // The position stays on the terminating zero, so further calls at the end keep returning 0.
    unsigned next()
    {
        if (low_) {
            const unsigned unit = low_;
            low_ = 0;
            return unit;
        }
        const unsigned c = *p_;
        if (c == 0)
            return 0;
        ++p_;
        if (c < 0x80)
            return c;
        int extra = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
        if (extra < 0 || c >= 0xF5)
            return 0xFFFD;
        unsigned code = c & (0x3F >> extra);
        for (int i = 0; i < extra; ++i) {
            // The terminating zero fails this test as well, so a sequence cut short is not read
            // past the end. Just the lead byte has been consumed by then; the bytes after it are
            // read afresh.
            if ((p_[i] & 0xC0) != 0x80)
                return 0xFFFD;
            code = (code << 6) | (p_[i] & 0x3F);
        }
        p_ += extra;
        if (code < 0x10000)
            return code;
        // A character above U+FFFF takes two calls. U+1F600 leaves 0xF600 here, which gives 0xD83D
        // now and 0xDE00, kept in low_, on the next call.
        code -= 0x10000;
        low_ = 0xDC00 + (code & 0x3FF);
        return 0xD800 + (code >> 10);
    }

private:
    const unsigned char *p_;
    unsigned low_ = 0;
};

// UTF-16 order differs from byte order above U+FFFF: U+10000 starts with unit 0xD800 and so sorts
// before U+FFFD, while its UTF-8 bytes sort after. Equal texts give false, as the sort requires of
// a strict order.
bool utf16Less(const char *a, const char *b)
{
    Utf16Units left(a), right(b);
    for (;;) {
        const unsigned x = left.next();
        const unsigned y = right.next();
        if (x != y)
            return x < y;
        if (x == 0)
            return false;
    }
}

// ---- Printer -------------------------------------------------------------------------------

template <typename Sink>
class Printer {
public:
    explicit Printer(Sink *sink) : sink_(sink) {}

    void raw(std::string_view text) { sink_->write(text.data(), text.size()); }

    void processingInstruction(const pugi::xml_node &pi)
    {
        lineBreakIfDue();
        raw("<?");
        raw(pi.name());
        if (*pi.value()) {
            raw(" ");
            raw(pi.value());
        }
        raw("?>");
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
    // A line break is noted here, not written, because what follows decides whether it appears:
    // text cancels it, a child element or instruction writes it.
    void closeStartTag()
    {
        raw(">");
        newlineDue_ = true;
    }

    void text(const char *value)
    {
        escaped(value, false);
        newlineDue_ = false;
    }

    // An element without children closes on the same line. For a holding an empty b, the output is
    // <a>, line feed, <b></b>, line feed, </a>; if text x comes before b, it is <a>x<b></b>, line
    // feed, </a>.
    void endTag(const char *name, bool hadChildren)
    {
        if (hadChildren)
            lineBreakIfDue();
        raw("</");
        raw(name);
        raw(">");
        newlineDue_ = true;
    }

    bool sawCarriageReturn() const { return sawCarriageReturn_; }

private:
    void lineBreakIfDue()
    {
        if (newlineDue_)
            raw("\n");
    }

    // A tab is kept as it is in both places, a line feed in text but not in attribute values, and
    // the double quote needs escaping just inside attributes.
    static bool special(unsigned char c, bool attribute)
    {
        if (c < 0x20)
            return attribute ? c != '\t' : (c != '\t' && c != '\n');
        return c == '&' || c == '<' || c == '>' || (attribute && c == '"');
    }

    // Copies the stretch between two special characters in one write. For a<b it writes "a", then
    // "&lt;", and the final write after the loop delivers "b".
    void escaped(const char *value, bool attribute)
    {
        const char *run = value;
        const char *p = value;
        for (; *p; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (!special(c, attribute))
                continue;
            sink_->write(run, static_cast<size_t>(p - run));
            run = p + 1;
            switch (c) {
            case '&': raw("&amp;"); break;
            case '<': raw("&lt;"); break;
            case '>': raw("&gt;"); break;
            case '"': raw("&quot;"); break;
            case '\r':
                if (!attribute) {
                    // Text keeps no carriage return: it becomes a line feed.
                    sawCarriageReturn_ = true;
                    raw("\n");
                    break;
                }
                [[fallthrough]];
            // The characters arriving here are below 0x20, so two decimal digits suffice: a line
            // feed in an attribute becomes &#10;, a carriage return &#13;.
            default: {
                const char reference[] = {'&', '#', static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10),
                                          ';'};
                sink_->write(reference, sizeof reference);
            }
            }
        }
        sink_->write(run, static_cast<size_t>(p - run));
    }

    Sink *sink_;
    bool newlineDue_ = false;
    bool sawCarriageReturn_ = false;
};

// ---- Walk ----------------------------------------------------------------------------------

struct Frame {
    pugi::xml_node element;
    size_t renderedMark;      // rendered prefixes of the ancestors end here
    bool hasChildren = false;
    bool skippedExcluded = false;
};

template <typename Sink>
class Canonicalizer {
public:
    Canonicalizer(const pugi::xml_document *document, const C14NRules *rules, Sink *sink)
        : document_(document), rules_(rules), printer_(sink)
    {
    }

    // Moves the caller's node forward along its siblings to the first element, which becomes the
    // apex, so the handle may differ afterwards. Returns false when there is no element.
    bool run(pugi::xml_node *node)
    {
        std::vector<pugi::xml_node> instructions;
        while (*node && node->type() != pugi::node_element) {
            if (node->type() == pugi::node_pi) {
                LOG(INFO) << LOG_PREFIX << "Adding processing instruction " << node->name() << " to the XML";
                instructions.push_back(*node);
            } else {
                LOG(INFO) << LOG_PREFIX << "Skipping node " << node->name();
            }
            *node = node->next_sibling();
        }
        if (!*node)
            return false;
        // Instructions are held back until an element is found, so that a false return leaves the
        // sink with nothing written.
        for (const pugi::xml_node &pi : instructions)
            printer_.processingInstruction(pi);

        // openApex() pushes the first frame, and walk() runs for as long as there are frames, so
        // this order is required.
        openApex(*node);
        walk(*node);
        if (printer_.sawCarriageReturn())
            qDebug("Removing new line characters");
        return true;
    }

private:
    // Depth-first walk with its own stack, so deep nesting does not use up the call stack. A null
    // current means the children of the top frame are done: its end tag is written and the walk
    // goes on with its next sibling.
    void walk(const pugi::xml_node &apex)
    {
        pugi::xml_node current = apex.first_child();
        while (!frames_.empty()) {
            if (current) {
                const pugi::xml_node_type type = current.type();
                if (type == pugi::node_element) {
                    // The whole subtree is passed over, since its children are never entered. The
                    // apex is opened without this check.
                    if (current == rules_->excluded) {
                        frames_.back().skippedExcluded = true;
                    } else {
                        frames_.back().hasChildren = true;
                        openDescendant(current);
                        current = current.first_child();
                        continue;
                    }
                } else if (type == pugi::node_pcdata) {
                    frames_.back().hasChildren = true;
                    printer_.text(current.value());
                }
                current = current.next_sibling();
                continue;
            }
            Frame frame = frames_.back();
            frames_.pop_back();
            // Both line feeds go through text(), which cancels any pending break, so endTag() adds
            // none: an element a holding nothing but the excluded node gives <a>, two line feeds,
            // </a>.
            if (frame.skippedExcluded) {
                // What the enveloped-signature transform leaves where the signature was.
                printer_.text("\n");
                printer_.text("\n");
                frame.hasChildren = true;
            }
            printer_.endTag(frame.element.name(), frame.hasChildren);
            // Forgets the declarations this element wrote; they are out of scope for its siblings,
            // which must write their own.
            rendered_.resize(frame.renderedMark);
            if (frames_.empty())
                break;
            current = frame.element.next_sibling();
        }
    }

    void openApex(const pugi::xml_node &apex)
    {
        // The declarations in scope: the document element's, then each ancestor's down to
        // the apex's own, a nearer one replacing a farther one of the same name.
        std::vector<pugi::xml_node> holders;
        for (pugi::xml_node holder = apex; holder.type() == pugi::node_element; holder = holder.parent())
            holders.push_back(holder);
        const pugi::xml_node root = document_ ? document_->document_element() : pugi::xml_node();
        // The parents do not lead to the document element when the apex sits in a detached tree or
        // another document. The root is then added as the farthest holder, so its declarations
        // count but any nearer one wins.
        if (root && holders.back() != root)
            holders.push_back(root);
        // The map also sorts the declarations by name, which puts "xmlns" ahead of every "xmlns:"
        // name.
        std::map<std::string, std::string> declarations;
        for (auto holder = holders.rbegin(); holder != holders.rend(); ++holder) {
            for (const pugi::xml_attribute &attribute : holder->attributes()) {
                if (kindOf(attribute.name()) == AttributeKind::Declaration)
                    declarations[attribute.name()] = attribute.value();
            }
        }
        frames_.push_back({apex, 0});
        printer_.openStartTag(apex.name());
        for (const auto &[name, value] : declarations) {
            printer_.attribute(name, value.c_str());
            rendered_.emplace_back(declaredPrefix(name));
        }
        writePlainAttributes(apex);
        printer_.closeStartTag();
    }

    // Unlike the apex, a descendant writes the declaration for its own name's prefix and those it
    // carries itself, leaving out prefixes an ancestor has already written.
    void openDescendant(const pugi::xml_node &element)
    {
        // Entries below this mark come from ancestors; those added from here on are this
        // element's, and walk() cuts the list back to the mark when it closes.
        const size_t mark = rendered_.size();
        frames_.push_back({element, mark});
        printer_.openStartTag(element.name());

        candidates_.clear();
        const std::string_view name = element.name();
        const size_t colon = name.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view prefix = name.substr(0, colon);
            if (!isRendered(prefix, mark)) {
                const auto found = rules_->namespaces.constFind(std::string(prefix));
                std::string value = found != rules_->namespaces.constEnd() ? *found : std::string();
                candidates_.emplace_back("xmlns:" + std::string(prefix), std::move(value));
            }
        }
        for (const pugi::xml_attribute &attribute : element.attributes()) {
            if (kindOf(attribute.name()) != AttributeKind::Declaration)
                continue;
            // A declaration on the element itself replaces the value looked up in the rules, so
            // each name occurs once among the candidates and the sort below is decided by name.
            auto same = std::find_if(candidates_.begin(), candidates_.end(),
                                     [&](const auto &candidate) { return candidate.first == attribute.name(); });
            if (same != candidates_.end())
                same->second = attribute.value();
            else
                candidates_.emplace_back(attribute.name(), attribute.value());
        }
        std::sort(candidates_.begin(), candidates_.end());
        for (const auto &[declaration, value] : candidates_) {
            const std::string_view prefix = declaredPrefix(declaration);
            if (isRendered(prefix, mark))
                continue;
            printer_.attribute(declaration, value.c_str());
            // Stored as a string of its own: the prefix is a view into candidates_, which the next
            // element clears.
            rendered_.emplace_back(prefix);
        }
        writePlainAttributes(element);
        printer_.closeStartTag();
    }

    bool isRendered(std::string_view prefix, size_t end) const
    {
        for (size_t i = 0; i < end; ++i) {
            if (rendered_[i] == prefix)
                return true;
        }
        return false;
    }

    // Attributes that are not namespace declarations, by qualified name in UTF-16 order; a
    // name given twice keeps its last value.
    void writePlainAttributes(const pugi::xml_node &element)
    {
        plain_.clear();
        for (const pugi::xml_attribute &attribute : element.attributes()) {
            if (kindOf(attribute.name()) == AttributeKind::Plain)
                plain_.emplace_back(attribute.name(), attribute.value());
        }
        if (plain_.size() > 1) {
            // The sort must be stable: attributes of the same name stay in document order, so the
            // last of a run is the last one given. With id="1" and then id="2", the loop below
            // skips the first and writes "2".
            std::stable_sort(plain_.begin(), plain_.end(),
                             [](const auto &a, const auto &b) { return utf16Less(a.first, b.first); });
        }
        for (size_t i = 0; i < plain_.size(); ++i) {
            if (i + 1 < plain_.size() && std::strcmp(plain_[i].first, plain_[i + 1].first) == 0)
                continue;
            printer_.attribute(plain_[i].first, plain_[i].second);
        }
    }

    const pugi::xml_document *document_;
    const C14NRules *rules_;
    Printer<Sink> printer_;
    std::vector<Frame> frames_;
    std::vector<std::string> rendered_;
    std::vector<std::pair<std::string, std::string>> candidates_;
    // These point into the pugixml tree rather than at copies, so the tree must not change during
    // the walk.
    std::vector<std::pair<const char *, const char *>> plain_;
};

} // namespace

// Adds to the map without clearing it. Visits the node and all below it in document order, so a
// prefix declared twice keeps the later value; default declarations are not listed.
void listNamespaces(QMap<std::string, std::string> *namespaces, const pugi::xml_node *node)
{
    if (!namespaces || !node || !*node)
        return;
    const pugi::xml_node start = *node;
    pugi::xml_node current = start;
    while (current) {
        for (const pugi::xml_attribute &attribute : current.attributes()) {
            const std::string_view name = attribute.name();
            if (!startsWith(name, "xmlns:"))
                continue;
            const std::string prefix(declaredPrefix(name));
            namespaces->insert(prefix, attribute.value());
            LOG(INFO) << "Name: " << prefix << ", value: " << attribute.value();
        }
        if (current.first_child()) {
            current = current.first_child();
            continue;
        }
        // Climbs until a sibling is left to visit. Stopping at the start node keeps the walk from
        // running on into that node's own siblings.
        while (current != start && !current.next_sibling())
            current = current.parent();
        if (current == start)
            break;
        current = current.next_sibling();
    }
}

// Hashes the same bytes canonicalText() returns for the same arguments. An empty array means a
// null node or rules, no element found, or a failed digest; the node is moved to the element used,
// as run() does.
QByteArray canonicalizeAndCalculateTreeDigest(const pugi::xml_document *document, pugi::xml_node *node,
                                              C14NRules *rules)
{
    if (!node || !rules)
        return QByteArray();
    DigestSink sink;
    Canonicalizer<DigestSink> canonicalizer(document, rules, &sink);
    if (!canonicalizer.run(node))
        return QByteArray();
    return sink.finish();
}

QByteArray canonicalText(const pugi::xml_document *document, pugi::xml_node *node, C14NRules *rules)
{
    QByteArray text;
    if (!node || !rules)
        return text;
    ByteSink sink(&text);
    Canonicalizer<ByteSink> canonicalizer(document, rules, &sink);
    if (!canonicalizer.run(node))
        return QByteArray();
    return text;
}

} // namespace velk::kxsigner::xades
