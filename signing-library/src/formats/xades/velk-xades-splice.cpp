// The signed document as the page sent it with the signature spliced in: the sent bytes are
// copied as they are, only the signature (and, where none was, a declaration) is written.

#include "velk-xades-internal.h"

#include <functional>
#include <string_view>

namespace velk::kxsigner::xades::detail {

// Gives where the element's name starts in the buffer, by pointer distance. This works for names
// that an in-place parse left pointing into that buffer; a name stored anywhere else gives -1,
// which endTagOffset turns down.
std::ptrdiff_t nameOffset(const pugi::xml_node &element, std::string_view buffer)
{
    // The two pointers may belong to unrelated storage, where the built-in < promises no order;
    // std::less does.
    const std::less<const char *> earlier;
    const char *name = element.name();
    if (earlier(name, buffer.data()) || !earlier(name, buffer.data() + buffer.size()))
        return -1;
    return name - buffer.data();
}

// Finds where content can be added at the end of the element, by walking the raw bytes from its
// start tag and counting open elements. In "<a><a/></a>" with nameAt 1, the inner tag leaves depth
// at 1 and the result is 7, the start of "</a>".
EndTag endTagOffset(const QByteArray &text, std::string_view name, std::ptrdiff_t nameAt)
{
    const std::string_view view(text.constData(), size_t(text.size()));
    // nameAt is tested for below 1 before it is cast, since -1 would become a huge size_t and
    // there must be a byte before the name to compare with '<'.
    if (name.empty() || nameAt < 1 || size_t(nameAt) + name.size() > view.size() || view[size_t(nameAt) - 1] != '<' ||
        view.compare(size_t(nameAt), name.size(), name) != 0)
        return {};

    // Past the end of a tag that starts before `at`; 1 for an empty-element tag, 0 for a
    // start tag, -1 when the text ends first.
    auto skipTag = [&view](size_t *at) {
        // A '>' inside a quoted attribute value does not end the tag.
        char quote = 0;
        for (size_t i = *at; i < view.size(); ++i) {
            const char c = view[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                *at = i + 1;
                return view[i - 1] == '/' ? 1 : 0;
            }
        }
        return -1;
    };
    auto skipPast = [&view](size_t *at, std::string_view terminator) {
        const size_t found = view.find(terminator, *at);
        if (found == std::string_view::npos)
            return false;
        *at = found + terminator.size();
        return true;
    };

    size_t at = size_t(nameAt) + name.size();
    const int tag = skipTag(&at);
    if (tag < 0)
        return {};
    // Here at is past the '>', so at - 2 is the '/': for "<a/>" it is 4 - 2 = 2.
    if (tag == 1)
        return {std::ptrdiff_t(at - 2), true};
    int depth = 1;
    for (;;) {
        const size_t open = view.find('<', at);
        if (open == std::string_view::npos)
            return {};
        const char next = open + 1 < view.size() ? view[open + 1] : 0;
        at = open + 1;
        bool ok = true;
        if (next == '!' && view.compare(open, 4, "<!--") == 0) {
            ok = skipPast(&at, "-->");
        } else if (next == '!' && view.compare(open, 9, "<![CDATA[") == 0) {
            ok = skipPast(&at, "]]>");
        } else if (next == '?') {
            ok = skipPast(&at, "?>");
        } else if (next == '!') {
            // A document type declaration cannot stand inside an element.
            return {};
        } else if (next == '/') {
            if (--depth == 0) {
                size_t after = open + 2 + name.size();
                // Names are compared only for the tag that closes the element; inner ones are
                // merely counted.
                if (view.compare(open + 2, name.size(), name) != 0)
                    return {};
                while (after < view.size() &&
                       (view[after] == ' ' || view[after] == '\t' || view[after] == '\r' || view[after] == '\n'))
                    ++after;
                // Requiring '>' here also turns down a longer name that begins with this one.
                if (after < view.size() && view[after] == '>')
                    return {std::ptrdiff_t(open), false};
                return {};
            }
            ok = skipPast(&at, ">");
        } else {
            const int tag = skipTag(&at);
            ok = tag >= 0;
            if (tag == 0)
                ++depth;
        }
        if (!ok)
            return {};
    }
}

void appendSpliced(SignedDocument *output, const QByteArray &input, bool declared, const EndTag &place,
                   std::string_view name, QByteArray inserted)
{
    qint64 at = 0;
    if (!declared) {
        // A byte order mark must stay the first bytes, so the declaration goes after it.
        at = input.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        xades::appendSent(output, input, 0, at);
        xades::appendWritten(output, QByteArrayLiteral("<?xml version=\"1.0\"?>\n"));
    }
    // An empty-element tag: its "/>" becomes ">", what is inserted and the end tag.
    qint64 resume = place.offset;
    // With "<a/>", offset 2 and S inserted, the output is "<a", ">S</a>", then the input from 4.
    // Otherwise resume stays at the end tag, which is copied as sent.
    if (place.emptyElement) {
        inserted.prepend('>').append("</", 2).append(name.data(), int(name.size())).append('>');
        resume += 2;
    }
    xades::appendSent(output, input, at, place.offset - at);
    xades::appendWritten(output, std::move(inserted));
    xades::appendSent(output, input, resume, input.size() - resume);
}
} // namespace velk::kxsigner::xades::detail
