#pragma once

// Whether a page's XPath expression may be evaluated: pugixml's evaluation can neither be
// bounded nor stopped once started, so only forms whose cost grows with the document's size
// (a small multiple of it) are let through. The check is an XPath 1.0 tokenizer and parser of
// those forms; nothing is evaluated.
//
// Accepted (names are UTF-8; ExprWhitespace may stand between tokens; literals in '' or ""):
//   - a location path, absolute or relative, with at most one "//" in the whole expression;
//   - axes child, attribute, self, parent and their short forms (@, ., ..);
//   - name tests with or without a prefix, "*", "prefix:*", node(), text(); at most one
//     attribute step of any name (@*, @prefix:*), as it may select every attribute there is,
//     and no parent step after it;
//   - predicates: a number, last(), position() compared with a number or last(), or terms joined
//     by and / or / not() / parentheses, a term being
//       - @name, alone: whether the attribute is there ([@Id], [not(@Id)]);
//       - a comparison of @name, name(), local-name(), text() or name/text() (at most
//         MAX_XPATH_CHILD_TEXTS of these in the expression) by = or != with a literal, or by any
//         comparison with a number of at most MAX_XPATH_NUMBER_CHARACTERS characters;
//       - starts-with() of one of these with a literal, or contains() with a literal of at most
//         MAX_XPATH_CONTAINS_LITERAL bytes;
//     on a parent:: step only a position predicate;
//   - a parenthesised location path followed by such position predicates, e.g. (//a)[1]; a
//     parent step inside it only where the path before it selects one node at most (from the
//     document node a child element, a named attribute, self or parent steps, or any step under
//     a position predicate), since the parentheses sort the parents of several nodes.
// At most MAX_XPATH_BYTES of text, MAX_XPATH_STEPS location steps, MAX_XPATH_WIDE_STEPS of them
// from the first "//", "." or ".." on (each may select as many nodes as the document holds, and
// the evaluation keeps every step's set; a "//" before a step whose predicates name a position
// counts as one, its set kept apart), and MAX_XPATH_TERMS predicate terms. Everything else
// is refused, among it other axes, unions, variables, arithmetic, a predicate or a second path
// inside a predicate, and other functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::kxsigner::xades {

constexpr std::size_t MAX_XPATH_BYTES = 1024;
constexpr int MAX_XPATH_STEPS = 12;
constexpr int MAX_XPATH_WIDE_STEPS = 3;
constexpr int MAX_XPATH_TERMS = 12;
constexpr int MAX_XPATH_CHILD_TEXTS = 4;
constexpr std::size_t MAX_XPATH_CONTAINS_LITERAL = 64;
constexpr std::size_t MAX_XPATH_NUMBER_CHARACTERS = 20;

struct XPathCheck {
    bool accepted = false;
    // Why it is refused (empty when accepted): fixed words and a byte offset, no text of the
    // expression itself.
    std::string reason;
    // Where the ')' closing a parenthesised path stands; npos when the path stands alone.
    std::size_t pathEnd = std::string_view::npos;
};

XPathCheck checkXPath(std::string_view expression);

} // namespace velk::kxsigner::xades
