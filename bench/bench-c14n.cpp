// The canonical form over wide and deep namespace scopes and inherited xml:* attributes, at the
// largest document each channel carries (5.6 MB in the service's 7.5 MB request, 36 MB in the
// host's 48 MB one), within what a document may hold (at most 256 namespace declarations in
// scope and 256 attributes on an element). Each shape is measured against its plain twin: a
// document of the same size and layout whose declarations, xml:* and prefixed names are plain
// attributes and names of as many bytes ("ymlns-p1", "yml_a1", "p1-a").
//
// Step rows: the flow's parse and the digest of the node it signs, in this process; the goal
// is each shape within 3x its twin. With --flow also the whole enveloped signature on a
// SoftHSM2 token, the same node signed (goal likewise). A row runs the shape and its twin in
// turn and counts each one's time: under a changing load both see the same. The closing
// table prints the ratios.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QTemporaryDir>

#include <pugixml.hpp>

#include "bench-support.h"
#include "signer-token.h"
#include "velk-xades-c14n.h"
#include "velk-xades-facade.h"

namespace bench = tolvane::bench;
namespace xades = velk::kxsigner::xades;

namespace {

constexpr qint64 REQUEST_ROOM = 16 * 1024; // the other fields of the request
constexpr qint64 SERVICE_DOCUMENT = (7500 * 1000 - REQUEST_ROOM) / 4 * 3;
constexpr qint64 HOST_DOCUMENT = (48 * 1000 * 1000 - REQUEST_ROOM) / 4 * 3;
constexpr int BOUND = 256; // declarations in scope, attributes on an element

// ---- the documents -------------------------------------------------------------------------------

// Names of a shape or of its plain twin: "p12:a" or "p12-a", "xmlns:p12" or "ymlns-p12".
struct Names {
    bool plain;
    std::string qualified(const std::string &prefix, const std::string &local) const
    {
        return prefix + (plain ? "-" : ":") + local;
    }
    std::string declaration(int n, const std::string &uri) const
    {
        return " " + std::string(plain ? "ymlns-" : "xmlns:") + "p" + std::to_string(n) + "=\"" + uri + "\"";
    }
};

std::string prefix(int n)
{
    return "p" + std::to_string(n % BOUND);
}

// A record of 16 attributes of distinct prefixes, starting at prefix `first`; with
// `redeclare`, the record first declares its own element's and first attribute's prefixes anew.
std::string record(const Names &names, int first, bool redeclare)
{
    std::string text = "<" + names.qualified(prefix(first), "r");
    if (redeclare) {
        text += names.declaration(first % BOUND, "urn:example:r" + std::to_string(first % 2));
        text += names.declaration((first + 1) % BOUND, "urn:example:n" + std::to_string((first + 1) % BOUND));
    }
    for (int j = 0; j < 16; ++j)
        text += " " + names.qualified(prefix(first + j), "a") + "=\"" + std::to_string(j) + "\"";
    return text + ">Kalem " + std::to_string(first) + "</" + names.qualified(prefix(first), "r") + ">\n";
}

// Records until the size is reached, between the head and the tail.
QByteArray fill(qint64 size, const std::string &head, const std::string &tail,
                const std::function<std::string(int)> &next)
{
    QByteArray document;
    document.reserve(int(size + 4096));
    document += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    document += QByteArray::fromStdString(head);
    for (int i = 0;; ++i) {
        const std::string part = next(i);
        if (document.size() + qint64(part.size() + tail.size()) > size)
            break;
        document.append(part.data(), int(part.size()));
    }
    return document + QByteArray::fromStdString(tail);
}

// 256 prefixes declared on the root, records of 16 prefixed attributes below it.
QByteArray declarationsOnRoot(qint64 size, bool plain)
{
    const Names names{plain};
    std::string head = "<Belge";
    for (int n = 0; n < BOUND; ++n)
        head += names.declaration(n, "urn:example:n" + std::to_string(n));
    return fill(size, head + ">\n", "</Belge>\n", [&](int i) { return record(names, i * 7, false); });
}

// A chain of 256 elements declaring a prefix each, the records at its bottom.
QByteArray declarationPerLevel(qint64 size, bool plain)
{
    const Names names{plain};
    std::string head, tail;
    for (int n = 0; n < BOUND; ++n) {
        head += "<" + names.qualified(prefix(n), "l") + names.declaration(n, "urn:example:n" + std::to_string(n)) + ">";
        tail = "</" + names.qualified(prefix(n), "l") + ">" + tail;
    }
    return fill(size, head + "\n", tail + "\n", [&](int i) { return record(names, i * 7, false); });
}

// 254 prefixes on the root, each record redeclaring two of them.
QByteArray redeclaredAtDepth(qint64 size, bool plain)
{
    const Names names{plain};
    std::string head = "<Belge";
    for (int n = 0; n < BOUND - 2; ++n)
        head += names.declaration(n, "urn:example:n" + std::to_string(n));
    return fill(size, head + ">\n", "</Belge>\n", [&](int i) { return record(names, i * 7 % (BOUND - 2), true); });
}

// A chain of elements each with an xml:* attribute of its own name, signed at its bottom.
QByteArray xmlAttributesInherited(qint64 size, bool plain)
{
    const std::string name = plain ? "yml_a" : "xml:a";
    QByteArray document = fill(size, "", "", [&](int i) { return "<e " + name + std::to_string(i) + "=\"1\">"; });
    // Room for the bottom and the end tags: drop levels until they fit.
    const QByteArray bottom = "<e Id=\"bottom\">x</e>";
    qint64 keep = document.count("<e ");
    while (document.size() + bottom.size() + keep * 4 > size) {
        document.truncate(document.lastIndexOf("<e "));
        --keep;
    }
    document += bottom;
    for (qint64 i = 0; i < keep; ++i)
        document += "</e>";
    return document + "\n";
}

struct Shape {
    std::string name;
    std::function<QByteArray(qint64, bool)> make;
    std::string nodeToSign; // the flow's "nodeToSignXPath": "" is the whole document
};

const std::vector<Shape> &shapes()
{
    static const std::vector<Shape> table = {
        {"declarations_on_root", declarationsOnRoot, ""},
        {"declaration_per_level", declarationPerLevel, ""},
        {"redeclared_at_depth", redeclaredAtDepth, ""},
        {"xml_attributes_inherited", xmlAttributesInherited, "//e[@Id='bottom']"},
    };
    return table;
}

// One shape's two documents at a time: the 36 MB ones would not all fit beside each other.
struct Pair {
    QByteArray shape;
    QByteArray twin;
};

const Pair &documentsOf(const Shape &shape, qint64 size)
{
    static std::string key;
    static Pair pair;
    const std::string wanted = shape.name + "/" + std::to_string(size);
    if (key != wanted) {
        pair = Pair();
        pair.shape = shape.make(size, false);
        pair.twin = shape.make(size, true);
        key = wanted;
    }
    return pair;
}

// ---- the rows ------------------------------------------------------------------------------------

// The flow's parse (text kept) and the digest of the node it signs.
bool canonicalStep(const Shape &shape, const QByteArray &input)
{
    pugi::xml_document document;
    if (!document.load_buffer(input.constData(), size_t(input.size()), pugi::parse_full | pugi::parse_ws_pcdata,
                              pugi::encoding_utf8))
        return false;
    pugi::xml_node node =
        shape.nodeToSign.empty() ? document.first_child() : document.select_node(shape.nodeToSign.c_str()).node();
    xades::C14NRules rules;
    rules.printer = xades::Printer::Raw;
    const QByteArray digest = xades::canonicalizeAndCalculateTreeDigest(&document, &node, &rules);
    benchmark::DoNotOptimize(digest.data());
    return !digest.isEmpty();
}

std::unique_ptr<bench::SignerToken> token;

// The whole enveloped signature of the node.
bool flow(const Shape &shape, const QByteArray &document)
{
    QByteArray input = document;
    velk::kxsigner::xades::SignedDocument out;
    const int code = velk::kxsigner::signXadesBESEnveloped(
        "softhsm", bench::softHsmModulePath(), "1234", token->serial, token->slot, "/*", shape.nodeToSign, "", true,
        QDateTime(), false, false, {}, &input, &out);
    return code == 0 && !out.pieces.empty();
}

double millisecondsOf(const std::function<bool()> &work, bool *ok)
{
    const auto started = std::chrono::steady_clock::now();
    *ok = work() && *ok;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// The shape and its twin in turn, each iteration, so that both see the same load: their mean
// times ("ms", "twin_ms") and the ratio of the sums.
void pairRow(benchmark::State &state, const Shape &shape, qint64 size,
             const std::function<bool(const Shape &, const QByteArray &)> &work)
{
    const Pair &documents = documentsOf(shape, size);
    double shapeMs = 0, twinMs = 0;
    bool ok = true;
    for (auto _ : state) {
        shapeMs += millisecondsOf([&] { return work(shape, documents.shape); }, &ok);
        twinMs += millisecondsOf([&] { return work(shape, documents.twin); }, &ok);
    }
    if (!ok) {
        state.SkipWithError("a document was not signed");
        return;
    }
    const double n = double(state.iterations());
    state.counters["ms"] = shapeMs / n;
    state.counters["twin_ms"] = twinMs / n;
    state.counters["ratio"] = shapeMs / twinMs;
    state.SetBytesProcessed(state.iterations() * 2 * size);
}

// The channels' largest documents; --document-bytes=N measures one other size instead (the
// quadratic forms of a shape take hours at the channels' sizes, so their growth is measured
// on smaller ones).
std::map<std::string, qint64> &channels()
{
    static std::map<std::string, qint64> sizes = {{"service", SERVICE_DOCUMENT}, {"host", HOST_DOCUMENT}};
    return sizes;
}

std::string rowName(const std::string &kind, const Shape &shape, const std::string &channel)
{
    return kind + "/" + shape.name + "/" + channel;
}

} // namespace

int main(int argc, char **argv)
{
    bool withFlow = false;
    std::vector<char *> arguments;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string sizeOption = "--document-bytes=";
        if (argument == "--flow") {
            withFlow = true;
        } else if (argument.rfind(sizeOption, 0) == 0) {
            const std::string bytes = argument.substr(sizeOption.size());
            channels() = {{bytes, std::stoll(bytes)}};
        } else {
            arguments.push_back(argv[i]);
        }
    }
    QTemporaryDir logs;
    if (withFlow)
        token = std::make_unique<bench::SignerToken>(bench::makeSignerToken());
    bench::quietLibrary(withFlow ? token->file("library.log") : logs.filePath("library.log").toStdString());

