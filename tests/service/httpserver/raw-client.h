#pragma once

// The raw HTTP(S) client of the tests (http-client.py) and the TLS material it trusts by default,
// without any application object: the server tests and the service tests both use it.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

namespace tolvane::test {

// A CA and a leaf for 127.0.0.1 made by openssl once per test process.
struct TlsMaterial {
    std::string caFile;
    std::string caKeyFile;
    QByteArray certificatePem;
    QByteArray keyPem;
};
const TlsMaterial &tlsMaterial();

// The raw client (http-client.py) and what it saw.
struct ClientResult {
    QByteArray received;
    bool closed = false;
    bool closeNotify = false; // TLS ended by the server's close_notify before it closed
    double seconds = 0;
    double answered = 0; // seconds until the answer's first byte
    int sent = 0;        // bytes of the data sent before the server answered, closed or the sending failed
    QString tls;
    QString error;
};
struct ClientOptions {
    quint16 port = 0;
    bool tls = true;
    std::string caFile; // the root the client trusts: the test material's when empty
    QByteArray data;
    int piece = 0;
    double pause = 0;
    double wait = 10;
    int stopAfter = 0;
    double sleep = 0;
    double hold = 0; // leave this long after sending, however slow the connection was to start
    int pad = 0; // bytes of 'x' sent after data, for bodies too large for a command line
    std::string together; // a folder: the client connects once "go" is made there (see startTogether)
};
ClientResult runClient(const ClientOptions &options);
// The command line of the raw client, for running several at once.
std::string clientCommand(const ClientOptions &options);
// The clients in one process of the raw client, all connecting at once (their "together" unset),
// its files in the folder; their results in the clients' order.
std::vector<ClientResult> runClientsAtOnce(const std::vector<ClientOptions> &clients, const std::string &folder);
// A shell line that waits until as many clients as given said they are ready in the folder
// (two minutes at most), then lets them all connect at once.
std::string startTogether(const std::string &folder, int clients);
ClientResult parseClientOutput(const std::string &output);

} // namespace tolvane::test
