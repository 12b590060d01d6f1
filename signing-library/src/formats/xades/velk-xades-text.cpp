// XML text the flows write or read: XML 1.0 and 1.1 characters, the document's declaration and
// encoding, the checked parse, and printing the signature's elements.

#include "velk-xades-internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <QString>

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-xades-elements.h"

namespace velk::kxsigner::xades::detail {

namespace {

// Appends the printed signature. A CR in it can only be a text's, from a character reference
// (the parse reads a CR as it stands as a line feed); written as itself, every reader would
// take it for a line feed: it is written as a reference, as pugixml writes one in an
// attribute. Under Charset::Ascii a non-ASCII character (UTF-8, as pugixml prints) is written
// as a reference too.
void appendWritten(QByteArray *out, const char *data, size_t size, Charset charset, bool version11)
{
    const char *const end = data + size;
    const char *run = data;
    auto next = [&end](const char *at, size_t offset) {
        return at + offset < end ? static_cast<unsigned char>(at[offset]) : 0u;
    };
    for (const char *at = data; at != end;) {
        const auto byte = static_cast<unsigned char>(*at);
        // U+007F, U+0080 to U+009F and U+2028 as UTF-8.
        const int restricted11 = !version11                                          ? 0
                                 : byte == 0x7F                                      ? 1
                                 : byte == 0xC2 && next(at, 1) >= 0x80 && next(at, 1) <= 0x9F ? 2
                                 : byte == 0xE2 && next(at, 1) == 0x80 && next(at, 2) == 0xA8 ? 3
                                                                                     : 0;
        if (byte == '\r') {
            out->append(run, int(at - run));
            out->append("&#13;", 5);
            run = ++at;
        } else if (restricted11 != 0) {
            out->append(run, int(at - run));
            const unsigned code = restricted11 == 1 ? 0x7Fu : restricted11 == 2 ? next(at, 1) : 0x2028u;
            char reference[16];
            out->append(reference, std::snprintf(reference, sizeof reference, "&#x%04X;", code));
            run = at += restricted11;
        } else if (byte >= 0x80 && charset == Charset::Ascii) {
            out->append(run, int(at - run));
            const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            unsigned long code = length == 1 ? byte : byte & (0x7Fu >> length);
            int used = 1;
            for (; used < length && at + used != end && (static_cast<unsigned char>(at[used]) & 0xC0) == 0x80; ++used)
                code = code << 6 | (static_cast<unsigned char>(at[used]) & 0x3Fu);
            char reference[16];
            out->append(reference, std::snprintf(reference, sizeof reference, "&#x%04lX;", code));
            run = at += used;
        } else {
            ++at;
        }
    }
    out->append(run, int(end - run));
}

bool forbiddenControl(unsigned long c)
{
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// True when the text is UTF-8 (shortest forms) of characters XML 1.0 allows.
bool xml10Text(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (forbiddenControl(lead))
                return false;
            ++i;
            continue;
        }
        const size_t length = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        unsigned long code = lead & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if ((byte & 0xC0) != 0x80)
                return false;
            code = code << 6 | (byte & 0x3Fu);
        }
        static constexpr unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF ||
            code > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

// The guard of both text writers.
void checkWritable(std::string_view text, const char *field, const char *attribute = nullptr)
{
    if (xml10Text(text))
        return;
    LOG(ERROR) << LOG_PREFIX << "The text for " << field << (attribute ? " attribute " : "")
               << (attribute ? attribute : "") << " is refused: it is not UTF-8 of characters XML 1.0 allows";
    throw ERROR_INVALID_SIGNATURE_STRUCTURE;
}

// The value of the character reference at data[at] ("&#...;" or "&#x...;"); -1 when there is
// none there. Read as pugixml reads it: every digit, the sum wrapping at 32 bits, so leading
// zeros or an overlong number give the character pugixml stores.
long long referenceAt(const char *data, size_t size, size_t at)
{
    if (at + 2 >= size || data[at] != '&' || data[at + 1] != '#')
        return -1;
    const bool hex = data[at + 2] == 'x';
    std::uint32_t value = 0;
    size_t i = at + (hex ? 3 : 2);
    const size_t first = i;
    for (; i < size; ++i) {
        const char d = data[i];
        const int digit = d >= '0' && d <= '9'           ? d - '0'
                          : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                          : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                        : -1;
        if (digit < 0)
            break;
        value = value * (hex ? 16u : 10u) + std::uint32_t(digit);
    }
    return i > first && i < size && data[i] == ';' ? static_cast<long long>(value) : -1;
}

// False when the text holds a character XML 1.0 does not allow anywhere: a control character
// other than TAB, LF and CR, as a byte or as a character reference (pugixml takes both in, and
// would write a document no other parser reads). Comments, CDATA sections and processing
// instructions hold no references. Reads the markup: for texts that hold such a reference.
bool onlyXmlCharactersInMarkup(const char *data, size_t size)
{
    // What each byte asks for: nothing (most), a refusal, or a look at the markup it opens.
    enum Kind : unsigned char { Plain, Forbidden, Open, Reference };
    static const auto kinds = [] {
        std::array<Kind, 256> table{};
        for (unsigned c = 0; c < 0x20; ++c)
            table[c] = forbiddenControl(c) ? Forbidden : Plain;
        table['<'] = Open;
        table['&'] = Reference;
        return table;
    }();
    const std::string_view text(data, size);
    for (size_t i = 0; i < size; ++i) {
        const Kind kind = kinds[static_cast<unsigned char>(data[i])];
        if (kind == Plain)
            continue;
        if (kind == Forbidden)
            return false;
        if (kind == Open) {
            const char next = i + 1 < size ? data[i + 1] : 0;
            const char *end = next == '?'                                     ? "?>"
                              : next != '!'                                   ? nullptr
                              : text.compare(i, 4, "<!--") == 0               ? "-->"
                              : text.compare(i, 9, "<![CDATA[") == 0          ? "]]>"
                                                                              : nullptr;
            if (end) {
                const size_t close = text.find(end, i + 2);
                const size_t stop = close == std::string_view::npos ? size : close;
                for (size_t j = i + 1; j < stop; ++j) {
                    if (kinds[static_cast<unsigned char>(data[j])] == Forbidden)
                        return false;
                }
                i = stop == size ? size : stop;
            }
        } else {
            const long long value = referenceAt(data, size, i);
            if (value >= 0 && forbiddenControl(static_cast<unsigned long>(value)))
                return false;
        }
    }
    return true;
}

// True when no byte is a control character other than TAB, LF and CR.
bool noForbiddenByte(const char *data, size_t size)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x1F);
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    for (; i + 16 <= size; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, below), bytes);
        const __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, lineFeed)),
                                             _mm_cmpeq_epi8(bytes, carriageReturn));
        if (_mm_movemask_epi8(_mm_andnot_si128(allowed, control)) != 0)
            return false;
    }
