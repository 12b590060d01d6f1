#pragma once

// The host program's side (tolvane-pkcs11-host): a token maker's PKCS#11 module in a process of
// its own, answering the few operations the service makes on it (see velk-module-host-frames.h).
// The service's side is velk-module-host-client.h.

#include <chrono>
#include <string>

#include <QString>

namespace velk::kxsigner::modulehost {

// A host that has no request for this long ends (its module finalised).
constexpr std::chrono::minutes IDLE_END{10};
// At its end the host waits this long for its module's C_Finalize, then ends without it.
constexpr std::chrono::seconds FINALIZE_BOUND{3};

// Answers the service's requests on fd for the module at modulePath until the service closes
// the channel or IDLE_END passes without a request; then shuts the channel and finalises the
// module (ending the program when that outlasts FINALIZE_BOUND). Returns the program's exit
// status.
int serveModule(int fd, const QString &modulePath, const std::string &library);

} // namespace velk::kxsigner::modulehost
