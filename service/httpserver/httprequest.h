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
// body held in memory or, for multipart/form-data, spooled to one temporary file and split into
// fields and uploaded files (which stay in that file). Two size limits and a bound on the parts;
// a refused request ends in ABORT.
class HttpRequest {
    Q_DISABLE_COPY(HttpRequest)
public:
    enum RequestStatus { WAIT_FOR_REQUEST, WAIT_FOR_HEADER, WAIT_FOR_BODY, COMPLETE, ABORT };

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
    QMultiMap<QByteArray, QByteArray> getParameterMap() const { return parameters; }
    QByteArray getBody() const { return bodyData; }
    // The bytes of the last file part sent under the field name, read back from the spool file;
    // null when no file part has that name.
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
    bool parseMultiPartFile();
    void decodeRequestParams();
    void extractCookies();

    QMultiMap<QByteArray, QByteArray> headers;
    QMultiMap<QByteArray, QByteArray> parameters;
    // Where each uploaded file lies in the spool file: offset and size.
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
    // The one file a request holds open, however many parts it sends.
    std::unique_ptr<QTemporaryFile> tempFile;
    // Multipart body bytes taken from the socket, and whether the spool file failed to take one.
    qint64 spooledSize = 0;
    bool spoolFailed = false;
    QByteArray lineBuffer;
};

} // namespace ostrelle
