#pragma once

// The portal stand-in (portal_stand_in.py) for C++ tests: an HTTPS server on loopback with a
// test CA made at start, replies scripted per path, and the log of the requests it received.

#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include "test-support.h"

namespace tolvane::test {

class PortalStandIn {
public:
    struct Reply {
        int status = 200;
        QByteArray body;  // empty: an empty body
        int stallMs = 0;  // silence before the answer
        bool issueForPublicKey = false; // answer with a certificate for the posted public key
        std::string holdFile{}; // absolute path: silence until that file is gone (a minute at most)
    };

    struct Request {
        QString method;
        QString path; // with the query, if any
        std::vector<std::pair<QByteArray, QByteArray>> headers; // in the order received
        QByteArray body;

        // The value of the header (case-insensitive name); null when absent.
        QByteArray header(const QByteArray &name) const;
        int headerCount(const QByteArray &name) const;
    };

    // Starts the server and waits until it listens. Throws std::runtime_error on failure.
    PortalStandIn();
    ~PortalStandIn(); // stops it
    PortalStandIn(const PortalStandIn &) = delete;
    PortalStandIn &operator=(const PortalStandIn &) = delete;

    QString host() const;               // "127.0.0.1:<port>"
    int port() const { return port_; }
    int pid() const { return pid_; }
    std::string caFile() const;         // CA that issued the server certificate
    std::string otherCaFile() const;    // a CA that did not

    // Replies for the path, taken in order by successive requests; the last one repeats.
    // Replaces the whole script of that path and starts every path's list again.
    void script(const QString &path, const std::vector<Reply> &replies);

    std::vector<Request> requests() const;
    // Waits until at least `count` requests were logged; false after the time.
    bool waitForRequests(size_t count, int timeoutMs) const;

private:
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
    QByteArray script_ = "{}";
};

} // namespace tolvane::test
