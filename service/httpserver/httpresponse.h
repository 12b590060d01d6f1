#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpSocket>

#include <cstddef>
#include <functional>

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
    // Takes one piece of a part; false stops the part's writer.
    using PieceWriter = std::function<bool(const char *, std::size_t)>;
    // The bytes a part of `size` bytes is made of, handed to the writer in order; false once the
    // writer refused one.
    using PartPieces = std::function<bool(const PieceWriter &)>;
    // Sends what write(part, false) sends for a part of `size` bytes that `pieces` hands over
    // piece by piece, so that a large part is never whole in memory. A part whose pieces do not
    // come to `size` bytes would frame what follows wrongly: the connection is closed instead.
    void writePieces(qint64 size, const PartPieces &pieces);
    bool hasSentLastPart() const { return sentLastPart; }

    void setCookie(const HttpCookie &cookie);
    QMap<QByteArray, HttpCookie> &getCookies() { return cookies; }

    // The whole of a reply sent without a request (a refusal), with the headers every reply has
    // and its Content-Length.
    static QByteArray wholeReply(int statusCode, const QByteArray &description,
                                 const QMap<QByteArray, QByteArray> &headers, const QByteArray &body);

    void redirect(const QByteArray &url);
    void flush();
    bool isConnected() const;

private:
    void writeHeaders();
    QByteArray headerBlock();
    void writePart(qint64 size, bool lastPart, const PartPieces &pieces);
    bool writeToSocket(const QByteArray &data) { return writeToSocket(data.constData(), data.size()); }
    bool writeToSocket(const char *data, qint64 size);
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
