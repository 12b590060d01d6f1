#pragma once

// Whether a page's XPath expression may be evaluated: pugixml's evaluation can neither be
// bounded nor stopped once started, so only forms whose cost grows with the document's size
// (a small multiple of it) are let through. The check is an XPath 1.0 tokenizer and parser of
// those forms; nothing is evaluated.
//
// Accepted (names are UTF-8; ExprWhitespace may stand between tokens; literals in '' or ""):
//   - a location path, absolute or relative, with at most one "//" in the whole expression;
//   - axes child, attribute, self, parent and their short forms (@, ., ..);
//   - name tests with or without a prefix, "*", "prefix:*", node(), text();
//   - predicates: a number, last(), position() compared with a number or last(), or terms
//     joined by and / or / not() / parentheses, a term being a comparison with a literal of
//     @name, name(), local-name(), text() or name/text(), or contains() / starts-with() of
//     one of these with a literal; on a parent:: step only a position predicate;
//   - a parenthesised location path followed by such position predicates, e.g. (//a)[1].
// At most MAX_XPATH_BYTES of text, MAX_XPATH_STEPS location steps, MAX_XPATH_WIDE_STEPS of them
// from the first "//", "." or ".." on (each may select as many nodes as the document holds, and
// the evaluation keeps every step's set), and MAX_XPATH_TERMS predicate terms. Everything else
// is refused, among it other axes, unions, variables, arithmetic, a predicate or a second path
// inside a predicate, and other functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::kxsigner::xades {

constexpr std::size_t MAX_XPATH_BYTES = 1024;
constexpr int MAX_XPATH_STEPS = 12;
constexpr int MAX_XPATH_WIDE_STEPS = 4;
constexpr int MAX_XPATH_TERMS = 12;

struct XPathCheck {
    bool accepted = false;
    // Why it is refused (empty when accepted): fixed words and a byte offset, no text of the
    // expression itself.
    std::string reason;
};

XPathCheck checkXPath(std::string_view expression);

} // namespace velk::kxsigner::xades
