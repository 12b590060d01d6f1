// Node paths a page may give the enveloped flow, held to a budget linear in the document.
//
// The input's first byte chooses the document (one of the shapes of xpath-documents.h or a bushy
// tree) and how the rest is read; the next two its size. The rest is either a string of choices
// for a small grammar of every form the XPath check accepts (relational comparisons, numbers,
// long literals, existence tests, parent and attribute steps, parentheses), or (one input in
// four) an expression as it stands. Whatever the check accepts must compile as a node-set query.
// The flow's own step (the check, the evaluation and the first node in document order, after a
// signature is appended when the expression names the node to sign) runs on the document as the
// flow parses it, at its size and at SCALE times it: at either size it may hold at most
// MEMORY_FACTOR times what the parse holds (pugixml's allocations, counted, which no load
// changes), and its processor time may grow at most SUPERLINEAR_FACTOR times faster than the
// document. Anything else aborts. How many timed rounds an input takes never changes the coverage
// libFuzzer sees; with TOLVANE_FUZZ_VERBOSE set, the times measured are printed. A time over the
// budget is measured again in a fresh process of this program before it counts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <easylogging++.h>
#include <pugixml.hpp>

#include "pugixml-allocations.h"
#include "velk-xpath-check.h"
#include "xpath-documents.h"

#include "formats/xades/velk-xades-internal.h"

namespace xades = velk::kxsigner::xades;
namespace allocations = tolvane::test::pugixml_allocations;

// Left out of libFuzzer's coverage, and kept out of line: inlined into an instrumented caller, a
// function is instrumented there.
#define UNCOVERED __attribute__((no_sanitize("coverage"), noinline))

namespace {

// pugixml keeps each step's node set (two pointers a node, in blocks that double as they fill)
// until the query ends, and the check lets at most three steps follow the first that can select
// every node: on the densest documents (a node every few bytes) "//../node()/." holds 1.6 times
// the parse. Linear, and bounded by the check's step limit; a cost past this is not.
constexpr double MEMORY_FACTOR = 2.0;
constexpr std::size_t MEMORY_SLACK_BYTES = 64 * 1024;
// The step's time against the parse's: a cost linear in the document keeps the ratio from the
// small document to the one SCALE times larger, a quadratic one multiplies it by SCALE. Both
// share the machine's load and the caches' steps, and the best of several runs counts; the
// factor leaves room for timings alone, the slack (a part of the larger parse, and a fixed
// time) for steps too short to time.
constexpr int SCALE = 16;
constexpr double SUPERLINEAR_FACTOR = 8;
constexpr double PARSE_SLACK = 0.5;
constexpr double TIME_SLACK_SECONDS = 0.010;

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

const char *const NAMES[] = {"a", "b", "r", "t", "Belge", "\xC4\xB0mzalar", "ds:Object", "ext:UBLExtension"};
const char *const ATTRIBUTES[] = {"Id", "no", "x249", "x"};
const char *const TEXT_PIECES[] = {"ab", "ab", "a", "b", "c", "t", "\xC3\xA7", "1"};

template <typename T, size_t N>
const char *pick(Choices *in, T (&table)[N])
{
    return table[in->next(N)];
}

// ---- the document ------------------------------------------------------------------------------

// ---- the grammar of accepted expressions -------------------------------------------------------

struct Grammar {
    Choices *in;
    int steps = 0;
    int terms = 0;
    bool descendantUsed = false;

    std::string space() { return in->next(8) == 0 ? " " : ""; }

    std::string literal(std::size_t longest)
    {
        const char quote = in->flag() ? '\'' : '"';
        const std::size_t length = in->next(8) == 0 ? longest - in->next(unsigned(longest / 4)) : in->next(12);
        std::string text;
        while (text.size() < length)
            text += pick(in, TEXT_PIECES);
        return quote + text + quote;
    }

    // Equality and starts-with stop at the first differing byte: any length the check takes.
    std::string literal() { return literal(900); }

    std::string number() { return std::to_string(1 + in->next(5)); }

    // A number to compare a value with: up to 22 characters, of which the check takes 20.
    std::string bound()
    {
        std::string text = std::to_string(in->next(10));
        const unsigned digits = in->next(8) == 0 ? 21 : in->next(6);
        const unsigned point = in->flag() ? in->next(digits + 1) : digits + 1;
        for (unsigned i = 0; i < digits; ++i)
            text += (i == point ? "." : "") + std::to_string(in->next(10));
        return text;
    }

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
        static const char *const comparisons[] = {"=", "!=", "<", "<=", ">", ">="};
        ++terms;
        switch (in->next(9)) {
        case 0:
            return positionTerm();
        case 1:
            return operand() + space() + (in->flag() ? "=" : "!=") + space() + literal();
        case 2:
            return "contains(" + space() + operand() + "," + space() + literal(72) + ")";
        case 3:
            return "starts-with(" + operand() + "," + literal() + space() + ")";
        case 4:
            if (depth < 2)
                return "not(" + condition(depth + 1) + ")";
            return operand() + "=" + literal();
        case 5:
            if (in->flag())
                return operand() + space() + pick(in, comparisons) + space() + bound();
            return bound() + space() + pick(in, comparisons) + space() + operand();
        case 6:
            return std::string(in->flag() ? "@" : "not(@") + pick(in, ATTRIBUTES) + (in->flag() ? "" : ")");
        default:
            return "(" + condition(depth + 1) + ")";
        }
    }

