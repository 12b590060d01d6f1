// The shape bounds of a page's document, read from its bytes in one pass before libxml2 reads
// them: libxml2's duplicate-attribute check and namespace lookups are quadratic in these counts.

#include "velk-xades-internal.h"

#include <algorithm>
#include <vector>

namespace velk::kxsigner::xades::detail {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNamespaceDeclaration(std::string_view name)
{
    return name.substr(0, 5) == "xmlns" && (name.size() == 5 || name[5] == ':');
}

// The reading position over the text; each skip is false when the text ends first.
struct Reader {
    std::string_view text;
    size_t at = 0;

    bool startsWith(std::string_view prefix) const { return text.compare(at, prefix.size(), prefix) == 0; }

    bool skipPast(std::string_view terminator)
    {
        const size_t found = text.find(terminator, at);
        if (found == std::string_view::npos)
            return false;
        at = found + terminator.size();
        return true;
    }

    void skipSpaces()
    {
        while (at < text.size() && isSpace(text[at]))
            ++at;
    }

    // Past the closing quote of the literal opening at `at`.
    bool skipQuoted()
    {
        const char quote = text[at++];
        return skipPast(std::string_view(&quote, 1));
    }

    // A document type declaration, `at` past its "<!": quoted identifiers and, in its
    // internal subset, comments, processing instructions and quoted literals may hold '>'.
    bool skipDocumentType()
    {
        bool subset = false;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"' || c == '\'') {
                if (!skipQuoted())
                    return false;
            } else if (subset && startsWith("<!--")) {
                at += 4;
                if (!skipPast("-->"))
                    return false;
            } else if (subset && startsWith("<?")) {
                at += 2;
                if (!skipPast("?>"))
                    return false;
            } else {
                ++at;
                if (c == '[')
                    subset = true;
                else if (c == ']')
                    subset = false;
                else if (c == '>' && !subset)
                    return true;
            }
        }
        return false;
    }
};

// A start tag just read: its attributes, its namespace declarations, and whether it was an
// empty-element tag.
struct StartTag {
    int attributes = 0;
    int declarations = 0;
    bool empty = false;
};

// Reads the start tag whose name begins at reader->at, counting at most `most` + 1
// attributes. False when it cannot be read as one (left to libxml2 to refuse).
bool readStartTag(Reader *reader, int most, StartTag *tag)
{
    const std::string_view text = reader->text;
    size_t &at = reader->at;
    const size_t name = at;
    while (at < text.size() && !isSpace(text[at]) && text[at] != '>' && text[at] != '/')
        ++at;
    if (at == name)
        return false;
    for (;;) {
        reader->skipSpaces();
        if (at >= text.size())
            return false;
        if (text[at] == '>') {
            ++at;
            return true;
        }
        if (text[at] == '/') {
            if (!reader->startsWith("/>"))
                return false;
            at += 2;
            tag->empty = true;
            return true;
        }
        const size_t attribute = at;
        while (at < text.size() && !isSpace(text[at]) && text[at] != '=' && text[at] != '>' && text[at] != '/')
            ++at;
        if (at == attribute)
            return false;
        // libxml2 keeps a declaration of the prefix xml neither as a declaration nor as an
        // attribute (another URI for it is an error).
        const std::string_view attributeName = text.substr(attribute, at - attribute);
        const bool counted = attributeName != "xmlns:xml";
        if (counted && isNamespaceDeclaration(attributeName))
            ++tag->declarations;
        if (counted && ++tag->attributes > most)
            return true;
        reader->skipSpaces();
        if (at >= text.size() || text[at] != '=')
            return false;
        ++at;
        reader->skipSpaces();
        if (at >= text.size() || (text[at] != '"' && text[at] != '\''))
            return false;
        if (!reader->skipQuoted())
            return false;
    }
}

} // namespace

std::string shapeBeyondBounds(std::string_view text, ShapeCount *largest)
{
    ShapeCount seen;
    // Open elements that declare namespaces, by depth: at most MAXIMUM_NAMESPACES_IN_SCOPE.
    struct Declaring {
        size_t depth;
        int declarations;
    };
    std::vector<Declaring> declaring;
    size_t depth = 0;
    int inScope = 0;
    std::string reason;
    Reader reader{text};
    while (reason.empty()) {
        const size_t open = text.find('<', reader.at);
        if (open == std::string_view::npos)
            break;
        reader.at = open;
        bool read = true;
        const char next = open + 1 < text.size() ? text[open + 1] : 0;
        if (next == '!' && reader.startsWith("<!--")) {
            reader.at += 4;
            read = reader.skipPast("-->");
        } else if (next == '!' && reader.startsWith("<![CDATA[")) {
            reader.at += 9;
            read = reader.skipPast("]]>");
        } else if (next == '!') {
            reader.at += 2;
            read = reader.skipDocumentType();
        } else if (next == '?') {
            reader.at += 2;
            read = reader.skipPast("?>");
        } else if (next == '/') {
            // Leaving an element: its declarations go out of scope.
            if (!declaring.empty() && declaring.back().depth == depth) {
                inScope -= declaring.back().declarations;
                declaring.pop_back();
            }
            depth -= depth > 0 ? 1 : 0;
            read = reader.skipPast(">");
        } else {
            ++reader.at;
            StartTag tag;
            read = readStartTag(&reader, MAXIMUM_ATTRIBUTES, &tag);
            seen.attributes = std::max(seen.attributes, tag.attributes);
            if (tag.attributes > MAXIMUM_ATTRIBUTES) {
                reason = "an element has more than " + std::to_string(MAXIMUM_ATTRIBUTES) + " attributes";
                break;
            }
            if (!read)
                break;
            seen.namespacesInScope = std::max(seen.namespacesInScope, inScope + tag.declarations);
            if (inScope + tag.declarations > MAXIMUM_NAMESPACES_IN_SCOPE) {
                reason = "more than " + std::to_string(MAXIMUM_NAMESPACES_IN_SCOPE) +
                         " namespace declarations are in scope";
                break;
            }
            if (!tag.empty) {
                ++depth;
                if (tag.declarations > 0) {
                    declaring.push_back({depth, tag.declarations});
                    inScope += tag.declarations;
                }
            }
        }
        if (!read)
            break;
    }
    if (largest)
        *largest = seen;
    return reason;
}

} // namespace velk::kxsigner::xades::detail
