// Enveloped XAdES-BES signature of a 1 MB and a 20 MB XML document on a SoftHSM2 RSA 2048
// token, against `xmlsec1 --sign` of the same document (an enveloped XML-DSig template)
// with the same key from a PEM file, in the same run. Afterwards: our peak memory, the
// resident high-water mark that one signature adds in a fresh process (the input document
// included, and the signed document kept as the flow returns it, in pieces), divided by the
// document size; xmlsec1's whole-process peak for comparison.
// Besides: the same signature of organ-pipe documents as large as each channel's request
// carries, the node to sign a selection whose parents come rising, then falling, with and
// without the new signature among them (sorted, it took minutes).
//
// The well-formedness check (libxml2's SAX2 parser) and the count of the shape bounds on the
// bytes against the flow's own parse of the same text (pugixml, every text node kept), on
// document shapes at each channel's largest document (5.6 MB through the service, 36 MB through
// the host): records, deep nesting, elements of 256 attributes, chains of 256 namespace
// declarations, mixed content.

#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDateTime>

#include "bench-support.h"
#include "node-selection-shapes.h"
#include "signer-token.h"
#include "velk-xades-facade.h"
#include "velk-xades.h"

#include "formats/xades/velk-xades-internal.h"

namespace bench = tolvane::bench;

