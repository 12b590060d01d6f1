// Nodes chosen by an XPath expression: only forms of a cost linear in the document are
// evaluated, and the first of a set is found in document order without sorting the document.

#include "velk-xades-internal.h"

#include <functional>
#include <string_view>
#include <vector>

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-xades-elements.h"
#include "velk-xades-node-identity.h"
#include "velk-xpath-check.h"

namespace velk::kxsigner::xades::detail {

namespace {

// Where an in-place parse left the node's text.
const char *textOf(const pugi::xpath_node &selected)
{
    if (selected.attribute())
        return selected.attribute().name();
    const pugi::xml_node node = selected.node();
    switch (node.type()) {
    case pugi::node_element:
    case pugi::node_declaration:
    case pugi::node_pi:
        return node.name();
    default:
        return node.value();
    }
}


// The first node or attribute of the subtree, in document order, for which `stop` holds; every
// one is offered when it never does. Iterative: nesting depth is bounded by memory only.
template <typename Stop>
pugi::xpath_node firstWhere(const pugi::xml_node &top, Stop &&stop)
{
    pugi::xpath_node found;
    walkPreorder(
        top,
        [&](const pugi::xml_node &node) {
            if (stop(pugi::xpath_node(node))) {
                found = pugi::xpath_node(node);
                return false;
            }
            for (const pugi::xml_attribute &attribute : node.attributes()) {
                if (stop(pugi::xpath_node(attribute, node))) {
                    found = pugi::xpath_node(attribute, node);
                    return false;
                }
            }
            return true;
        },
        [](const pugi::xml_node &) {});
    return found;
}

// One walk of the whole document offers the nodes of the set to `stop` in document order, up to
// the first for which it holds: for nodes whose text tells nothing.
template <typename Stop>
pugi::xpath_node walkSelected(const pugi::xpath_node_set &nodes, Stop &&stop)
{
    const NodeIdentities selected(nodes);
    const pugi::xml_node root = (nodes[0].node() ? nodes[0].node() : nodes[0].parent()).root();
    return firstWhere(root, [&](const pugi::xpath_node &node) { return selected.contains(node) && stop(node); });
}

pugi::xpath_node firstByWalk(const pugi::xpath_node_set &nodes)
{
    return walkSelected(nodes, [](const pugi::xpath_node &) { return true; });
}

// The set in document order: pugixml's own sort is quadratic on orders a page can make, as a set
// in order but for a first node that comes last (the new signature, the document element's last
// child, selected before a chain of its descendants). A set pugixml knows to be in order, or in
// reverse order, is kept as it is.
pugi::xpath_node_set inDocumentOrder(const pugi::xpath_node_set &nodes)
{
    if (nodes.size() < 2 || nodes.type() != pugi::xpath_node_set::type_unsorted)
        return nodes;
    std::vector<pugi::xpath_node> ordered;
    ordered.reserve(nodes.size());
    walkSelected(nodes, [&](const pugi::xpath_node &node) {
        ordered.push_back(node);
        return ordered.size() == nodes.size();
    });
    return pugi::xpath_node_set(ordered.data(), ordered.data() + ordered.size(), pugi::xpath_node_set::type_sorted);
}

// The nodes a parenthesised path selects, then its position predicates on them in document order.
pugi::xpath_node_set selectParenthesised(const pugi::xml_node &from, const std::string &expression,
                                         std::size_t pathEnd)
{
    pugi::xpath_variable_set variables;
    pugi::xpath_variable *path = variables.add("path", pugi::xpath_type_node_set);
    path->set(inDocumentOrder(from.select_nodes(expression.substr(1, pathEnd - 1).c_str())));
    const pugi::xpath_query positions(("$path" + expression.substr(pathEnd + 1)).c_str(), &variables);
    return positions.evaluate_node_set(from);
}

} // namespace

int selectNodes(const pugi::xml_node &from, const std::string &expression, pugi::xpath_node_set *nodes)
{
    // An evaluation can be neither bounded nor stopped: only forms of a cost linear in the
    // document are evaluated.
    const XPathCheck check = checkXPath(expression);
    if (!check.accepted) {
        LOG(ERROR) << LOG_PREFIX << "The XPath expression " << velk::logging::loggableText(expression)
                   << " is refused: " << check.reason;
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }
    try {
        *nodes = check.pathEnd == std::string::npos ? from.select_nodes(expression.c_str())
                                                    : selectParenthesised(from, expression, check.pathEnd);
        return 0;
    } catch (const pugi::xpath_exception &error) {
        LOG(ERROR) << LOG_PREFIX << "Cannot evaluate the XPath expression " << velk::logging::loggableText(expression)
                   << ": " << error.what();
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }
}

bool isWithin(pugi::xml_node node, const pugi::xml_node &ancestor)
{
    for (; node; node = node.parent()) {
        if (node == ancestor)
            return true;
    }
    return false;
}

pugi::xpath_node firstInDocumentOrder(const pugi::xpath_node_set &nodes, std::string_view buffer,
                                      const pugi::xml_node &appended)
{
    if (nodes.empty())
        return pugi::xpath_node();
    const std::less<const char *> earlier;
    const char *const begin = buffer.data();
    const char *const end = begin + buffer.size();
    auto parsed = [&](const char *text) { return !earlier(text, begin) && earlier(text, end); };

    // The appended nodes in document order, and the text of the parsed node that follows them.
    NodePlaces appendedPlace;
    const char *following = end;
    if (appended) {
        firstWhere(appended, [&appendedPlace](const pugi::xpath_node &node) {
            appendedPlace.add(node);
            return false;
        });
        pugi::xml_node last = appended;
        while (last && !last.next_sibling())
            last = last.parent();
        if (last) {
            following = textOf(last.next_sibling());
            if (!parsed(following))
                return firstByWalk(nodes);
        }
    }

    // Ordered by zone: the document node, parsed nodes before the appended ones, the appended
    // ones, parsed nodes after them; within a zone by text or by place.
    struct Position {
        int zone = 0;
        const char *text = nullptr;
        std::size_t place = 0;
    };
    auto precedes = [&earlier](const Position &a, const Position &b) {
        if (a.zone != b.zone)
            return a.zone < b.zone;
        return a.zone == 2 || a.zone == 0 ? a.place < b.place : earlier(a.text, b.text);
    };
    pugi::xpath_node first;
    Position firstPosition;
    for (const pugi::xpath_node &node : nodes) {
        Position position;
        const char *text = textOf(node);
        if (!node.attribute() && node.node().type() == pugi::node_document) {
            position.zone = 0;
        } else if (!node.attribute() && node.node().type() == pugi::node_declaration && !parsed(text)) {
            // The declaration the flow put in front of a document without one.
            position.zone = 0;
            position.place = 1;
        } else if (parsed(text)) {
            position.zone = earlier(text, following) ? 1 : 3;
            position.text = text;
        } else {
            const std::size_t *place = appendedPlace.find(node);
            if (!place)
                return firstByWalk(nodes);
            position.zone = 2;
            position.place = *place;
        }
        if (!first || precedes(position, firstPosition)) {
            first = node;
            firstPosition = position;
        }
    }
    return first;
}
} // namespace velk::kxsigner::xades::detail
