// The service's trust step in the user's NSS database ($HOME/.pki/nssdb) when it holds 200
// certificates, one of them a stale local root: find the roots of the local name, delete the
// stale one, add the new one (VelkMacKeychainTrustInstaller). Each iteration starts from a copy
// of the same database. Not part of the test command.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "test-support.h"
#include "velkmackeychaintrustinstaller.h"
#include "velktruststorerunner.h"

using tolvane::test::runCommand;
using tolvane::test::shellQuote;

namespace {

const int CERTIFICATES = 200;
const char *const LOCAL_ROOT_NAME = "Tolvane Localhost Root CA";

void mustRun(const std::string &command)
{
    std::string output;
    if (runCommand(command, &output) != 0)
        throw std::runtime_error(command + ": " + output);
}

// A self-signed CA certificate (P-256, quick to make) with the common name.
void makeCa(const std::string &path, const std::string &commonName)
{
    mustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -days 30 -subj " +
            shellQuote("/CN=" + commonName) + " -addext basicConstraints=critical,CA:TRUE -out " + shellQuote(path) +
            " 2>/dev/null");
}

// The database with 199 other roots and a stale local root, made once; and the new local root.
struct Fixture {
    tolvane::test::TempDir dir;
    std::string database = dir.file("nssdb");
    std::string home = dir.file("home");
    std::string newRoot = dir.file("new-root.pem");

    Fixture()
    {
        const std::string sql = shellQuote("sql:" + database);
        mustRun("mkdir -p " + shellQuote(database) + " && certutil -N -d " + sql + " --empty-password");
        for (int i = 0; i + 1 < CERTIFICATES; ++i) {
            const std::string pem = dir.file("other.pem");
            makeCa(pem, "Other Root " + std::to_string(i));
            mustRun("certutil -A -d " + sql + " -n " + shellQuote("Other Root " + std::to_string(i)) +
                    " -t C,, -i " + shellQuote(pem));
        }
        makeCa(dir.file("stale-root.pem"), LOCAL_ROOT_NAME);
        mustRun("certutil -A -d " + sql + " -n " + shellQuote(LOCAL_ROOT_NAME) + " -t C,, -i " +
                shellQuote(dir.file("stale-root.pem")));
        makeCa(newRoot, LOCAL_ROOT_NAME);
        qputenv("HOME", QByteArray::fromStdString(home));
    }
};

void BM_TrustStepOn200Certificates(benchmark::State &state)
{
    static Fixture fixture;
    for (auto _ : state) {
        state.PauseTiming();
        mustRun("rm -rf " + shellQuote(fixture.home) + " && mkdir -p " + shellQuote(fixture.home + "/.pki") +
                " && cp -r " + shellQuote(fixture.database) + " " + shellQuote(fixture.home + "/.pki/nssdb"));
        state.ResumeTiming();
        const VelkMacKeychainTrustInstaller::InstallResult result =
            VelkMacKeychainTrustInstaller().installRootCaToLoginKeychain(QString::fromStdString(fixture.newRoot));
        if (!result.success || result.deletedSha1Hashes.size() != 1) {
            state.SkipWithError("the trust step failed or did not replace the stale root");
            break;
        }
    }
}
BENCHMARK(BM_TrustStepOn200Certificates)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    TrustStoreRunner::setProgram(QStringLiteral(TOLVANE_TRUST_STORES_PROGRAM));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
