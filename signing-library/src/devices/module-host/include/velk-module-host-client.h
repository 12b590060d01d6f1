#pragma once

// The service's side of a token maker's PKCS#11 module in a process of its own
// (tolvane-pkcs11-host): the service starts one host per module file, over a socketpair, and
// keeps it with its module initialised between requests. A module that crashes, hangs or starts
// slowly then costs its own process only. The native-messaging host and the manager keep their
// modules in their own process. The host program's side is velk-module-host-serve.h.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "velk-certificate.h"
#include "velk-module-calls.h"
#include "velk-pkcs11.h"

namespace velk::kxsigner::modulehost {

// Response code of a request naming a module that crashed CRASH_BOUND times within
// CRASH_WINDOW: it is not started again until the window has passed.
constexpr int ERROR_MODULE_REFUSED = 31;
constexpr int CRASH_BOUND = 3;
constexpr std::chrono::seconds CRASH_WINDOW{60};
// A listing of slots or certificates, or a signing cycle's opening, not answered within this
// bound ends the host; so does an initialisation still pending this long after it began.
constexpr std::chrono::seconds CALL_BOUND{30};
// After SIGTERM, a host (or a process of its group) still running this long later gets SIGKILL.
constexpr std::chrono::seconds END_GRACE{3};
// A host whose resident memory passes this after a call is ended once the call is answered.
constexpr long long MEMORY_BOUND_BYTES = 512LL * 1024 * 1024;

// From now on this process runs every module through the host program at this path (in this
// process again for an empty path: a benchmark's comparison): the module calls' table
// (velk-module-calls.h) becomes hostCalls(). Called by the service before it serves.
void runModulesApart(const QString &hostProgram);
bool modulesRunApart();

// The module calls answered by each module's host: the functions below.
const velk::kxsigner::pkcs11::ModuleCalls &hostCalls();

// The bound of a signature's reply from its host: the service's command bound (the command bound
// ends a busy host first; this is the host channel's own backstop). Unbounded until set.
void boundSigning(std::chrono::milliseconds commandBound);

// The same contracts as the in-process operations of velk-pkcs11-slots.h and
// velk-pkcs11-sign.h, answered by the module's host.
int listSlotsApart(velk::kxsigner::pkcs11::SignerContext *context,
                   std::vector<velk::kxsigner::pkcs11::PKCS11Card> *cards);
int listCertificatesApart(velk::kxsigner::pkcs11::SignerContext *context,
                          std::vector<velk::x509::Certificate> *certificates);
int openSigningApart(velk::kxsigner::pkcs11::SignerContext *context);
velk::x509::Certificate signingCertificateApart(velk::kxsigner::pkcs11::SignerContext *context,
                                                const std::string &serialNumber);
int signDigestApart(velk::kxsigner::pkcs11::SignerContext *context, velk::kxsigner::Signature *signature);

// Ends (SIGTERM, then SIGKILL after END_GRACE) every host that is answering a request, as the
// command bound does for a command that outlived it. Returns the library names of the ended
// hosts.
std::vector<std::string> endBusyHosts();

// Called (on a thread of the module hosts') with a module's name when its host was ended because
// its initialization had not returned within CALL_BOUND. Set before the first request.
void onEndedWhileStarting(std::function<void(const std::string &library)> notice);

// Process ids of the running hosts (tests, the readiness window).
std::vector<int> hostProcessIds();

} // namespace velk::kxsigner::modulehost
