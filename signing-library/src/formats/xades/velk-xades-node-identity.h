#pragma once

// Nodes of one parsed document known by identity: the address pugixml keeps each node or
// attribute at, which nothing in the document tells. Kept in a file of its own, since lookups by
// address branch as the allocator placed the nodes, not as the document reads: the fuzz build
// leaves this file out of its coverage.

#include <cstddef>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

namespace velk::kxsigner::xades::detail {

// The members of a node set, asked for once each node of a walk.
class NodeIdentities {
public:
    explicit NodeIdentities(const pugi::xpath_node_set &nodes);
    bool contains(const pugi::xpath_node &node) const;

private:
    std::vector<const void *> sorted_;
};

// Nodes numbered in the order they are added.
class NodePlaces {
public:
    void add(const pugi::xpath_node &node);
    // The node's number, or nullptr for one never added.
    const std::size_t *find(const pugi::xpath_node &node) const;

private:
    std::unordered_map<const void *, std::size_t> places_;
};

} // namespace velk::kxsigner::xades::detail
