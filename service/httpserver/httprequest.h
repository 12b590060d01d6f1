#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QSettings>
#include <QTcpSocket>
#include <QPair>
#include <QTemporaryFile>

#include <memory>

namespace ostrelle {

// One HTTP/1.x request, collected step by step as its bytes arrive: request line, headers, and a
// body held in memory. A multipart/form-data body is held in memory too while it and the others
// held so fit their bounds (MEMORY_BODY_MAX, MEMORY_BODIES_MAX), else spooled to one temporary
// file; either way it is split into fields and uploaded files (which stay where the body is).
// Two size limits and a bound on the parts; a refused request ends in ABORT.
class HttpRequest {
    Q_DISABLE_COPY(HttpRequest)
public:
    enum RequestStatus { WAIT_FOR_REQUEST, WAIT_FOR_HEADER, WAIT_FOR_BODY, COMPLETE, ABORT };

    // A multipart body of at most this many bytes (as its Content-Length declares) is held in
    // memory while the bodies so held, across all connections, stay within MEMORY_BODIES_MAX.
    static constexpr qint64 MEMORY_BODY_MAX = 16 * 1024 * 1024;
    static constexpr qint64 MEMORY_BODIES_MAX = 32 * 1024 * 1024;

    // The size limits of a request, read once from the settings.
    struct Limits {
        int maxSize;
        int maxMultiPartSize;
    };
    // Reads "maxRequestSize" and "maxMultiPartSize" from the settings.
    static Limits limitsFrom(const QSettings *settings);

    explicit HttpRequest(const QSettings *settings);
    explicit HttpRequest(const Limits &limits);
    virtual ~HttpRequest();

    // One parsing step; called while bytes are available and the status is neither COMPLETE nor ABORT.
    void readFromSocket(QTcpSocket *socket);
    // The same step on any device, with the peer address given.
    void readFromDevice(QIODevice *device, const QHostAddress &peerAddress);

    RequestStatus getStatus() const { return status; }

    QByteArray getMethod() const { return method; }
    QByteArray getVersion() const { return version; }
    QByteArray getPath() const { return urlDecode(path); }
    const QByteArray &getRawPath() const { return path; }
    QByteArray getHeader(const QByteArray &name) const;
    QList<QByteArray> getHeaders(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getHeaderMap() const { return headers; }
    QByteArray getParameter(const QByteArray &name) const;
    QList<QByteArray> getParameters(const QByteArray &name) const;
    // The value getParameter gives, handed over: the request no longer holds it, so that the
    // caller holds the only reference and may change it without a copy.
    QByteArray takeParameter(const QByteArray &name);
    QMultiMap<QByteArray, QByteArray> getParameterMap() const { return parameters; }
    QByteArray getBody() const { return bodyData; }
    // The bytes of the last file part sent under the field name, read back from where the body
    // is held; null when no file part has that name.
    QByteArray getUploadedFile(const QByteArray &fieldName) const;
    QByteArray getCookie(const QByteArray &name) const;
    QMap<QByteArray, QByteArray> &getCookieMap() { return cookies; }
    QHostAddress getPeerAddress() const { return peerAddress; }

    static QByteArray urlDecode(QByteArray source);

private:
    QByteArray readLine(QIODevice *device);
    void readRequest(QIODevice *device, const QHostAddress &peer);
    void readHeader(QIODevice *device);
    void readBody(QIODevice *device);
    bool parseMultiPart();
    void releaseMemoryBody();
    // The bytes at that place of the body in memory, which hands over its buffer to them.
    QByteArray takeMemoryBody(qint64 offset, qint64 size);
    static void cleanseOwn(QByteArray *text);
    void decodeRequestParams();
    void extractCookies();

    QMultiMap<QByteArray, QByteArray> headers;
    QMultiMap<QByteArray, QByteArray> parameters;
    // Where each uploaded file lies in the body: offset and size.
    QMap<QByteArray, QPair<qint64, qint64>> uploadedFiles;
    QMap<QByteArray, QByteArray> cookies;
    QByteArray bodyData;
    QByteArray method;
    QByteArray path;
    QByteArray version;
    RequestStatus status = WAIT_FOR_REQUEST;
    QHostAddress peerAddress;
    int maxSize;
    int maxMultiPartSize;
    qint64 currentSize = 0;
    qint64 expectedBodySize = 0;
    QByteArray currentHeader;
    QByteArray boundary;
    // A multipart body in memory, and the share of MEMORY_BODIES_MAX it holds (0: the body
    // goes to the spool file).
    QByteArray memoryBody;
    qint64 memoryShare = 0;
    // The one file a request holds open, however many parts it sends.
    std::unique_ptr<QTemporaryFile> tempFile;
    // Multipart body bytes taken from the socket, and whether the spool file failed to take one.
    qint64 spooledSize = 0;
    bool spoolFailed = false;
    QByteArray lineBuffer;
};

} // namespace ostrelle
