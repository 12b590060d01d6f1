#pragma once

#include <QByteArray>

#include <functional>

// Sends `request` to the signing service's port over TLS and reads the answer until `complete`
// takes it, `longest` bytes came, or `timeoutMs` is over; what came. The certificate is not
// checked: it comes from a root of the service's own making, which this user's trust may not hold
// yet (its first start makes it); what tells the service apart is its answer. Blocking.
QByteArray askServicePort(const QByteArray &request, int timeoutMs, int longest,
                          const std::function<bool(const QByteArray &)> &complete);

// Whether the signing service on its port answers "initialize" as it answers a page: the sign that
// a started service serves, not only runs. Blocking, bounded by `timeoutMs`; for a worker thread.
bool serviceAnswersInitialize(int timeoutMs);
