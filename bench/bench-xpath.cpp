// The XPath step of the enveloped XAdES flow (a page's "signatureNodeXPath" or
// "nodeToSignXPath"): the check of the expression and, when it is accepted, its evaluation on the
// document, against the document's own parse (the flow's normalising parse) on the same document.
//
// Step rows: the shapes signing pages use and the costliest accepted forms, on documents of
// every shape on which a node path costs most (records, element-dense, mixed, attribute-dense,
// text-heavy, deep, organ-pipe; tests/support/xpath-documents.h), as large as each channel
// carries (5.6 MB, the service's 7.5 MB request; 36 MB, the host's 48 MB request in a 64 MB
// message), and the records also at one size between (18 MB), so that the growth with the
// document shows; every refused shape of the tests' table at the channels' two sizes (it costs
// its check alone). Counted: the step's time against the parse's (goal: at most about 2), and
// what each adds to the peak: the bytes pugixml holds at once (all of its allocations, counted;
// goal: at most about 1.5 times the parse's) and, in a fresh process of this program
// (--peak-step), the resident high-water mark. The "signed" rows evaluate after a signature is
// appended, as the flow selects the node to sign.
//
// Channel rows: the whole request of each refused shape, at the largest document, through the
// service's processRequest and the host's answerMessage, answered 12; beside it the same request
// with "/*" (accepted, then failing at the token, which is absent), whose time holds the decode,
// the parse and the step.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <limits.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <pugixml.hpp>

#include "bench-support.h"
#include "kxservicecontroller.h"
#include "kxsigner-chrome.h"
#include "pugixml-allocations.h"
#include "test-support.h"
#include "velk-xpath-check.h"
#include "xpath-documents.h"
#include "xpath-refused-shapes.h"

#include "formats/xades/velk-xades-internal.h"

namespace xades = velk::kxsigner::xades;
namespace allocations = tolvane::test::pugixml_allocations;
using tolvane::test::DocumentShape;
using tolvane::test::repeatedText;

