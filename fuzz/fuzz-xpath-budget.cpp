// Node paths a page may give the enveloped flow, held to a budget linear in the document.
//
// The input's first byte chooses the document (deep, wide, text-heavy or a bushy tree) and how
// the rest is read; the next two its size. The rest is either a string of choices for a small
// grammar of the forms the XPath check accepts, or (one input in four) an expression as it
// stands. Whatever the check accepts must compile as a node-set query, and its evaluation on the
// document, as the flow parses it, must take at most TIME_FACTOR times the document's parse
// (processor time of this thread, plus a little) and hold at most MEMORY_FACTOR times what the
// parse holds (pugixml's allocations, counted). Anything else aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <QByteArray>
#include <easylogging++.h>
#include <pugixml.hpp>

#include "pugixml-allocations.h"
#include "velk-xades-internal.h"
#include "velk-xpath-check.h"

namespace xades = velk::kxsigner::xades;
namespace allocations = tolvane::test::pugixml_allocations;

namespace {

// Up to twelve steps may each make a set as large as the document, kept until the end, and a
// loaded machine's timings wander: the factors leave room for both, while a cost that grows
// faster than the document (a second "//" on a deep document, a following axis over siblings)
// passes them many times over.
constexpr double TIME_FACTOR = 64;
constexpr double TIME_SLACK_SECONDS = 0.010;
constexpr double MEMORY_FACTOR = 8;
constexpr std::size_t MEMORY_SLACK_BYTES = 256 * 1024;
constexpr int MAXIMUM_NODES = 8192;

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Cost {
    double seconds = 0;
    std::size_t bytes = 0; // pugixml's peak beyond what it held before
};

template <typename Work>
Cost costOf(Work work)
{
    const double started = threadSeconds();
    const std::size_t bytes = allocations::addedPeak(work);
    return {threadSeconds() - started, bytes};
}

// ---- the input ---------------------------------------------------------------------------------

class Choices {
public:
    Choices(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    unsigned next(unsigned bound) { return bound == 0 ? 0 : (at_ < size_ ? data_[at_++] : 0u) % bound; }
    bool flag() { return next(2) == 1; }
    std::string rest() { return std::string(reinterpret_cast<const char *>(data_ + at_), size_ - at_); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

const char *const NAMES[] = {"a", "b", "r", "Belge", "\xC4\xB0mzalar", "ext:a", "ext:UBLExtension", "x"};
const char *const ATTRIBUTES[] = {"Id", "no", "ext:Id", "x"};
const char *const TEXT_PIECES[] = {"a", "a", "a", "b", "\xC3\xA7", " ", "\xC4\xB0", "x"};

template <typename T, size_t N>
const char *pick(Choices *in, T (&table)[N])
{
    return table[in->next(N)];
}

// ---- the document ------------------------------------------------------------------------------

std::string pieceText(Choices *in, size_t length)
{
    std::string text;
    const char *piece = pick(in, TEXT_PIECES);
    while (text.size() < length)
        text += (text.size() % 97 == 96) ? pick(in, TEXT_PIECES) : piece;
    return text;
}

void openElement(std::string *xml, const char *name, int number)
{
    *xml += std::string("<") + name + " Id=\"i" + std::to_string(number) + "\" no=\"" + std::to_string(number % 7) +
            "\">";
}

void closeElement(std::string *xml, const char *name)
{
    *xml += std::string("</") + name + ">";
}

std::string document(Choices *in, unsigned kind, int nodes)
{
    std::string xml = "<Belge xmlns:ext=\"urn:x\">";
    switch (kind) {
    case 0: { // deep: a chain of elements, text at every level
        for (int i = 0; i < nodes; ++i) {
            openElement(&xml, NAMES[i % 3], i);
            xml += "t";
        }
        for (int i = nodes - 1; i >= 0; --i)
            closeElement(&xml, NAMES[i % 3]);
        break;
    }
    case 1: // wide: siblings of every name with short text
        for (int i = 0; i < nodes; ++i) {
            const char *name = NAMES[i % (sizeof NAMES / sizeof *NAMES)];
            openElement(&xml, name, i);
            xml += i % 2 ? "a" : "";
            closeElement(&xml, name);
        }
        break;
    case 2: { // text-heavy: long text nodes of a few letters, near matches for literals
        const size_t length = 64 + in->next(1024);
        for (int i = 0; i < nodes / 16 + 1; ++i) {
            openElement(&xml, NAMES[i % 2], i);
            xml += pieceText(in, length);
            xml += "<b>" + pieceText(in, length / 4) + "</b>";
            closeElement(&xml, NAMES[i % 2]);
        }
        break;
    }
    default: { // bushy: each element has `fan` children down to the node count
        const int fan = 2 + int(in->next(6));
        int made = 0;
        std::function<void(int)> grow = [&](int depth) {
            const char *name = NAMES[(made + depth) % 4];
            openElement(&xml, name, made++);
            for (int child = 0; child < fan && made < nodes && depth < 64; ++child)
                grow(depth + 1);
            xml += "x";
            closeElement(&xml, name);
        };
        while (made < nodes)
            grow(0);
        break;
    }
    }
    return xml + "<\xC4\xB0mzalar/></Belge>";
}

// ---- the grammar of accepted expressions -------------------------------------------------------

struct Grammar {
    Choices *in;
    int steps = 0;
    int terms = 0;
    bool descendantUsed = false;

    std::string space() { return in->next(8) == 0 ? " " : ""; }

    std::string literal()
    {
        const char quote = in->flag() ? '\'' : '"';
        const size_t length = in->next(8) == 0 ? 200 + in->next(400) : in->next(12);
        std::string text;
        while (text.size() < length)
            text += pick(in, TEXT_PIECES);
        return quote + text + quote;
    }

    std::string number() { return std::to_string(1 + in->next(5)); }

    std::string operand()
    {
        switch (in->next(5)) {
        case 0:
            return std::string("@") + pick(in, ATTRIBUTES);
        case 1:
            return "name()";
        case 2:
            return "local-name()";
        case 3:
            return "text()";
        default:
            return std::string(pick(in, NAMES)) + "/text()";
        }
    }

    std::string positionTerm()
    {
        static const char *const comparisons[] = {"=", "!=", "<", "<=", ">", ">="};
        switch (in->next(3)) {
        case 0:
            return number();
        case 1:
            return "last()";
        default:
            return "position()" + space() + pick(in, comparisons) + space() + (in->flag() ? number() : "last()");
        }
    }

    std::string term(int depth)
    {
        ++terms;
        switch (in->next(6)) {
        case 0:
            return positionTerm();
        case 1:
            return operand() + space() + (in->flag() ? "=" : "!=") + space() + literal();
        case 2:
            return "contains(" + space() + operand() + "," + space() + literal() + ")";
        case 3:
            return "starts-with(" + operand() + "," + literal() + space() + ")";
        case 4:
            if (depth < 2)
                return "not(" + condition(depth + 1) + ")";
            return operand() + "=" + literal();
        default:
            return "(" + condition(depth + 1) + ")";
        }
    }

    std::string condition(int depth)
    {
        std::string text = term(depth);
        while (terms < 12 && in->next(3) == 0)
            text += std::string(in->flag() ? " and " : " or ") + term(depth);
        return text;
    }

    std::string nodeTest()
    {
        switch (in->next(6)) {
        case 0:
            return "*";
        case 1:
            return "node()";
        case 2:
            return "text()";
        default:
            return pick(in, NAMES);
        }
    }

    std::string step()
    {
        ++steps;
        static const char *const axes[] = {"", "child::", "self::", "parent::"};
        std::string text;
        switch (in->next(7)) {
        case 0:
            return ".";
        case 1:
            return "..";
        case 2:
            return std::string(in->flag() ? "@" : "attribute::") + (in->flag() ? "*" : pick(in, ATTRIBUTES));
        default:
            text = pick(in, axes);
        }
        // A parent step takes a position only.
        const bool parent = text == "parent::";
        text += nodeTest();
        while (terms < 12 && in->next(3) == 0) {
            std::string predicate;
            if (parent) {
                ++terms;
                predicate = positionTerm();
            } else {
                predicate = condition(0);
            }
            text += "[" + space() + predicate + space() + "]";
        }
        return text;
    }

    std::string path()
    {
        std::string text = step();
        while (steps < 12 && in->next(3) != 0) {
            const bool descendant = !descendantUsed && in->next(4) == 0;
            descendantUsed = descendantUsed || descendant;
            text += space() + (descendant ? "//" : "/") + space() + step();
        }
        return text;
    }

    std::string expression()
    {
        switch (in->next(4)) {
        case 0:
            return "/" + path();
        case 1:
            descendantUsed = true;
            return "//" + path();
        case 2:
            return path();
        default: {
            const std::string inner = in->flag() ? (descendantUsed = true, "//" + path()) : "/" + path();
            return "(" + inner + ")[" + positionTerm() + "]";
        }
        }
    }
};

[[noreturn]] void fail(const char *what, const std::string &expression, double measured, double budget)
{
    std::fprintf(stderr, "%s: %.6g over a budget of %.6g for %s\n", what, measured, budget, expression.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    allocations::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Choices in(data, size);
    const unsigned header = in.next(256);
    const int nodes = 1 + int((in.next(256) << 8 | in.next(256)) % MAXIMUM_NODES);
    const bool asGiven = header >> 6 == 0;
    const std::string expression = asGiven ? in.rest().substr(0, 2048) : Grammar{&in}.expression();
    if (!xades::checkXPath(expression).accepted)
        return 0;

    std::unique_ptr<pugi::xpath_query> query;
    try {
        query = std::make_unique<pugi::xpath_query>(expression.c_str());
    } catch (const pugi::xpath_exception &error) {
        std::fprintf(stderr, "accepted, but pugixml does not compile it (%s): %s\n", error.what(), expression.c_str());
        std::abort();
    }
    if (query->return_type() != pugi::xpath_type_node_set) {
        std::fprintf(stderr, "accepted, but not a node set: %s\n", expression.c_str());
        std::abort();
    }

    // The document as the flow parses it, and the parse that is the budget's unit.
    const QByteArray xml = QByteArray::fromStdString(document(&in, header & 3, nodes));
    std::string text;
    pugi::xml_document working;
    bool keepText = false;
    if (!xades::detail::normalizeDocument(&xml, &text, &working, &keepText))
        std::abort();
    Cost parse{1e9, 0};
    for (int i = 0; i < 3; ++i) {
        pugi::xml_document again;
        const Cost one = costOf([&] { again.load_buffer(xml.constData(), size_t(xml.size()), pugi::parse_full); });
        parse.seconds = std::min(parse.seconds, one.seconds);
        parse.bytes = one.bytes;
    }

    const double timeBudget = TIME_FACTOR * parse.seconds + TIME_SLACK_SECONDS;
    const double memoryBudget = MEMORY_FACTOR * double(parse.bytes) + double(MEMORY_SLACK_BYTES);
    const auto evaluate = [&] {
        pugi::xpath_node_set selected = query->evaluate_node_set(working);
        selected.sort();
    };
    Cost evaluation = costOf(evaluate);
    // A slow run may be the machine's (or the sanitizer's recycling of freed memory): the best
    // of five counts.
    for (int i = 0; i < 4 && evaluation.seconds > timeBudget; ++i)
        evaluation.seconds = std::min(evaluation.seconds, costOf(evaluate).seconds);
    if (evaluation.seconds > timeBudget)
        fail("time (s)", expression, evaluation.seconds, timeBudget);
    if (double(evaluation.bytes) > memoryBudget)
        fail("memory (bytes)", expression, double(evaluation.bytes), memoryBudget);
    return 0;
}
