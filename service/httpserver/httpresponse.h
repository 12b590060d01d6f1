#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpSocket>

#include "httpcookie.h"

namespace ostrelle {

// One HTTP/1.1 response written onto a connected socket: status line, headers (with the permissive
// CORS headers every reply of the service carries) and cookies, then the body with a Content-Length
// when written at once, else chunked, or raw on a connection that closes after the response.
class HttpResponse {
    Q_DISABLE_COPY(HttpResponse)
public:
    // `writeTimeout`: how long a write may wait for a client that does not read before the
    // connection is given up (the connection handler passes its read time-out).
    explicit HttpResponse(QTcpSocket *socket, int writeTimeout = 10000);

    void setHeader(const QByteArray name, const QByteArray value);
    void setHeader(const QByteArray name, const int value);
    QMap<QByteArray, QByteArray> &getHeaders() { return headers; }

    void setStatus(const int statusCode, const QByteArray description = QByteArray());
    int getStatusCode() const { return statusCode; }

    // The answer to a HEAD request: headers as the same writes would send them, Content-Length
    // included, and no body bytes.
    void setHeadOnly() { headOnly = true; }
    // The header names a CORS preflight asks for (its Access-Control-Request-Headers values),
    // allowed beside the fixed list. Only names that are HTTP tokens are taken, at most
    // MAX_REQUESTED_HEADERS of at most MAX_HEADER_NAME bytes; the rest is passed over.
    void allowRequestedHeaders(const QList<QByteArray> &requested);
    static constexpr int MAX_REQUESTED_HEADERS = 32;
    static constexpr int MAX_HEADER_NAME = 128;

    // Headers, status and cookies go out with the first write; later changes are not sent.
    void write(const QByteArray data, const bool lastPart = false);
    bool hasSentLastPart() const { return sentLastPart; }

    void setCookie(const HttpCookie &cookie);
    QMap<QByteArray, HttpCookie> &getCookies() { return cookies; }

    void redirect(const QByteArray &url);
    void flush();
    bool isConnected() const;

private:
    void writeHeaders();
    bool writeToSocket(QByteArray data);
    qint64 bytesWaiting() const;

    QMap<QByteArray, QByteArray> headers;
    QTcpSocket *socket;
    int statusCode = 200;
    QByteArray statusText = "OK";
    bool sentHeaders = false;
    bool sentLastPart = false;
    bool chunkedMode = false;
    bool headOnly = false;
    QList<QByteArray> requestedHeaders;
    QMap<QByteArray, HttpCookie> cookies;
    int writeTimeout;
};

} // namespace ostrelle
