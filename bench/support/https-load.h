#pragma once

// Load over TLS keep-alive with wrk, and nginx serving a static file over TLS as the reference,
// for the benchmarks of the embedded HTTPS server and of the signing service; the owner lookup
// that each of them makes for a new connection.

#include <QByteArray>
#include <QProcess>

#include <string>

namespace tolvane::bench {

// A port nothing listens on at the moment.
quint16 freePort();

// nginx from the folder, serving `body` as its index file over TLS with the certificate and key.
class NginxTls {
public:
    NginxTls(const std::string &folder, const QByteArray &certificatePem, const QByteArray &keyPem,
             const QByteArray &body);
    ~NginxTls();
    NginxTls(const NginxTls &) = delete;
    NginxTls &operator=(const NginxTls &) = delete;
    quint16 port() const { return port_; }

private:
    quint16 port_;
    QProcess process_;
};

struct WrkLoad {
    double requestsPerSecond = 0;
    double fullRepliesPerSecond = 0; // replies without the excluded text (runWrk's `excluding`)
    double p50 = 0; // ms
    double p99 = 0; // ms
};

// wrk --latency for `seconds` with that many keep-alive clients on the URL. With `excluding`,
// replies whose body holds that text (a busy reply) are left out of fullRepliesPerSecond.
WrkLoad runWrk(const std::string &url, int clients, int seconds = 5, const std::string &excluding = std::string());

// Microseconds per owner lookup of an accepted loopback connection (the server's check before the
// handshake), over that many fresh connections.
double ownerLookupMicroseconds(int connections);

} // namespace tolvane::bench
