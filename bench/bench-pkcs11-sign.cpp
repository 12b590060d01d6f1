// Signatures per second of signDigestWithProvidedSlotAndCertificate with its whole module
// cycle (load, initialise, session, certificate lookup, login, sign, logout, end, finalise),
// against, in the same run, the same cycle written as a minimal C program (our overhead on
// top of the module's own cycle) and the module's own limit: C_SignInit + C_Sign in a tight
// loop on one open, logged-in session. All run on a SoftHSM2 RSA 2048 token.

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include <QByteArray>

#include "minimal-cycle.h"
#include "signer-token.h"
#include "softhsm-fixture.h"
#include "velk-pkcs11-sign.h"
#include "velk-signer.h"

namespace p11 = velk::kxsigner::pkcs11;

namespace {

// These three must stay equal to the benchmark function names below, since main looks up each
// median rate by them; renaming a function means changing its string as well.
const char *const FULL_CYCLE = "BM_SignDigestWithProvidedSlotAndCertificate";
const char *const MODULE_LIMIT = "BM_ModuleSignLimit";
const char *const MINIMAL_CYCLE = "BM_MinimalCProgramCycle";

struct Setup {
    tolvane::bench::SignerToken token;
    QByteArray digestInfo;
};
// Shared by all three benchmarks, so that they sign the same data on the same token; prepare fills
// it before any of them runs.
Setup setup;

// CKM_RSA_PKCS pads its input but adds no DigestInfo, so the 32-byte digest is wrapped here once,
// outside every timed loop.
void prepare()
{
    setup.token = tolvane::bench::makeSignerToken();
    setup.digestInfo = p11::sha256DigestInfo(QByteArray(32, '\x5a'));
}

void BM_SignDigestWithProvidedSlotAndCertificate(benchmark::State &state)
{
    for (auto _ : state) {
        // The context is built anew in each iteration, inside the timed part, so that no state of
        // one signature is carried into the next.
        p11::SignerContext context;
        context.library = "softhsm";
        context.driverPath = tolvane::bench::softHsmModulePath();
        context.pin = "1234";
        context.slotId = setup.token.slot;
        p11::initializeSigningContextForSigning(&context);
        velk::x509::Certificate certificate = p11::getCertificateWithProvidedSerialNumber(&context, setup.token.serial);
        // The context only points at the certificate, so the local must stay alive until the
        // signing call below has returned.
        context.certificate = &certificate;
        velk::kxsigner::Signature signature;
        signature.data = setup.digestInfo;
        p11::signDigestWithProvidedSlotAndCertificate(&context, &signature);
        // An RSA signature is as long as the modulus: 2048 bits / 8 = 256 bytes.
        if (signature.signature.size() != 256)
            state.SkipWithError("no signature");
        benchmark::DoNotOptimize(signature.signature.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// The same cycle as a minimal C program: nothing but the module's calls.
void BM_MinimalCProgramCycle(benchmark::State &state)
{
    const QByteArray path = tolvane::bench::softHsmModulePath().toLocal8Bit();
    // Held open, as the library keeps a loaded module loaded.
    void *held = dlopen(path.constData(), RTLD_NOW);
    // The same key ID that BM_ModuleSignLimit searches for, so both sign with the key of that ID.
    const unsigned char keyId = 0x01;
    unsigned char signature[512];
    for (auto _ : state) {
        CK_ULONG length = sizeof signature;
        if (minimal_sign_cycle(path.constData(), static_cast<CK_SLOT_ID>(setup.token.slot), "1234", &keyId, 1,
                               reinterpret_cast<const unsigned char *>(setup.digestInfo.constData()),
                               static_cast<CK_ULONG>(setup.digestInfo.size()), signature, &length) != CKR_OK ||
            length != 256) {
            state.SkipWithError("the minimal cycle failed");
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed(state.iterations());
    if (held)
        dlclose(held);
}

// The module alone: one session, one login, signatures in a loop.
void BM_ModuleSignLimit(benchmark::State &state)
{
    void *module = dlopen(tolvane::test::SoftHsmFixture::modulePath(), RTLD_NOW);
    // A failed dlopen leaves this pointer null, and the check below then skips the run before
    // anything is called through it.
    auto getFunctionList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (!getFunctionList || getFunctionList(&f) != CKR_OK) {
        state.SkipWithError("cannot load the module");
        return;
    }
    // Ends the session and the module's initialisation on every exit, a skipped run's included.
    struct Cycle {
        CK_FUNCTION_LIST_PTR f;
        bool initialized = false;
        // Zero is never a valid PKCS#11 session handle, so it marks that no session was opened and
        // the destructor leaves logout and close out.
        CK_SESSION_HANDLE session = 0;
        ~Cycle()
        {
            if (session) {
                f->C_Logout(session);
                f->C_CloseSession(session);
            }
            if (initialized)
                f->C_Finalize(nullptr);
        }
    } cycle{f};
    const CK_RV initialized = f->C_Initialize(nullptr);
    // A module already initialised in this process is as usable as one initialised here, so that
    // code is no failure.
    cycle.initialized = initialized == CKR_OK || initialized == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    std::string pin = "1234";
    const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(setup.token.slot);
    // The order matters: each call needs the one before it, and || stops at the first failure. The
    // handle is written straight into cycle, so a session whose login fails is still closed on
    // return.
    if (!cycle.initialized ||
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &cycle.session) != CKR_OK ||
        f->C_Login(cycle.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(&pin[0]), pin.size()) != CKR_OK) {
        state.SkipWithError("cannot open a logged-in session");
        return;
    }
    const CK_SESSION_HANDLE session = cycle.session;
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_BYTE id = 0x01;
    // Both attributes must match: a certificate or public key may carry the same ID as the private
    // key.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, &id, 1}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    // The results of the search calls are not checked one by one: if they fail to deliver a key,
    // found stays 0 and the test below skips the run. At most one handle is asked for, so found
    // cannot exceed 1.
    f->C_FindObjectsInit(session, search, 2);
    f->C_FindObjects(session, &key, 1, &found);
    f->C_FindObjectsFinal(session);
    if (found != 1) {
        state.SkipWithError("no private key");
        return;
    }

    // A non-const copy, because C_Sign takes a pointer to mutable data.
    QByteArray data = setup.digestInfo;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    unsigned char signature[512];
    for (auto _ : state) {
        // C_Sign reads this as the buffer's capacity and overwrites it with the signature's
        // length, so it is set back to 512 each time.
        CK_ULONG length = sizeof signature;
        // A successful C_Sign ends the signing operation, so every signature needs its own
        // C_SignInit.
        if (f->C_SignInit(session, &mechanism, key) != CKR_OK ||
            f->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), signature, &length) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
    // One item is one signature, which makes items_per_second the signatures per second that main
    // reads.
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Real time sets the rates, so time spent waiting counts as well as processor time.
BENCHMARK(BM_ModuleSignLimit)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MinimalCProgramCycle)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SignDigestWithProvidedSlotAndCertificate)->UseRealTime()->MinTime(2.0);

int main(int argc, char **argv)
{
    // The vector owns the array argv points to from here on, so it must live until main ends. Its
    // last entry is not counted: four entries give an argc of 3.
    std::vector<char *> arguments = tolvane::bench::withAlternatingRepetitions(argc, argv);
    argc = static_cast<int>(arguments.size()) - 1;
    argv = arguments.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    prepare();
    tolvane::bench::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double limit = reporter.medianRate(MODULE_LIMIT, "items_per_second"),
                 cycle = reporter.medianRate(FULL_CYCLE, "items_per_second"),
                 minimal = reporter.medianRate(MINIMAL_CYCLE, "items_per_second");
    // All three rates are needed, as two of them are divisors; a run filtered to one benchmark
    // prints no summary. With a cycle rate of 90, a minimal rate of 100 and a limit of 900, the
    // ratios are 0.900 and 0.100.
    if (limit > 0 && cycle > 0 && minimal > 0) {
        std::printf("\nmedians of the repetitions\n"
                    "signatures/s with the whole module cycle: %.1f\n"
                    "signatures/s of the same cycle as a minimal C program: %.1f\n"
                    "signatures/s of the module on one session: %.1f\n"
                    "ratio (our cycle / minimal C cycle): %.3f\n"
                    "ratio (our cycle / module limit): %.3f\n",
                    cycle, minimal, limit, cycle / minimal, cycle / limit);
    }
    return 0;
}