namespace {

// The request text each channel carries at most, and the document whose Base64 fills it.
constexpr qint64 SERVICE_REQUEST_BYTES = 7500 * 1000;
constexpr qint64 HOST_REQUEST_BYTES = 48 * 1000 * 1000;
constexpr qint64 REQUEST_ROOM = 16 * 1024; // the other fields and the longest expression

qint64 documentBytesOf(qint64 requestBytes)
{
    return (requestBytes - REQUEST_ROOM) / 4 * 3;
}

const qint64 SERVICE_DOCUMENT = documentBytesOf(SERVICE_REQUEST_BYTES);
const qint64 HOST_DOCUMENT = documentBytesOf(HOST_REQUEST_BYTES);

// ---- the document and the shapes ---------------------------------------------------------------

QByteArray shapedInput(DocumentShape kind, qint64 size)
{
    return QByteArray::fromStdString(tolvane::test::shapedDocument(kind, std::size_t(size)));
}

DocumentShape documentShapeNamed(const std::string &name)
{
    for (const tolvane::test::DocumentShapeName &shape : tolvane::test::DOCUMENT_SHAPES) {
        if (name == shape.name)
            return shape.shape;
    }
    throw std::runtime_error("no document shape " + name);
}

struct Shape {
    std::string name;
    std::string expression;
    bool accepted;
    bool asNodeToSign = false;   // given as "nodeToSignXPath" (the document is signed at "/*")
    bool afterSignature = false; // evaluated with the signature appended, as the node to sign is
};

// The terms of a condition joined by " or ".
std::string anyOf(const std::vector<std::string> &terms)
{
    std::string text;
    for (const std::string &term : terms)
        text += (text.empty() ? "" : " or ") + term;
    return text;
}

const std::vector<Shape> &shapes()
{
    static const std::vector<Shape> table = [] {
        const std::string periodic64 = repeatedText("ab", 31) + "ac";
        std::vector<std::string> childTexts;
        for (int i = 0; i < xades::MAX_XPATH_CHILD_TEXTS; ++i)
            childTexts.push_back(std::string(1, char('a' + i)) + "/text()='x'");
        std::vector<Shape> rows = {
        // What signing pages use, and the costliest forms of the accepted kinds.
        {"root", "/*", true},
        {"child_path", "/Belge/\xC4\xB0mzalar", true},
        {"descendant", "//\xC4\xB0mzalar", true},
        {"position", "/Belge/r/a[2]", true},
        {"parenthesised_last", "(//a)[last()]", true},
        {"attribute_equals", "//a[@Id='x']", true},
        {"attribute_exists", "//*[@Id]", true},
        {"attribute_absent", "//node()[not(@Id)]", true},
        {"local_name", "//*[local-name()='ExtensionContent']", true},
        {"prefixed_path", "/Belge/ext:UBLExtensions/ext:UBLExtension[1]/ext:ExtensionContent", true},
        {"every_node", "//node()", true},
        {"child_text", "//r[b/text()='x' or d/text()='Tutar 3 TRY']", true},
        {"child_texts", "//node()[" + anyOf(childTexts) + "]", true},
        {"twelve_terms",
         "//node()[contains(text(),'zz') or starts-with(name(),'q') or @Id='x' or @no!='y' or name()='a' or "
         "local-name()='b' or text()='c' or b/text()='d' or not(position()=last()) or position()<3 or "
         "contains(@unit,'ad') or starts-with(local-name(),'Im')]",
         true},
        {"twelve_attribute_terms", "//node()[" + repeatedText("@x249='v'", 12, " or ") + "]", true},
        {"equals_long_literal", "//node()[text()='" + repeatedText("ab", 480) + "']", true},
        {"starts_with_long_literal", "//node()[starts-with(text(),'" + repeatedText("ab", 480) + "')]", true},
        {"contains_longest_literal", "//node()[contains(text(),'" + periodic64 + "')]", true},
        {"contains_attribute", "//node()[contains(@x249,'" + periodic64 + "')]", true},
        {"relational_name", "//node()[name() > 12345678901234567890]", true},
        {"relational_text", "//node()[text() <= 1234567890.123456789]", true},
        {"relational_attribute", "//node()[@no >= 1 and 99999999999999999999 > @x249]", true},
        {"three_wide_steps", "//*/*/*", true},
        {"whole_sets", "//node()/./.", true},
        {"parents", "//c/../..", true},
        {"parents_of_every_node", "//node()/..", true},
        {"attributes_of_every_node", "//node()/@*", true},
        {"parents_of_named_attributes", "//node()/@x249/..", true},
        {"attributes_of_parents", "/*/*/@x249/../@*", true},
        {"parents_of_objects", "//ds:Object/..", true},
        {"parents_of_objects_signed", "//ds:Object/..", true, true, true},
        {"parenthesised_objects_signed", "(//ds:Object)[last()]", true, true, true},
        {"parenthesised_last_children", "(//child::*[last()])[1]", true, true},
        {"parenthesised_last_children_signed", "(//child::*[last()])[1]", true, true, true},
        };
        // What the check refuses: the tests' table, the measured shapes first.
        for (const tolvane::test::RefusedXPathShape &refused : tolvane::test::refusedXPathShapes())
            rows.push_back({refused.name, refused.refused(), false, !refused.nodeToSignXPath.empty()});
        return rows;
    }();
    return table;
}

const Shape &shapeNamed(const std::string &name)
{
    for (const Shape &shape : shapes()) {
        if (shape.name == name)
            return shape;
    }
    throw std::runtime_error("no shape " + name);
}

// ---- the flow's parse and step ------------------------------------------------------------------

struct Parsed {
    std::string text;
    pugi::xml_document document;
    xades::detail::Charset charset = xades::detail::Charset::Utf8;
};

bool parse(const QByteArray &input, Parsed *parsed)
{
    return xades::detail::parseDocument(&input, xades::detail::ENVELOPED_PARSE, &parsed->text, &parsed->document,
                                        &parsed->charset);
}

// The flow's step: the check, and for an accepted expression its evaluation; the nodes selected,
// or -1 when refused (or not evaluated).
long long step(const pugi::xml_document &document, const std::string &expression)
{
    pugi::xpath_node_set nodes;
    if (xades::detail::selectNodes(document, expression, &nodes) != 0)
        return -1;
    return static_cast<long long>(nodes.size());
}

double millisecondsOf(const std::function<void()> &work)
{
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// One document, its parse time (the best of three) and what the parse holds; kept for the rows
// of that document.
struct SizedDocument {
    DocumentShape kind = DocumentShape::Records;
    qint64 size = 0;
    QByteArray input;
    Parsed parsed;
    double parseMilliseconds = 0;
    std::size_t parseAllocation = 0;
};

SizedDocument &documentOf(const std::string &kindName, qint64 size)
{
    static std::unique_ptr<SizedDocument> current;
    const DocumentShape kind = documentShapeNamed(kindName);
    if (current && current->size == size && current->kind == kind)
        return *current;
    current.reset();
    current = std::make_unique<SizedDocument>();
    current->kind = kind;
    current->size = size;
    current->input = shapedInput(kind, size);
    current->parseMilliseconds = 1e300;
    for (int i = 0; i < 3; ++i) {
        auto parsed = std::make_unique<Parsed>();
        bool parsedOk = false;
        const double ms = millisecondsOf([&] { parsedOk = parse(current->input, parsed.get()); });
        if (!parsedOk)
            throw std::runtime_error("the benchmark document does not parse");
        current->parseMilliseconds = std::min(current->parseMilliseconds, ms);
    }
    current->parseAllocation = allocations::addedPeak([&] { parse(current->input, &current->parsed); });
    return *current;
}

void quiet()
{
    static const tolvane::test::TempDir folder;
    tolvane::bench::quietLibrary(folder.file("bench-xpath.log"));
}

// What `work` adds to the resident high-water mark, in kB.
long residentPeakOf(const std::function<bool()> &work, bool *succeeded)
{
    const long before = tolvane::bench::statusKilobytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    *succeeded = work();
    return tolvane::bench::statusKilobytes("VmHWM") - before;
}

// The step of the shape on the parsed document, after the signature when the shape says so.
long long shapeStep(pugi::xml_document &document, const Shape &shape)
{
    if (!shape.afterSignature)
        return step(document, shape.expression);
    const pugi::xml_node signature = tolvane::test::appendSignature(document);
    const long long selected = step(document, shape.expression);
    signature.parent().remove_child(signature);
    return selected;
}

// --peak-step SHAPE DOCUMENT BYTES: what the parse adds to the resident peak, then what the step
// adds, in kB.
int peakOfStep(const std::string &name, const std::string &kind, qint64 size)
{
    quiet();
    const Shape &shape = shapeNamed(name);
    const QByteArray input = shapedInput(documentShapeNamed(kind), size);
    Parsed parsed;
    bool parsedOk = false, stepped = false;
    const long parsePeak = residentPeakOf([&] { return parse(input, &parsed); }, &parsedOk);
    if (shape.afterSignature)
        tolvane::test::appendSignature(parsed.document);
    const long stepPeak = residentPeakOf(
        [&] { return (step(parsed.document, shape.expression) >= 0) == shape.accepted; }, &stepped);
    if (!parsedOk || !stepped)
        return 1;
    std::printf("%ld %ld\n", parsePeak, stepPeak);
    return 0;
}

const qint64 STEP_SIZES[] = {SERVICE_DOCUMENT, HOST_DOCUMENT / 2, HOST_DOCUMENT};

void BM_XPathStep(benchmark::State &state, const Shape *shape, const char *kind, qint64 size)
{
    quiet();
    SizedDocument &sized = documentOf(kind, size);
    long long selected = shapeStep(sized.parsed.document, *shape);
    if ((selected >= 0) != shape->accepted) {
        state.SkipWithError(shape->accepted ? "the check refused an accepted shape"
                                            : "the check accepted a refused shape");
        return;
    }
    double milliseconds = 0;
    for (auto _ : state)
        milliseconds += millisecondsOf([&] { selected = shapeStep(sized.parsed.document, *shape); });
    milliseconds /= double(state.iterations());
    const std::size_t stepAllocation = allocations::addedPeak([&] { shapeStep(sized.parsed.document, *shape); });

    long parsePeak = 0, stepPeak = 0;
    if (!tolvane::bench::selfNumbers({"--peak-step", shape->name, kind, std::to_string(size)}, &parsePeak,
                                     &stepPeak)) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    state.counters["doc_MB"] = double(sized.input.size()) / 1e6;
    state.counters["selected"] = double(selected);
    state.counters["parse_ms"] = sized.parseMilliseconds;
    state.counters["step_x_parse"] = milliseconds / sized.parseMilliseconds;
    state.counters["step_ms_per_MB"] = milliseconds * 1e6 / double(sized.input.size());
    state.counters["parse_alloc_MiB"] = double(sized.parseAllocation) / double(tolvane::bench::MEGABYTE);
    state.counters["step_alloc_MiB"] = double(stepAllocation) / double(tolvane::bench::MEGABYTE);
    state.counters["step_alloc_x_parse"] = double(stepAllocation) / double(sized.parseAllocation);
    state.counters["parse_peak_MiB"] = double(parsePeak) / 1024.0;
    state.counters["step_peak_MiB"] = double(stepPeak) / 1024.0;
}

// ---- the whole request through each channel ---------------------------------------------------

QByteArray requestText(const QByteArray &document, const Shape &shape)
{
    const std::string signatureNodeXPath = shape.asNodeToSign ? "/*" : shape.expression;
    const std::string nodeToSignXPath = shape.asNodeToSign ? shape.expression : std::string();
    const QJsonObject request{{"action", "signXaDES_BES_Enveloped"},
                              {"transactionUUID", "bench"},
                              {"library", "softhsm2"},
                              {"slotId", "987654"},
                              {"pincode", "1234"},
                              {"certSerialNumber", "1"},
                              {"signatureNodeXPath", QString::fromStdString(signatureNodeXPath)},
                              {"nodeToSignXPath", QString::fromStdString(nodeToSignXPath)},
                              {"dataBase64", QString::fromLatin1(document.toBase64())}};
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

// One channel's answer to a request it holds as it arrives: `prepare` makes the request and
// gives the answer's response code, which runs once.
struct Channel {
    const char *name;
    qint64 documentBytes;
    std::function<std::function<std::string()>(const QByteArray &text)> prepare;
};

std::string codeOf(const std::string &reply)
{
    const std::string key = "\"responseCode\"";
    const std::size_t at = reply.find(key);
    if (at == std::string::npos)
        return std::string();
    const std::size_t open = reply.find('"', at + key.size());
    const std::size_t close = open == std::string::npos ? open : reply.find('"', open + 1);
    return close == std::string::npos ? std::string() : reply.substr(open + 1, close - open - 1);
}

const Channel CHANNELS[] = {
    {"service", SERVICE_DOCUMENT,
     [](const QByteArray &text) -> std::function<std::string()> {
         auto controller = std::make_shared<KXServiceController>();
         controller->processRequest(QByteArray(R"({"action":"warm-up"})").toBase64());
         const QByteArray parameters = text.toBase64();
         return [controller, parameters] { return codeOf(controller->processRequest(parameters).toStdString()); };
     }},
    {"host", HOST_DOCUMENT,
     [](const QByteArray &text) -> std::function<std::string()> {
         velk::kxsigner::chrome::answerMessage(R"({"task":"e30="})");
         auto message = std::make_shared<std::string>("{\"task\":\"" + text.toBase64().toStdString() + "\"}");
         // Taken by the host, as a message it has read.
         return [message] { return codeOf(velk::kxsigner::chrome::answerMessage(std::move(*message))); };
     }},
};

const Channel &channelNamed(const std::string &name)
{
    for (const Channel &channel : CHANNELS) {
        if (name == channel.name)
            return channel;
    }
    throw std::runtime_error("no channel " + name);
}

bool answeredAsExpected(const Shape &shape, const std::string &code)
{
    return shape.accepted ? !code.empty() && code != "12" : code == "12";
}

// --peak-channel SHAPE CHANNEL: the resident size with the request held, and what its answer
// adds to the peak, in kB.
int peakOfChannel(const std::string &name, const std::string &channelName)
{
    quiet();
    const Shape &shape = shapeNamed(name);
    const Channel &channel = channelNamed(channelName);
    const std::function<std::string()> answer =
        channel.prepare(requestText(shapedInput(DocumentShape::Records, channel.documentBytes), shape));
    bool answered = false;
    const long before = tolvane::bench::statusKilobytes("VmRSS");
    const long added = residentPeakOf([&] { return answeredAsExpected(shape, answer()); }, &answered);
    if (!answered)
        return 1;
    std::printf("%ld %ld\n", before, added);
    return 0;
}

void BM_Channel(benchmark::State &state, const Shape *shape, const Channel *channel)
{
    quiet();
    SizedDocument &sized = documentOf("records", channel->documentBytes);
    const QByteArray text = requestText(sized.input, *shape);
    double milliseconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::function<std::string()> answer = channel->prepare(text);
        state.ResumeTiming();
        std::string code;
        milliseconds += millisecondsOf([&] { code = answer(); });
        if (!answeredAsExpected(*shape, code)) {
            state.SkipWithError(("answered " + code).c_str());
            return;
        }
    }
    long before = 0, added = 0;
    if (!tolvane::bench::selfNumbers({"--peak-channel", shape->name, channel->name}, &before, &added)) {
        state.SkipWithError("the measuring process failed");
        return;
    }
    state.counters["request_MB"] = double(text.size()) / 1e6;
    state.counters["parse_ms"] = sized.parseMilliseconds;
    state.counters["answer_x_parse"] = milliseconds / double(state.iterations()) / sized.parseMilliseconds;
    state.counters["added_peak_MiB"] = double(added) / 1024.0;
}

void registerRows()
{
    for (const tolvane::test::DocumentShapeName &kind : tolvane::test::DOCUMENT_SHAPES) {
        for (const qint64 size : STEP_SIZES) {
            const bool channelSize = size == SERVICE_DOCUMENT || size == HOST_DOCUMENT;
            // The records show the growth between the channels' sizes; the other shapes stand
            // at the channels' sizes.
            if (!channelSize && kind.shape != DocumentShape::Records)
                continue;
            for (const Shape &shape : shapes()) {
                // A refused shape costs its check alone: on the records at the channels' sizes only.
                if (!shape.accepted && (!channelSize || kind.shape != DocumentShape::Records))
                    continue;
                const std::string name = "step/" + shape.name + "/" + kind.name + "/" +
                                         std::to_string((size + 500000) / 1000000) + "MB";
                benchmark::RegisterBenchmark(name.c_str(), BM_XPathStep, &shape, kind.name, size)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    for (const Channel &channel : CHANNELS) {
        for (const Shape &shape : shapes()) {
            if (shape.accepted && shape.name != "root")
                continue;
            const std::string name = std::string("channel/") + channel.name + "/" + shape.name;
            benchmark::RegisterBenchmark(name.c_str(), BM_Channel, &shape, &channel)
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    allocations::install();
    if (argc == 5 && std::strcmp(argv[1], "--peak-step") == 0)
        return peakOfStep(argv[2], argv[3], std::atoll(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "--peak-channel") == 0)
        return peakOfChannel(argv[2], argv[3]);
    registerRows();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
