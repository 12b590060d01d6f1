#pragma once

// Helpers of the HTTP server tests: a server on a thread of its own, test TLS material made with
// openssl, the toolkit's messages, a connected pair of loopback sockets and the raw client.

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QSettings>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <string>

#include "httprequesthandler.h"
#include "test-support.h"

namespace tolvane::test {

// A CA and a leaf for 127.0.0.1 made by openssl once per test process.
struct TlsMaterial {
    std::string caFile;
    std::string caKeyFile;
    QByteArray certificatePem;
    QByteArray keyPem;
};
const TlsMaterial &tlsMaterial();

// A listener with the given settings on a thread that runs its event loop; the request handler
// is made on that thread too. Listens on 127.0.0.1, a port the system chooses.
class ServerThread {
public:
    using HandlerFactory = std::function<ostrelle::HttpRequestHandler *(const QSettings *)>;
    // The settings live in the given file, else in one of the server's own.
    ServerThread(const QVariantMap &settings, HandlerFactory makeHandler, const std::string &settingsFile = {});
    ~ServerThread();
    quint16 port() const { return port_; }

private:
    std::unique_ptr<QThread> thread_;
    quint16 port_ = 0;
};

// Settings for a TLS server with the test material.
QVariantMap tlsSettings();

// Every message of the toolkit since the last clear, as "<text>".
QStringList qtMessages();
void clearQtMessages();
// Waits until a message containing the text arrived; false after the time-out.
bool waitForQtMessage(const QString &text, int count, int timeoutMs);

// Answers with a text that describes the request: method, path, version, handler thread and
// parameters. Query words steer it: "pieces=N" writes the text in N pieces, "bulk=N" writes N
// bytes in blocks while the client is there.
class EchoHandler : public ostrelle::HttpRequestHandler {
public:
    void service(ostrelle::HttpRequest &request, ostrelle::HttpResponse &response) override;
};

// The raw client (http-client.py) and what it saw.
struct ClientResult {
    QByteArray received;
    bool closed = false;
    double seconds = 0;
    QString tls;
    QString error;
};
struct ClientOptions {
    quint16 port = 0;
    bool tls = true;
    QByteArray data;
    int piece = 0;
    double pause = 0;
    double wait = 10;
    int stopAfter = 0;
    double sleep = 0;
};
ClientResult runClient(const ClientOptions &options);
// The command line of the raw client, for running several at once.
std::string clientCommand(const ClientOptions &options);
ClientResult parseClientOutput(const std::string &output);

// A connected pair of loopback sockets, for driving the parser and the writer directly.
struct SocketPair {
    SocketPair();
    QTcpServer server;
    QTcpSocket client;
    QTcpSocket *accepted = nullptr;
};

// Points the process's temporary files (QDir::tempPath) at a folder of its own while it lives.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    // Files in the folder, and descriptors open on files in it (unnamed temporary files too).
    int filesInUse() const;

private:
    TempDir dir_;
    QByteArray previous_;
};

// Counts from /proc/self: open descriptors, threads and resident memory in KiB.
int openDescriptors();
int threadCount();
long residentKiB();

} // namespace tolvane::test
