// The signing service as a page uses it, started with a private home: JSONP "initialize"
// full replies per second and p50 over TLS keep-alive (wrk, one client, as the service admits
// one command at a time; and eight, most of which then get the busy reply, counted apart and
// not as replies) against nginx serving a static file of the same size over TLS in the same run;
// and the service's overhead per CAdES-BES signing request on a SoftHSM2 token: its p50 minus
// the token's own cycle for one signature (load, initialise, log in, sign, finalise; the minimal
// C program). Not part of the test command.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "https-load.h"
#include "minimal-cycle.h"
#include "service-process.h"
#include "signer-token.h"
#include "velk-pkcs11-sign.h"

using namespace tolvane::test;
using tolvane::bench::runWrk;
using tolvane::bench::WrkLoad;

namespace {

// Median milliseconds of the token's own cycle for one signature.
double tokenCycleMilliseconds(const tolvane::bench::SignerToken &token)
{
    const QByteArray digestInfo = velk::kxsigner::pkcs11::sha256DigestInfo(QByteArray(32, '\x5a'));
    const unsigned char keyId[] = {0x01};
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) {
        unsigned char signature[512];
        CK_ULONG length = sizeof signature;
        const auto started = std::chrono::steady_clock::now();
        const CK_RV rv = minimal_sign_cycle(tolvane::test::SoftHsmFixture::modulePath(), CK_SLOT_ID(token.slot), "1234",
                                            keyId, sizeof keyId,
                                            reinterpret_cast<const unsigned char *>(digestInfo.constData()),
                                            CK_ULONG(digestInfo.size()), signature, &length);
        if (rv != CKR_OK)
            throw std::runtime_error("the token's own cycle failed: " + std::to_string(rv));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Our replies per second count full replies only: a busy reply (code 72) is no answer.
void printRow(const char *what, int clients, const WrkLoad &ours, const WrkLoad &reference)
{
    std::printf("%-22s %7d %11.0f %9.0f %9.3f %12.0f %9.3f %11.2f %9.2f\n", what, clients, ours.fullRepliesPerSecond,
                ours.requestsPerSecond - ours.fullRepliesPerSecond, ours.p50, reference.requestsPerSecond,
                reference.p50, ours.fullRepliesPerSecond / reference.requestsPerSecond, ours.p50 / reference.p50);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    tolvane::bench::SignerToken token = tolvane::bench::makeSignerToken(); // before the service: SOFTHSM2_CONF
    ServiceProcess service;
    if (!service.waitUntilServing())
        throw std::runtime_error("the service does not serve on 127.0.0.1:16357 (is the port taken?)");

    const std::string initialize = jsonpUrl("cb", QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx"}});
    std::string reply;
    curlService(service, shellQuote(initialize), &reply);
    TempDir nginxDir;
    runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
               shellQuote(nginxDir.file("key.pem")) + " -out " + shellQuote(nginxDir.file("cert.pem")) + " 2>/dev/null");
    tolvane::bench::NginxTls nginx(nginxDir.file("nginx"), readFile(nginxDir.file("cert.pem")),
                                   readFile(nginxDir.file("key.pem")), QByteArray::fromStdString(reply));
    const std::string staticFile = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/";

    std::printf("JSONP \"initialize\" (%zu-byte reply) over TLS keep-alive, wrk 5 s a row; nginx serves the same bytes\n",
                reply.size());
    std::printf("%-22s %7s %11s %9s %9s %12s %9s %11s %9s\n", "", "clients", "svc full/s", "busy/s", "p50 ms",
                "nginx req/s", "p50 ms", "full ratio", "p50 ratio");
    for (const int clients : {1, 8})
        printRow("initialize", clients, runWrk(initialize, clients, 5, "\"responseCode\":\"72\""),
                 runWrk(staticFile, clients));

    const QByteArray data(1024, 'a');
    const std::string signing = jsonpUrl(
        "cb", QJsonObject{{"action", "signCAdES_BES"},
                          {"transactionUUID", "tx"},
                          {"library", "softhsm2"},
                          {"slotId", QString::number(token.slot)},
                          {"pincode", "1234"},
                          {"certSerialNumber", QString::fromStdString(token.serial)},
                          {"dataBase64", QString::fromLatin1(data.toBase64())},
                          {"isAttached", true}});
    curlService(service, shellQuote(signing), &reply);
    if (reply.find("\"responseCode\": \"0\"") == std::string::npos)
        throw std::runtime_error("the signing request failed: " + reply);
    const WrkLoad signed_ = runWrk(signing, 1, 10);
    const double token_ = tokenCycleMilliseconds(token);
    std::printf("\nCAdES-BES of 1 KiB over HTTPS keep-alive on SoftHSM2 (RSA 2048), one client:\n"
                "  service: %.1f req/s, p50 %.3f ms; token's own cycle (load, log in, sign, finalise): p50 %.3f ms\n"
                "  service overhead per signing request: %.3f ms (%.0f%% of the request)\n",
                signed_.requestsPerSecond, signed_.p50, token_, signed_.p50 - token_,
                100.0 * (signed_.p50 - token_) / signed_.p50);
    return 0;
}
