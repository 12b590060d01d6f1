// A token module in its host process against the same module in this process, paired in one run
// on a SoftHSM2 RSA 2048 token (median of 50 each, the two taken in turn):
//   a CAdES-BES signature of a digest, whole (in this process: the module's load-to-unload cycle;
//   through the host: the same cycle's calls over the socketpair to a module kept initialised);
//   a certificate listing of the token's slot (in this process the module is loaded, initialised
//   and finalised per request, as before; the host's is warm).
// Run: bench-module-host [<tolvane-pkcs11-host>] (default: beside the service in this tree).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "kxsigner-facade.h"
#include "signer-token.h"
#include "velk-module-host-client.h"

namespace {

constexpr int Rounds = 50;

double millisecondsOf(const std::function<void()> &work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return (values[values.size() / 2] + values[(values.size() - 1) / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    const QString host = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(TOLVANE_PKCS11_HOST);
    tolvane::bench::SignerToken token = tolvane::bench::makeSignerToken();
    const QString module = tolvane::bench::softHsmModulePath();
    const QByteArray digest(32, '\x5a');
    const auto sign = [&] {
        const QByteArray cms = velk::kxsigner::detail::signCadesBesDigestDer(
            "softhsm", module, "1234", token.serial, token.slot, false, QDateTime(), false,
            velk::kxsigner::cades::SignatureProfile(), digest);
        if (cms.isEmpty())
            throw std::runtime_error("no signature");
    };
    const auto list = [&] {
        std::vector<velk::x509::Certificate> certificates;
        velk::kxsigner::listCertificatesOnProvidedSlot(module, token.slot, &certificates);
        if (certificates.empty())
            throw std::runtime_error("no certificate");
    };

    std::vector<double> signIn, signApart, listIn, listApart;
    // One of each first, so that the host is started and warm and the module is mapped here.
    velk::kxsigner::modulehost::runModulesApart(host);
    sign();
    velk::kxsigner::modulehost::runModulesApart(QString());
    sign();
    for (int round = 0; round < Rounds; ++round) {
        velk::kxsigner::modulehost::runModulesApart(QString());
        signIn.push_back(millisecondsOf(sign));
        listIn.push_back(millisecondsOf(list));
        velk::kxsigner::modulehost::runModulesApart(host);
        signApart.push_back(millisecondsOf(sign));
        listApart.push_back(millisecondsOf(list));
    }
    std::printf("median of %d, paired in one run (ms)\n"
                "CAdES-BES of a digest, module in this process: %.2f\n"
                "CAdES-BES of a digest, module in its host:     %.2f (difference %+.2f)\n"
                "certificate listing, module loaded per request: %.2f\n"
                "certificate listing, warm host:                 %.2f\n",
                Rounds, median(signIn), median(signApart), median(signApart) - median(signIn), median(listIn),
                median(listApart));
    return 0;
}
