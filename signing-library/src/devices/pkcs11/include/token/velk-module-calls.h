#pragma once

// The five calls the formats and the commands make on a token maker's PKCS#11 module, as one
// table: in this process (the layer's own operations), or through the module's host process
// (velk-module-host-client.h). Each program chooses once at its start; until then, and in the
// programs that do not choose (the native-messaging host, the wizard), modules run in-process.

#include <string>
#include <vector>

#include "velk-certificate.h"
#include "velk-pkcs11.h"

namespace velk::kxsigner::pkcs11 {

struct ModuleCalls {
    // The token-present slots of the context's module.
    int (*listSlots)(SignerContext *context, std::vector<PKCS11Card> *cards);
    // The certificates of the context's slot, appended.
    int (*listCertificates)(SignerContext *context, std::vector<velk::x509::Certificate> *certificates);
    // A signing cycle's session on the context's slot.
    int (*openSigning)(SignerContext *context);
    // That cycle's certificate by serial number.
    velk::x509::Certificate (*signingCertificate)(SignerContext *context, const std::string &serialNumber);
    // That cycle's signature of signature->data with context->pin.
    int (*signDigest)(SignerContext *context, velk::kxsigner::Signature *signature);
};

// The layer's own operations, in this process.
const ModuleCalls &inProcessCalls();

// The table every module call goes through from now on. Called by a program before it serves.
void useModuleCalls(const ModuleCalls &calls);
const ModuleCalls &moduleCalls();

} // namespace velk::kxsigner::pkcs11
