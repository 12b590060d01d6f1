// Attached CAdES-BES over 1 MB, 10 MB and 100 MB of data on a SoftHSM2 RSA 2048 token, against
// `openssl cms -sign -binary -nodetach -cades` of the same data with the same key from a PEM
// file, in the same run. Ours is the path the CAdES commands take (the CMS as DER, the data
// handed over); the facade's hexadecimal result is timed beside it. Afterwards: our peak
// memory on that path, the resident high-water mark that one signature adds in a fresh process
// (the data included), divided by the data size; the openssl process's whole peak for comparison.

#include <benchmark/benchmark.h>

#include <iterator>
#include <map>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDateTime>

#include "bench-support.h"
#include "kxsigner-facade.h"
#include "signer-token.h"

namespace bench = tolvane::bench;

namespace {

const int SIZES[] = {1, 10, 100};

QByteArray makeData(qint64 size)
{
    QByteArray data(int(size), Qt::Uninitialized);
    uint32_t state = 2463534242u;
    for (int i = 0; i < data.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data[i] = char(state);
    }
    return data;
}

std::string signAttached(const QByteArray &data, const std::string &serial, int32_t slot)
{
    return velk::kxsigner::signCaDES_BES("softhsm", bench::softHsmModulePath(), "1234", serial, slot, true,
                                         QDateTime::currentDateTimeUtc(), false, {}, data, true);
}

QByteArray signAttachedDer(QByteArray data, const std::string &serial, int32_t slot)
{
    return velk::kxsigner::detail::signCadesBesDer("softhsm", bench::softHsmModulePath(), "1234", serial, slot, true,
                                                   QDateTime::currentDateTimeUtc(), false, {}, std::move(data), true);
}

struct Setup {
    bench::SignerToken token;
    std::map<int, QByteArray> data;
    std::map<int, std::string> dataFiles;
};
Setup setup;

std::vector<std::string> opensslSign(int megabytes, const std::string &out)
{
    return {"openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256", "-in",
            setup.dataFiles[megabytes], "-signer", setup.token.certificatePath, "-inkey", setup.token.keyPath,
            "-outform", "DER", "-out", out};
}

bench::Comparison prepare()
{
    setup.token = bench::makeSignerToken();
    for (int megabytes : SIZES) {
        setup.data[megabytes] = makeData(megabytes * bench::MEGABYTE);
        setup.dataFiles[megabytes] = setup.token.file("data-" + std::to_string(megabytes) + ".bin");
        bench::writeFile(setup.dataFiles[megabytes], setup.data[megabytes]);
    }

    // Both sides make signatures that verify.
    const std::string ours = setup.token.file("ours-1.p7s");
    const std::string theirs = setup.token.file("openssl-1.p7s");
    bench::writeFile(ours, QByteArray::fromHex(QByteArray::fromStdString(
                               signAttached(setup.data[1], setup.token.serial, setup.token.slot))));
    if (bench::runProgram(opensslSign(1, theirs)) != 0)
        throw std::runtime_error("openssl cms -sign failed");
    for (const std::string &file : {ours, theirs}) {
        if (bench::runProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", file, "-CAfile",
                               setup.token.hsm->caCertificatePath(), "-out", "/dev/null"}) != 0)
            throw std::runtime_error("signature does not verify: " + file);
    }

    bench::Comparison comparison;
    comparison.ours = "BM_CadesAttached";
    comparison.oursLabel = "CAdES-BES on SoftHSM2";
    comparison.reference = "BM_OpensslCmsSign";
    comparison.referenceLabel = "openssl cms -sign";
    comparison.referenceTool = "openssl";
    comparison.input = "the data";
    comparison.megabytes.assign(std::begin(SIZES), std::end(SIZES));
    comparison.referenceCommand = [](int megabytes) {
        return opensslSign(megabytes, setup.token.file("openssl-out.p7s"));
    };
    comparison.peakChildArguments = bench::peakChildArguments(setup.token);
    return comparison;
}

void BM_CadesAttached(benchmark::State &state)
{
    const QByteArray &data = setup.data[int(state.range(0))];
    for (auto _ : state) {
        // Shared with the setup, the data is copied into the CMS here (as the commands' own is not).
        const QByteArray out = signAttachedDer(data, setup.token.serial, setup.token.slot);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_CadesAttachedHex(benchmark::State &state)
{
    const QByteArray &data = setup.data[int(state.range(0))];
    for (auto _ : state) {
        const std::string out = signAttached(data, setup.token.serial, setup.token.slot);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_OpensslCmsSign(benchmark::State &state)
{
    const int megabytes = int(state.range(0));
    bench::benchmarkProgram(state, opensslSign(megabytes, setup.token.file("openssl-out.p7s")),
                            setup.data[megabytes].size(), "openssl cms -sign failed");
}

// One signature of the data, after a first one over a few bytes (the module loaded and used).
int peakChild(const bench::PeakChild &child)
{
    const bench::SignerToken token = bench::signerTokenOfPeakChild(child);
    signAttached("warm-up", token.serial, token.slot);
    return bench::reportPeak([&]() -> qint64 {
        QByteArray data = makeData(child.megabytes * bench::MEGABYTE);
        const qint64 size = data.size();
        return signAttachedDer(std::move(data), token.serial, token.slot).isEmpty() ? -1 : size;
    });
}

} // namespace

BENCHMARK(BM_CadesAttached)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CadesAttachedHex)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OpensslCmsSign)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char **argv)
{
    bench::PeakChild child;
    if (bench::isPeakChild(argc, argv, &child))
        return peakChild(child);
    return bench::runAndCompare(argc, argv, prepare);
}