namespace {

using velk::kxsigner::xades::SignedDocument;

// The signed document as the flow returns it: pieces, the bytes sent among them, as a reply
// encodes them.
void signEnveloped(QByteArray *document, const std::string &serial, int32_t slot, SignedDocument *out,
                   const std::string &signatureNodeXPath = "/*", const std::string &nodeToSignXPath = "")
{
    velk::kxsigner::signXadesBESEnveloped("softhsm", bench::softHsmModulePath(), "1234", serial, slot,
                                          signatureNodeXPath, nodeToSignXPath, "", true, QDateTime(), false, false,
                                          {}, document, out);
}

struct Setup {
    bench::SignerToken token;
    std::map<int, QByteArray> documents;
    std::map<int, std::string> templates;
};
Setup setup;

std::vector<std::string> xmlsecSign(int megabytes, const std::string &out)
{
    return {"xmlsec1", "--sign", "--privkey-pem", setup.token.keyPath + "," + setup.token.certificatePath,
            "--output", out, setup.templates[megabytes]};
}

bench::Comparison prepare()
{
    setup.token = bench::makeSignerToken();
    for (int megabytes : {1, 20}) {
        setup.documents[megabytes] = bench::invoiceDocument(megabytes * bench::MEGABYTE);
        setup.templates[megabytes] = setup.token.file("template-" + std::to_string(megabytes) + ".xml");
        bench::writeFile(setup.templates[megabytes], bench::xmlsecEnvelopedTemplate(setup.documents[megabytes]));
    }

    // Both sides make signatures that verify.
    SignedDocument signedDocument;
    signEnveloped(&setup.documents[1], setup.token.serial, setup.token.slot, &signedDocument);
    const std::string ours = setup.token.file("ours-1.xml");
    const std::string theirs = setup.token.file("xmlsec-1.xml");
    bench::writeFile(ours, velk::kxsigner::xades::joined(signedDocument));
    if (bench::runProgram(xmlsecSign(1, theirs)) != 0)
        throw std::runtime_error("xmlsec1 --sign failed");
    for (const std::string &file : {ours, theirs}) {
        if (bench::runProgram({"xmlsec1", "--verify", "--trusted-pem", setup.token.hsm->caCertificatePath(), file}) != 0)
            throw std::runtime_error("signature does not verify: " + file);
    }

    bench::Comparison comparison;
    comparison.ours = "BM_XadesEnveloped";
    comparison.oursLabel = "enveloped XAdES on SoftHSM2";
    comparison.reference = "BM_XmlsecSign";
    comparison.referenceLabel = "xmlsec1 --sign";
    comparison.referenceTool = "xmlsec1";
    comparison.input = "the document";
    comparison.megabytes = {1, 20};
    comparison.referenceCommand = [](int megabytes) { return xmlsecSign(megabytes, setup.token.file("xmlsec-out.xml")); };
    comparison.peakChildArguments = bench::peakChildArguments(setup.token);
    return comparison;
}

void BM_XadesEnveloped(benchmark::State &state)
{
    QByteArray &document = setup.documents[int(state.range(0))];
    for (auto _ : state) {
        SignedDocument out;
        signEnveloped(&document, setup.token.serial, setup.token.slot, &out);
        benchmark::DoNotOptimize(out.pieces.data());
    }
    state.SetBytesProcessed(state.iterations() * document.size());
}

// Arguments: the document's size in bytes, and 1 when the new signature is among the selected.
void BM_XadesEnvelopedOrganPipe(benchmark::State &state)
{
    const bool withSignature = state.range(1) != 0;
    static std::map<std::pair<int64_t, bool>, QByteArray> documents;
    QByteArray &document = documents[{state.range(0), withSignature}];
    if (document.isEmpty())
        document = tolvane::test::organPipeDocument(state.range(0), withSignature ? "<ds:Object/>" : "<o/>");
    const std::string nodeToSign = withSignature ? "//ds:Object/.." : "//o/..";
    for (auto _ : state) {
        SignedDocument out;
        signEnveloped(&document, setup.token.serial, setup.token.slot, &out, "/r/t", nodeToSign);
        if (out.pieces.empty()) {
            state.SkipWithError("not signed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * document.size());
    state.counters["doc_MB"] = double(document.size()) / 1e6;
}

void BM_XmlsecSign(benchmark::State &state)
{
    const int megabytes = int(state.range(0));
    bench::benchmarkProgram(state, xmlsecSign(megabytes, setup.token.file("xmlsec-out.xml")),
                            setup.documents[megabytes].size(), "xmlsec1 --sign failed");
}

// One signature of the document, after a first one of a tiny document (the module loaded and used).
int peakChild(const bench::PeakChild &child)
{
    const bench::SignerToken token = bench::signerTokenOfPeakChild(child);
    QByteArray warmUp = "<r/>";
    SignedDocument warmSigned;
    signEnveloped(&warmUp, token.serial, token.slot, &warmSigned);
    return bench::reportPeak([&]() -> qint64 {
        QByteArray document = bench::invoiceDocument(child.megabytes * bench::MEGABYTE);
        SignedDocument out;
        signEnveloped(&document, token.serial, token.slot, &out);
        return out.pieces.empty() ? -1 : document.size();
    });
}

// ---- The check against the parse --------------------------------------------------------

enum Shape { Records, Deep, Attributes, Declarations, Mixed };
constexpr qint64 CHANNEL_SIZES[] = {5600 * 1000, 36 * 1000 * 1000};

// The part repeated inside <r> until the document has about `size` bytes.
QByteArray shapeDocument(Shape shape, qint64 size)
{
    if (shape == Records)
        return bench::invoiceDocument(size);
    QByteArray part;
    QByteArray close;
    switch (shape) {
    case Deep:
        part = "<a>";
        close = "</a>";
        break;
    case Attributes:
        part = "<e";
        for (int i = 0; i < 256; ++i)
            part += " a" + QByteArray::number(i) + "=\"v\"";
        part += "/>";
        break;
    case Declarations:
        for (int i = 0; i < 256; ++i) {
            part += "<e xmlns:p" + QByteArray::number(i) + "=\"urn:" + QByteArray::number(i) + "\">";
            close += "</e>";
        }
        part = part + close;
        close.clear();
        break;
    default:
        part = "<p>Bu <b>kal\xC4\xB1n</b> <i>metin</i>, &amp; bir <u>not</u>.</p>\n";
        break;
    }
    const qint64 times = (size - 8) / (part.size() + close.size());
    QByteArray document;
    document.reserve(int(size + 16));
    document += "<r>";
    for (qint64 i = 0; i < times; ++i)
        document += part;
    for (qint64 i = 0; i < times; ++i)
        document += close;
    return document + "</r>";
}

const QByteArray &shapeOf(const benchmark::State &state)
{
    static std::map<std::pair<int, int>, QByteArray> documents;
    QByteArray &document = documents[{int(state.range(0)), int(state.range(1))}];
    if (document.isEmpty())
        document = shapeDocument(Shape(state.range(0)), CHANNEL_SIZES[state.range(1)]);
    return document;
}

void BM_FlowParse(benchmark::State &state)
{
    const QByteArray &document = shapeOf(state);
    for (auto _ : state) {
        pugi::xml_document parsed;
        if (!parsed.load_buffer(document.constData(), size_t(document.size()),
                                pugi::parse_full | pugi::parse_ws_pcdata, pugi::encoding_utf8))
            state.SkipWithError("not parsed");
    }
    state.SetBytesProcessed(state.iterations() * document.size());
}

void BM_WellFormedCheck(benchmark::State &state)
{
    const QByteArray &document = shapeOf(state);
    for (auto _ : state) {
        if (!velk::kxsigner::xades::detail::checkWellFormed(document.constData(), size_t(document.size())))
            state.SkipWithError("refused");
    }
    state.SetBytesProcessed(state.iterations() * document.size());
}

void BM_ShapeCount(benchmark::State &state)
{
    const QByteArray &document = shapeOf(state);
    for (auto _ : state) {
        if (!velk::kxsigner::xades::detail::shapeBeyondBounds(
                 std::string_view(document.constData(), size_t(document.size())))
                 .empty())
            state.SkipWithError("refused");
    }
    state.SetBytesProcessed(state.iterations() * document.size());
}

// The whole input step of the enveloped flow: checked and parsed once.
void BM_EnvelopedInputStep(benchmark::State &state)
{
    const QByteArray &document = shapeOf(state);
    for (auto _ : state) {
        std::string text;
        pugi::xml_document working;
        velk::kxsigner::xades::detail::Charset charset;
        if (!velk::kxsigner::xades::detail::parseDocument(&document, velk::kxsigner::xades::detail::ENVELOPED_PARSE,
                                                          &text, &working, &charset))
            state.SkipWithError("refused");
    }
    state.SetBytesProcessed(state.iterations() * document.size());
}

void shapeArguments(benchmark::internal::Benchmark *benchmark)
{
    benchmark->ArgNames({"shape", "channel"});
    for (int shape : {Records, Deep, Attributes, Declarations, Mixed})
        for (int channel : {0, 1})
            benchmark->Args({shape, channel});
}

} // namespace

BENCHMARK(BM_FlowParse)->Apply(shapeArguments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShapeCount)->Apply(shapeArguments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WellFormedCheck)->Apply(shapeArguments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnvelopedInputStep)->Apply(shapeArguments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XadesEnveloped)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_XadesEnvelopedOrganPipe)
    ->ArgsProduct({{tolvane::test::SERVICE_DOCUMENT_BYTES, tolvane::test::HOST_DOCUMENT_BYTES}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_XmlsecSign)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char **argv)
{
    bench::PeakChild child;
    if (bench::isPeakChild(argc, argv, &child))
        return peakChild(child);
    return bench::runAndCompare(argc, argv, prepare);
}
