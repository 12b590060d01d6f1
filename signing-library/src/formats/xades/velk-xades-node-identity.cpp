/*
 * Identifies nodes and attributes by the address of pugixml's object for each, looked up in a
 * sorted vector for membership or in a hash map for numbers.
 */
#include "velk-xades-node-identity.h"

#include <algorithm>
#include <functional>

namespace velk::kxsigner::xades::detail {

namespace {

const void *identityOf(const pugi::xpath_node &selected)
{
    if (selected.attribute())
        return selected.attribute().internal_object();
    return selected.node().internal_object();
}

} // namespace

NodeIdentities::NodeIdentities(const pugi::xpath_node_set &nodes)
{
    sorted_.reserve(nodes.size());
    for (const pugi::xpath_node &node : nodes)
        sorted_.push_back(identityOf(node));
    // std::less orders even unrelated pointers; contains() must search with the same order.
    std::sort(sorted_.begin(), sorted_.end(), std::less<const void *>());
}

bool NodeIdentities::contains(const pugi::xpath_node &node) const
{
    return std::binary_search(sorted_.begin(), sorted_.end(), identityOf(node), std::less<const void *>());
}

void NodePlaces::add(const pugi::xpath_node &node)
{
    // Numbers start at 0, and a node added again keeps its first one.
    places_.emplace(identityOf(node), places_.size());
}

const std::size_t *NodePlaces::find(const pugi::xpath_node &node) const
{
    const auto found = places_.find(identityOf(node));
    return found == places_.end() ? nullptr : &found->second;
}

} // namespace velk::kxsigner::xades::detail
