// The cost of checking a token's signature against its certificate's key, per signature, beside
// the signature's own time on SoftHSM2 (RSA 2048, C_SignInit + C_Sign on one logged-in
// session): the median of 1000 of each, timed one by one in the same run, alternating.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "signer-token.h"
#include "velk-pkcs11-sign.h"
#include "velk-signature-check.h"

namespace {

constexpr int ROUNDS = 1000;

// Takes its own copy to sort, so the caller's samples stay in round order.
double medianMicroseconds(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    // With an even count this is the upper of the two middle values, not their mean: 1000 samples
    // give index 500. An empty vector would be read out of bounds, so at least one round must have
    // run.
    return samples[samples.size() / 2];
}

template <typename Call> double microsecondsOf(Call call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
    tolvane::bench::SignerToken token = tolvane::bench::makeSignerToken();
    const QByteArray certificate = token.hsm->signerCertificate().der;
    void *module = dlopen(tolvane::test::SoftHsmFixture::modulePath(), RTLD_NOW);
    // A failed dlopen leaves this null, and the test below then stops before f is dereferenced.
    auto getFunctionList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (!getFunctionList || getFunctionList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
        std::fprintf(stderr, "cannot load the module\n");
        return 1;
    }
    CK_SESSION_HANDLE session = 0;
    std::string pin = "1234";
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_BYTE id = 0x01;
    // The class is matched as well as the id, because a certificate or public key may carry the
    // same CKA_ID.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, &id, 1}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    // The order matters: private objects are found only after the login, and the search must be
    // closed with C_FindObjectsFinal. At most one handle is asked for, so found is 0 or 1 and a
    // second match would go unnoticed.
    if (f->C_OpenSession(CK_SLOT_ID(token.slot), CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(&pin[0]), pin.size()) != CKR_OK ||
        f->C_FindObjectsInit(session, search, 2) != CKR_OK || f->C_FindObjects(session, &key, 1, &found) != CKR_OK ||
        f->C_FindObjectsFinal(session) != CKR_OK || found != 1) {
        std::fprintf(stderr, "cannot reach the signer key\n");
        return 1;
    }

    velk::x509::SignedValue value;
    // CKM_RSA_PKCS pads its input but does not hash it, so the DigestInfo is built here around a
    // fixed 32-byte digest.
    value.value = velk::kxsigner::pkcs11::sha256DigestInfo(QByteArray(32, '\x5a'));
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    QByteArray signature(512, '\0');
    std::vector<double> signing, checking, reading;
    for (int round = 0; round < ROUNDS; ++round) {
        // Set anew each round, since C_Sign reads it as the buffer's room and overwrites it with
        // the signature's size: 512 becomes 256 for RSA 2048.
        CK_ULONG length = CK_ULONG(signature.size());
        CK_RV rv = CKR_OK;
        // C_Sign ends the operation, so every signature needs its own C_SignInit and both are
        // timed.
        signing.push_back(microsecondsOf([&] {
            rv = f->C_SignInit(session, &mechanism, key);
            if (rv == CKR_OK)
                rv = f->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(value.value.data()), CK_ULONG(value.value.size()),
                               reinterpret_cast<CK_BYTE_PTR>(signature.data()), &length);
        }));
        const QByteArray made = signature.left(int(length));
        bool holds = false;
        checking.push_back(microsecondsOf([&] { holds = velk::x509::signatureVerifies(certificate, value, made); }));
        // The certificate's reading alone (its key decoded), which the check does first.
        int keyLength = 0;
        reading.push_back(microsecondsOf([&] { keyLength = velk::x509::signatureLengthOf(certificate); }));
        holds = holds && keyLength == made.size();
        // Tested outside the timed calls; one bad round ends the run, so no median includes a
        // failure.
        if (rv != CKR_OK || !holds) {
            std::fprintf(stderr, "round %d: signing %lu, check %d\n", round, static_cast<unsigned long>(rv), holds);
            return 1;
        }
    }
    f->C_Logout(session);
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);

    // The ratio printed is between two medians, not the median of each round's ratio.
    const double sign = medianMicroseconds(signing), check = medianMicroseconds(checking),
                 read = medianMicroseconds(reading);
    std::printf("median of %d, RSA 2048 on SoftHSM2\n"
                "signature (C_SignInit + C_Sign): %.1f us\n"
                "check (certificate read, key, verification): %.1f us\n"
                "  of which the certificate's reading and its key: %.1f us\n"
                "check / signature: %.3f\n",
                ROUNDS, sign, check, read, check / sign);
    return 0;
}