    std::string condition(int depth)
    {
        std::string text = term(depth);
        while (terms < 12 && in->next(2) == 0)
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
            // A parent step after several nodes is refused here; one after a single node is not.
            const std::string inner = in->flag() ? (descendantUsed = true, "//" + path()) : "/" + path();
            return "(" + inner + ")[" + positionTerm() + "]";
        }
        }
    }
};

// The document as the flow parses it, and the flow's step on it.
class Flow {
public:
    Flow(const std::string &xml, bool afterSignature) : input_(QByteArray::fromStdString(xml))
    {
        bool parsed = false;
        parseBytes = allocations::addedPeak(
            [&] {
                parsed = xades::detail::parseDocument(&input_, xades::detail::ENVELOPED_PARSE, &text_, &working_,
                                                      &charset_);
            });
        if (!parsed) {
            std::fprintf(stderr, "the document does not parse\n");
            std::abort();
        }
        if (afterSignature)
            signature_ = tolvane::test::appendSignature(working_);
    }

    // The check, the evaluation and the first node in document order, as the flow runs them.
    Cost step(const std::string &expression) const
    {
        return costOf([&] {
            pugi::xpath_node_set selected;
            if (xades::detail::selectNodes(working_, expression, &selected) != 0)
                std::abort();
            if (!selected.empty())
                (void)xades::detail::firstInDocumentOrder(selected, text_, signature_);
        });
    }

    // The parse again, timed: the best of the runs counts. Which run is the best is a matter of
    // timing, so this is left out of the coverage, as withinTime is.
    UNCOVERED void timeParse()
    {
        std::string text;
        pugi::xml_document again;
        xades::detail::Charset charset;
        parseSeconds = std::min(parseSeconds, costOf([&] {
                                                   xades::detail::parseDocument(&input_, xades::detail::ENVELOPED_PARSE, &text,
                                                                                &again, &charset);
                                               }).seconds);
    }

    std::size_t parseBytes = 0;
    double parseSeconds = 1e9;

private:
    QByteArray input_;
    std::string text_;
    pugi::xml_document working_;
    pugi::xml_node signature_;
    xades::detail::Charset charset_ = xades::detail::Charset::Utf8;
};

[[noreturn]] void fail(const char *what, const std::string &expression, double measured, double budget)
{
    std::fprintf(stderr, "%s: %.6g over a budget of %.6g for %s\n", what, measured, budget, expression.c_str());
    std::abort();
}

struct Timing {
    double smallStep = 1e9;
    double largeStep = 1e9;
    double budget = 0;

    bool within() const { return largeStep <= budget; }
};

// Rounds of the step at both sizes and of the parses; the best of each counts.
UNCOVERED void timeRounds(Flow &small, Flow &large, const std::string &expression, int rounds, Timing *timing)
{
    for (int run = 0; run < rounds; ++run) {
        timing->smallStep = std::min(timing->smallStep, small.step(expression).seconds);
        timing->largeStep = std::min(timing->largeStep, large.step(expression).seconds);
        small.timeParse();
        large.timeParse();
    }
    timing->budget = (SUPERLINEAR_FACTOR * timing->smallStep / small.parseSeconds + PARSE_SLACK) *
                         large.parseSeconds +
                     TIME_SLACK_SECONDS;
}

// Called only when the timing is within; left out of the coverage too.
UNCOVERED void report(const Flow &small, const Flow &large, const std::string &expression, const Timing &timing)
{
    if (std::getenv("TOLVANE_FUZZ_VERBOSE"))
        std::fprintf(stderr, "%s: step %.6f s of a parse of %.6f s; larger: step %.6f s of %.6f s, budget %.6f s\n",
                     expression.c_str(), timing.smallStep, small.parseSeconds, timing.largeStep, large.parseSeconds,
                     timing.budget);
    if (!timing.within())
        std::fprintf(stderr, "time (s) at the larger size: %.6g over a budget of %.6g for %s\n", timing.largeStep,
                     timing.budget, expression.c_str());
}

