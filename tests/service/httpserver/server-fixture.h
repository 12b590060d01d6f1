#pragma once

// Helpers of the HTTP server tests: a server on a thread of its own, the toolkit's messages and a
// connected pair of loopback sockets (the TLS material and the raw client are in raw-client.h).

#include <QByteArray>
#include <QSettings>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httprequest.h"
#include "httprequesthandler.h"
#include "qt-message-capture.h"
#include "raw-client.h"
#include "test-support.h"

namespace tolvane::test {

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

// The toolkit's messages of the whole test process.
QtMessageCapture &qtMessages();

// Answers with a text that describes the request: method, path, version, handler thread and
// parameters. Query words steer it: "pieces=N" writes the text in N pieces, "bulk=N" writes N
// bytes in blocks while the client is there.
class EchoHandler : public ostrelle::HttpRequestHandler {
public:
    void service(ostrelle::HttpRequest &request, ostrelle::HttpResponse &response) override;
};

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

// Requests that have declared multipart bodies of these sizes and received nothing of them: they
// hold that much of the memory that bodies may take (HttpRequest::MEMORY_BODIES_MAX) while they live.
class DeclaredBodies {
public:
    explicit DeclaredBodies(const std::vector<qint64> &sizes);
    // All of that memory, so that every other body goes to a spool file.
    static std::vector<qint64> allMemory();

private:
    std::vector<std::unique_ptr<ostrelle::HttpRequest>> requests_;
};

// Resident memory of the process in KiB, from /proc/self.
long residentKiB();

} // namespace tolvane::test
