// The head of a document: what lies before its document element's content, as a small tree.

#include "velk-xades-internal.h"

namespace velk::kxsigner::xades::detail {

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

bool parseDocumentHead(const QByteArray &input, unsigned int options, DocumentHead *head)
{
    const std::string_view bytes(input.constData(), size_t(input.size()));
    // The prolog of a well-formed document without a document type: a declaration, blanks,
    // comments and processing instructions.
    size_t at = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    for (;;) {
        while (at < bytes.size() && blank(bytes[at]))
            ++at;
        if (at >= MAXIMUM_HEAD || at >= bytes.size() || bytes[at] != '<')
            return false;
        std::string_view end;
        if (bytes.compare(at, 2, "<?") == 0)
            end = "?>";
        else if (bytes.compare(at, 4, "<!--") == 0)
            end = "-->";
        else if (bytes.compare(at, 2, "<!") == 0)
            return false;
        else
            break;
        const size_t found = bytes.find(end, at + 2);
        if (found == std::string_view::npos)
            return false;
        at = found + end.size();
    }
    const size_t nameAt = at + 1;
    size_t nameEnd = nameAt;
    while (nameEnd < bytes.size() && !blank(bytes[nameEnd]) && bytes[nameEnd] != '/' && bytes[nameEnd] != '>')
        ++nameEnd;
    // The start tag's end: the first '>' outside a quoted value.
    char quote = 0;
    size_t close = nameEnd;
    for (; close < bytes.size() && close < MAXIMUM_HEAD; ++close) {
        const char c = bytes[close];
        if (quote) {
            quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (close >= bytes.size() || close >= MAXIMUM_HEAD || nameEnd == nameAt)
        return false;
    head->text.assign(bytes.substr(0, close + 1));
    if (bytes[close - 1] != '/')
        head->text.append("</").append(bytes.substr(nameAt, nameEnd - nameAt)).append(">");
    head->nameAt = std::ptrdiff_t(nameAt);
    return bool(head->tree.load_buffer_inplace(&head->text[0], head->text.size(), options, pugi::encoding_utf8)) &&
           head->tree.document_element();
}

} // namespace velk::kxsigner::xades::detail