    // The rows of one document pair one after the other, so that each pair is made once.
    for (const Shape &shape : shapes()) {
        for (const auto &[channel, size] : channels()) {
            benchmark::RegisterBenchmark(rowName("step", shape, channel).c_str(), pairRow, shape, size, canonicalStep)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(2.0);
            if (withFlow) {
                benchmark::RegisterBenchmark(rowName("flow", shape, channel).c_str(), pairRow, shape, size, flow)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->MinTime(2.0);
            }
        }
    }

    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    bench::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-26s %-8s %-5s %10s %10s %7s\n", "shape", "channel", "row", "ms", "twin ms", "ratio");
    bool withinGoal = true;
    for (const Shape &shape : shapes()) {
        for (const auto &[channel, size] : channels()) {
            for (const std::string kind : {"step", "flow"}) {
                const std::string row = rowName(kind, shape, channel);
                const double ratio = reporter.medianRate(row, "ratio");
                if (ratio < 0)
                    continue;
                withinGoal = withinGoal && ratio <= 3;
                std::printf("%-26s %-8s %-5s %10.1f %10.1f %7.2f\n", shape.name.c_str(), channel.c_str(), kind.c_str(),
                            reporter.medianRate(row, "ms"), reporter.medianRate(row, "twin_ms"), ratio);
            }
        }
    }
    std::printf("goal: each shape at most 3x its plain twin: %s\n", withinGoal ? "met" : "NOT met");
    benchmark::Shutdown();
    return 0;
}
