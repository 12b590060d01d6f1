// Canonical text of an element, written straight into a SHA-256 digest or a byte array.

#include "velk-xades-c14n.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <QtDebug>

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-xades-c14n-parts.h"

namespace velk::kxsigner::xades {

namespace {

using canonical::Binding;
using canonical::ByteSink;
using canonical::CanonicalWriter;
using canonical::DigestSink;
using canonical::PlainAttribute;
using canonical::Scope;
using canonical::sortsBefore;
using canonical::startsWith;

constexpr const char *LOG_PREFIX = "XaDES : ";

// ---- Walk ----------------------------------------------------------------------------------

struct Frame {
    pugi::xml_node element;
    size_t scopeMark;         // the scope's undo entries of the parent end here
    bool hasChildren = false;
};

// An xml:* attribute of the apex or an ancestor; its nearness counts from the apex's first.
struct XmlAttribute {
    const char *name;
    const char *value;
    size_t nearness;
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
            printer_.processingInstruction(pi.name(), pi.value());

        openApex(*node);
        walk(*node);
        // A whole document: processing instructions after its element, each on a new line.
        if (wholeDocument) {
            for (pugi::xml_node after = node->next_sibling(); after; after = after.next_sibling()) {
                if (after.type() == pugi::node_pi)
                    printer_.processingInstruction(after.name(), after.value());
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
                    canonicalizeSubtree(current);
                    current = current.first_child();
                    continue;
                case pugi::node_pcdata:
                case pugi::node_cdata:
                    frames_.back().hasChildren = true;
                    printer_.text(std::string_view(current.value()));
                    break;
                case pugi::node_comment:
                    frames_.back().hasChildren = true;
                    printer_.comment();
                    break;
                case pugi::node_pi:
                    frames_.back().hasChildren = true;
                    printer_.processingInstruction(current.name(), current.value());
                    break;
                default:
                    break;
                }
                current = current.next_sibling();
                continue;
            }
            Frame frame = frames_.back();
            frames_.pop_back();
            printer_.endTag(std::string_view(frame.element.name()), frame.hasChildren);
            renderedPrefixes_.undoTo(frame.scopeMark);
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

        frames_.push_back({apex, renderedPrefixes_.mark()});
        printer_.openStartTag(std::string_view(apex.name()));
        for (const auto &[prefix, uri] : renderedPrefixes_.bindings()) {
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

    void canonicalizeSubtree(const pugi::xml_node &element)
    {
        frames_.push_back({element, renderedPrefixes_.mark()});
        printer_.openStartTag(std::string_view(element.name()));
        // Only declarations that change what the parent has in scope are written.
        declarations_.clear();
        listNamespaces(element, [&](const Binding &binding) {
            if (binding.uri != renderedPrefixes_.lookup(binding.prefix))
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
    static void listNamespaces(const pugi::xml_node &element, Use use)
    {
        for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
            const std::string_view name = attribute.name();
            if (canonical::kindOf(name) != canonical::AttributeKind::Declaration)
                continue;
            const std::string_view prefix = canonical::declaredPrefix(name);
            // "xml" is bound by definition and never declared in canonical XML.
            if (prefix == "xml" || prefix == "xmlns")
                continue;
            use(Binding{prefix, attribute.value()});
        }
    }

    void bindDeclarations(const pugi::xml_node &element)
    {
        listNamespaces(element, [&](const Binding &binding) { renderedPrefixes_.bind(binding.prefix, binding.uri); });
    }

    void writeDeclaration(const Binding &binding)
    {
        if (binding.prefix.empty()) {
            printer_.attribute("xmlns", binding.uri);
            return;
        }
        name_.assign("xmlns:").append(binding.prefix);
        printer_.attribute(name_, binding.uri);
    }

    // Attributes that are not namespace declarations, by namespace URI (none first) and then
    // local name; a name given twice keeps its last value. The inherited ones, already in that
    // order, are merged in after any of the element's own that sort the same.
    void writePlainAttributes(const pugi::xml_node &element, const std::vector<XmlAttribute> &inherited)
    {
        plain_.clear();
        for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
            if (canonical::kindOf(attribute.name()) == canonical::AttributeKind::Plain)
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
            if (!pending.name.empty() && pending.name != next.name)
                printer_.attribute(pending.name, pending.value);
            pending = next;
        }
        if (!pending.name.empty())
            printer_.attribute(pending.name, pending.value);
    }

    PlainAttribute plainAttribute(const char *name, const char *value) const
    {
        const std::string_view prefix = canonical::prefixOf(name);
        // An unprefixed attribute is in no namespace; an undeclared prefix sorts by its text.
        std::string_view uri;
        if (!prefix.empty()) {
            uri = renderedPrefixes_.lookup(prefix);
            if (uri.empty())
                uri = prefix;
        }
        return {uri, canonical::localNameOf(name), name, value};
    }

    const C14NRules *rules_;
    CanonicalWriter<Sink> printer_;
    std::vector<Frame> frames_;
    Scope renderedPrefixes_;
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