#endif
    for (; i < size; ++i) {
        if (forbiddenControl(static_cast<unsigned char>(data[i])))
            return false;
    }
    return true;
}

// onlyXmlCharactersInMarkup in two fast passes over the text, a byte check and a look at each
// '&'; the markup is read only when a reference names a forbidden character.
bool onlyXmlCharacters(const char *data, size_t size)
{
    if (!noForbiddenByte(data, size))
        return false;
    for (const char *at = data; (at = static_cast<const char *>(std::memchr(at, '&', size_t(data + size - at))));
         ++at) {
        const long long value = referenceAt(data, size, size_t(at - data));
        if (value >= 0 && forbiddenControl(static_cast<unsigned long>(value)))
            return onlyXmlCharactersInMarkup(data, size);
    }
    return true;
}

// False when an attribute declared of a type other than CDATA has a value that a reader would
// collapse (a leading, trailing or doubled space): it would read, and digest, another value.
bool spacesAsReadersRead(const pugi::xml_document &document, const TokenizedAttributes &tokenized)
{
    std::string key;
    return walkPreorder(
        document,
        [&](const pugi::xml_node &node) {
            for (const pugi::xml_attribute &attribute : node.attributes()) {
                key.assign(node.name()).append(1, '\0').append(attribute.name());
                const std::string_view value = attribute.value();
                if (!value.empty() && tokenized.count(key) != 0 &&
                    (value.front() == ' ' || value.back() == ' ' || value.find("  ") != std::string_view::npos))
                    return false;
            }
            return true;
        },
        [](const pugi::xml_node &) {});
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// US-ASCII, ASCII, ISO-8859-1 to -11 and -13 to -16, windows-1250 to -1258: labels under
// which ASCII bytes read as they do in UTF-8.
bool asciiCompatibleLabel(std::string_view label)
{
    if (equalsIgnoringCase(label, "US-ASCII") || equalsIgnoringCase(label, "ASCII"))
        return true;
    auto numberAfter = [&label](std::string_view prefix) {
        if (label.size() <= prefix.size() || label.size() > prefix.size() + 4 ||
            !equalsIgnoringCase(label.substr(0, prefix.size()), prefix) || label[prefix.size()] == '0')
            return -1;
        int number = 0;
        for (const char c : label.substr(prefix.size())) {
            if (c < '0' || c > '9')
                return -1;
            number = number * 10 + (c - '0');
        }
        return number;
    };
    const int part = numberAfter("ISO-8859-");
    const int codePage = numberAfter("windows-");
    return (part >= 1 && part <= 16 && part != 12) || (codePage >= 1250 && codePage <= 1258);
}

bool onlyAscii(std::string_view bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A C1 control (U+0080 to U+009F, U+0085 among them) or U+2028 as UTF-8 bytes: an XML 1.1
// reader reads a line feed for U+0085 and U+2028, and wants the others as references.
bool holdsXml11LineEndOrC1(std::string_view bytes)
{
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const auto next = static_cast<unsigned char>(bytes[i + 1]);
        if ((c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
            (c == 0xE2 && next == 0x80 && i + 2 < bytes.size() && static_cast<unsigned char>(bytes[i + 2]) == 0xA8))
            return true;
    }
    return false;
}

// Empty when a reader reads the bytes under their declaration as the flow reads them (UTF-8,
// XML 1.0); else why not. *charset: what the signature may be written in.
std::string declarationRefusal(const pugi::xml_node &declaration, std::string_view bytes, Charset *charset)
{
    *charset = Charset::Utf8;
    if (declaration.type() != pugi::node_declaration)
        return {};
    const std::string_view version = declaration.attribute("version").value();
    if (version == "1.1") {
        if (holdsXml11LineEndOrC1(bytes))
            return "it declares version 1.1 and holds a C1 control or U+2028 as a character";
    } else if (version != "1.0") {
        return "it declares version " + velk::logging::loggableText(version);
    }
    const pugi::xml_attribute encoding = declaration.attribute("encoding");
    const std::string_view label = encoding.value();
    if (!encoding || equalsIgnoringCase(label, "UTF-8"))
        return {};
    if (asciiCompatibleLabel(label) && onlyAscii(bytes)) {
        *charset = Charset::Ascii;
        return {};
    }
    return "it declares the encoding " + velk::logging::loggableText(label) +
           (asciiCompatibleLabel(label) ? " and holds bytes other than ASCII" : "");
}

// The document's first node when it is an XML declaration, read before the document is parsed:
// the bytes up to the first "?>", parsed as the whole document is (as a fragment: they hold no
// element), when they begin (after a byte order mark and blanks) with a processing
// instruction. *holder keeps it.
pugi::xml_node leadingDeclaration(std::string_view bytes, unsigned int options, pugi::xml_document *holder)
{
    size_t at = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r'))
        ++at;
    if (bytes.compare(at, 2, "<?") != 0)
        return {};
    const size_t end = bytes.find("?>", at + 2);
    if (end == std::string_view::npos ||
        !holder->load_buffer(bytes.data() + at, end + 2 - at, options | pugi::parse_fragment, pugi::encoding_utf8))
        return {};
    return holder->first_child();
}

} // namespace

void TextWriter::write(const void *data, size_t size)
{
    // A reference takes at most 10 bytes for the 1 to 4 of its character.
    const size_t room = size_t(std::numeric_limits<int>::max()) - size_t(out_->size());
    if (failed_ || size >= room / 10) {
        failed_ = true;
        return;
    }
    appendWritten(out_, static_cast<const char *>(data), size, charset_, version11_);
}

bool declaresVersion11(const pugi::xml_document &document)
{
    const pugi::xml_node first = document.first_child();
    return first.type() == pugi::node_declaration && std::string_view(first.attribute("version").value()) == "1.1";
}

bool checkDocument(const QByteArray *input, unsigned int options, Charset *charset, TokenizedAttributes *tokenized,
                   StreamCanonicalizer *canonical)
{
    const std::string_view bytes = input ? std::string_view(input->constData(), size_t(input->size())) : "";
    std::string reason;
    if (!onlyXmlCharacters(bytes.data(), bytes.size()))
        reason = "it holds a character XML 1.0 does not allow";
    else
        reason = shapeBeyondBounds(bytes);
    if (reason.empty()) {
        pugi::xml_document declaration;
        reason = declarationRefusal(leadingDeclaration(bytes, options, &declaration), bytes, charset);
    }
    if (reason.empty())
        return checkWellFormed(bytes.data(), bytes.size(), tokenized, nullptr, canonical);
    LOG(ERROR) << LOG_PREFIX << "The document is refused: " << reason;
    return false;
}

bool parseCheckedDocument(const QByteArray *input, unsigned int options, const TokenizedAttributes &tokenized,
                          std::string *text, pugi::xml_document *tree)
{
    const std::string_view bytes = input ? std::string_view(input->constData(), size_t(input->size())) : "";
    std::string reason;
    text->assign(bytes);
    const pugi::xml_parse_result parsed = tree->load_buffer_inplace(&(*text)[0], text->size(), options, pugi::encoding_utf8);
    if (!parsed)
        reason = std::string(parsed.description()) + " at byte " + std::to_string(parsed.offset);
    else if (!tokenized.empty() && !spacesAsReadersRead(*tree, tokenized))
        reason = "it declares a type for an attribute whose value a reader reads with fewer spaces";
    if (reason.empty())
        return true;
    tree->reset();
    std::string().swap(*text);
    LOG(ERROR) << LOG_PREFIX << "The document is refused: " << reason;
    return false;
}

bool parseDocument(const QByteArray *input, unsigned int options, std::string *text, pugi::xml_document *tree,
                   Charset *charset, TokenizedAttributes *declared)
{
    TokenizedAttributes tokenized;
    if (!checkDocument(input, options, charset, &tokenized) ||
        !parseCheckedDocument(input, options, tokenized, text, tree)) {
        tree->reset();
        std::string().swap(*text);
        return false;
    }
    if (declared)
        *declared = std::move(tokenized);
    return true;
}
bool appendSavedDocument(const pugi::xml_document &document, const char *indent, unsigned int flags,
                         qint64 expectedSize, QByteArray *output)
{
    const int start = output->size();
    if (expectedSize > 0 && start + expectedSize < qint64(std::numeric_limits<int>::max()))
        output->reserve(start + int(expectedSize));
    TextWriter writer(output, Charset::Utf8);
    document.save(writer, indent, flags, pugi::encoding_utf8);
    if (writer.failed()) {
        output->truncate(start);
        output->squeeze();
        LOG(ERROR) << LOG_PREFIX << "The signed document is too large";
        return false;
    }
    if (output->size() > start && output->endsWith('\n'))
        output->chop(1);
    return true;
}

pugi::xml_node appendElement(pugi::xml_node parent, const char *name)
{
    return parent.append_child(name);
}

pugi::xml_node appendTextElement(pugi::xml_node parent, const char *name, std::string_view text)
{
    checkWritable(text, name);
    pugi::xml_node element = parent.append_child(name);
    element.append_child(pugi::node_pcdata).set_value(text.data(), text.size());
    return element;
}

void appendTextAttribute(pugi::xml_node element, const char *name, std::string_view text)
{
    checkWritable(text, element.name(), name);
    element.append_attribute(name).set_value(text.data(), text.size());
}
} // namespace velk::kxsigner::xades::detail
