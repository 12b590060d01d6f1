// The canonical form over wide and deep namespace scopes and inherited xml:* attributes, at the
// largest document each channel carries (5.6 MB in the service's 7.5 MB request, 36 MB in the
// host's 48 MB one), within what a document may hold. Each shape is measured against its plain
// twin (scope-documents.h).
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
#include "scope-documents.h"
#include "signer-token.h"
#include "velk-xades-c14n.h"
#include "velk-xades-facade.h"

namespace bench = tolvane::bench;
namespace xades = velk::kxsigner::xades;
using Shape = tolvane::test::ScopeShape;
using tolvane::test::scopeShapes;

namespace {

constexpr qint64 REQUEST_ROOM = 16 * 1024; // the other fields of the request
constexpr qint64 SERVICE_DOCUMENT = (7500 * 1000 - REQUEST_ROOM) / 4 * 3;
constexpr qint64 HOST_DOCUMENT = (48 * 1000 * 1000 - REQUEST_ROOM) / 4 * 3;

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
    for (const Shape &shape : scopeShapes()) {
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
    for (const Shape &shape : scopeShapes()) {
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