UNCOVERED bool exitedWell(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            std::abort();
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The best of ROUNDS rounds counts, at most 5 s of this process's processor time after the first
// three (on a busy machine 5 s of the clock may hold only a round or two; a cost over the budget
// stays over in all of them).
UNCOVERED bool withinTime(Flow &small, Flow &large, const std::string &expression, int rounds)
{
    Timing timing;
    timeRounds(small, large, expression, 3, &timing);
    const double started = threadSeconds();
    for (int run = 3; run < rounds && !timing.within() && threadSeconds() - started < 5; ++run)
        timeRounds(small, large, expression, 1, &timing);
    report(small, large, expression, timing);
    return timing.within();
}

// Set in the fresh process that measures an input again.
const char *const FRESH_PROCESS = "TOLVANE_FUZZ_BUDGET_FRESH";

// A process that has run thousands of inputs holds a full allocator quarantine and a scattered
// heap, and on a loaded machine that slowed the larger document's step of one input threefold
// (50 ms in a fresh process, 150 ms there), beyond the budget. So an input over the budget here
// is measured again, up to 30 rounds, by a fresh process of this program, as libFuzzer runs one
// file; a cost over the budget is over there too. Which inputs go there is the machine's load's
// doing, so this process allocates nothing for it and does not fork (a fork, which a loaded
// machine decided, changed which inputs libFuzzer tried later): the names are on the stack and
// the fresh process is spawned, sharing this process's memory only until it runs the program.
UNCOVERED bool withinTimeInAFreshProcess(const uint8_t *data, size_t size)
{
    std::fprintf(stderr, "measured again in a fresh process\n");
    char folder[] = "/tmp/xpath-budget-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return false;
    }
    char input[sizeof folder + 16];
    char artifact[sizeof folder + 16];
    std::snprintf(input, sizeof input, "%s/input", folder);
    std::snprintf(artifact, sizeof artifact, "%s/artifact", folder);
    const int file = open(input, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool within = file >= 0 && write(file, data, size) == ssize_t(size) && close(file) == 0;
    if (!within) {
        std::perror(input);
    } else {
        // A crash's copy of the input goes into the folder, under a name known here.
        char artifacts[sizeof artifact + 32];
        std::snprintf(artifacts, sizeof artifacts, "-exact_artifact_path=%s", artifact);
        char name[] = "fuzz-xpath-budget";
        char *arguments[] = {name, artifacts, input, nullptr};
        char fresh[] = "TOLVANE_FUZZ_BUDGET_FRESH=1";
        constexpr int MOST_VARIABLES = 256;
        char *variables[MOST_VARIABLES + 2];
        int count = 0;
        for (char **variable = environ; *variable && count < MOST_VARIABLES; ++variable)
            variables[count++] = *variable;
        variables[count++] = fresh;
        variables[count] = nullptr;
        pid_t process = 0;
        within = posix_spawn(&process, "/proc/self/exe", nullptr, nullptr, arguments, variables) == 0 &&
                 exitedWell(process);
    }
    unlink(input);
    unlink(artifact);
    rmdir(folder);
    return within;
}

// Whether the step kept to its time budget: three rounds here, and where those are over, a fresh
// process; there, up to 30 rounds. A branch on it in the covered code would show libFuzzer which
// inputs the machine's load sent to the fresh process.
UNCOVERED bool withinBudget(Flow &small, Flow &large, const std::string &expression, const uint8_t *data,
                            size_t size)
{
    if (std::getenv(FRESH_PROCESS))
        return withinTime(small, large, expression, 30);
    return withinTime(small, large, expression, 3) || withinTimeInAFreshProcess(data, size);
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
    const unsigned high = in.next(256);
    const tolvane::test::BudgetInput shape = tolvane::test::budgetInput(header, high, in.next(256));
    const std::size_t bytes = shape.bytes;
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

    // The flow selects the node to sign with its signature appended (nodes outside the parsed
    // text); the signature's place without.
    const bool afterSignature = (header >> 5) & 1;
    Flow small(tolvane::test::budgetDocument(shape, bytes), afterSignature);
    Flow large(tolvane::test::budgetDocument(shape, bytes * SCALE), afterSignature);
    for (const Flow *flow : {&small, &large}) {
        const Cost step = flow->step(expression);
        const double memoryBudget = MEMORY_FACTOR * double(flow->parseBytes) + double(MEMORY_SLACK_BYTES);
        if (std::getenv("TOLVANE_FUZZ_VERBOSE"))
            std::fprintf(stderr, "%s: %zu bytes held of a parse of %zu, budget %.0f\n", expression.c_str(), step.bytes,
                         flow->parseBytes, memoryBudget);
        if (double(step.bytes) > memoryBudget)
            fail("memory (bytes)", expression, double(step.bytes), memoryBudget);
    }
    if (!withinBudget(small, large, expression, data, size))
        std::abort();
    return 0;
}
