/*
 * Holds the process-wide choice of the function table through which module work is called:
 * moduleCalls() gives the in-process table until useModuleCalls() stores another. Only the address
 * is stored, so a table passed in must outlive its last use.
 */
#include "velk-module-calls.h"

#include <atomic>

#include "velk-pkcs11-sign.h"
#include "velk-pkcs11-slots.h"

namespace velk::kxsigner::pkcs11 {

namespace {

velk::x509::Certificate signingCertificateInProcess(SignerContext *context, const std::string &serialNumber)
{
    return getModuleCertificateWithSerialNumber(context, serialNumber);
}

const ModuleCalls IN_PROCESS = {listAvailablePKCS11Slots, listCertificatesOnSmartCardSlot,
                                initializeModuleSigningContext, signingCertificateInProcess, signDigestOnModule};

std::atomic<const ModuleCalls *> chosen{&IN_PROCESS};

} // namespace

const ModuleCalls &inProcessCalls()
{
    return IN_PROCESS;
}

void useModuleCalls(const ModuleCalls &calls)
{
    chosen = &calls;
}

const ModuleCalls &moduleCalls()
{
    return *chosen.load();
}

} // namespace velk::kxsigner::pkcs11
