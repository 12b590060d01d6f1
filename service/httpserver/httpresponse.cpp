/*
 * Turns a status, headers, cookies and body into HTTP/1.1 bytes on a socket. The first write
 * settles the framing (Content-Length, chunked, or raw until close) and sends the header block;
 * later writes add only body bytes. Everything sent to the socket passes through one loop that
 * bounds the queue and aborts the connection when the client stalls. Status, headers and cookies
 * must be set before the first write, and the final write must be marked last, since that ends a
 * chunked body.
 */
#include "httpresponse.h"

#include <QElapsedTimer>
#include <QSslSocket>

namespace ostrelle {

namespace {

// The most handed to the socket at once: a TLS socket encrypts all it is given into buffers of
// that size, so that a whole large reply given at once would be held twice more.
const qint64 MAX_SOCKET_WRITE = 256 * 1024;
// Output beyond this waits until the socket has written some of it: one piece waits while the
// one before it goes, so that the socket never runs dry between pieces.
const qint64 MAX_QUEUED_OUTPUT = MAX_SOCKET_WRITE;
// The request headers every reply allows a page to send.
const QList<QByteArray> FIXED_ALLOWED_HEADERS = {"Content-Type", "Authorization", "X-Requested-With"};

// A header name as HTTP defines it: one or more token characters.
bool isToken(const QByteArray &name)
{
    static const QByteArray SYMBOLS = "!#$%&'*+-.^_`|~";
    for (const char c : name) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && !SYMBOLS.contains(c))
            return false;
    }
    // An empty name passes the loop unchecked, so it is refused here; "a,,b" would otherwise add
    // an empty entry.
    return !name.isEmpty();
}

bool containsName(const QList<QByteArray> &names, const QByteArray &name)
{
    for (const QByteArray &known : names) {
        if (known.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

HttpResponse::HttpResponse(QTcpSocket *socket, int writeTimeout) : socket(socket), writeTimeout(writeTimeout) {}

void HttpResponse::setHeader(const QByteArray name, const QByteArray value)
{
    // Keys compare byte by byte, so "Connection" and "connection" are separate entries; writePart
    // looks under both.
    headers.insert(name, value);
}

void HttpResponse::setHeader(const QByteArray name, const int value)
{
    headers.insert(name, QByteArray::number(value));
}

void HttpResponse::setStatus(const int statusCode, const QByteArray description)
{
    this->statusCode = statusCode;
    // Without a description the default "OK" is replaced by empty text, so no code goes out with a
    // reason that contradicts it.
    statusText = description;
}

void HttpResponse::allowRequestedHeaders(const QList<QByteArray> &requested)
{
    for (const QByteArray &value : requested) {
        for (const QByteArray &item : value.split(',')) {
            // The cap counts accepted names over all calls, as the list is a member.
            if (requestedHeaders.size() >= MAX_REQUESTED_HEADERS)
                return;
            const QByteArray name = item.trimmed();
            // The token check keeps line breaks out of a name that is copied into a reply header.
            // From "X-Trace, content-type, x-trace" only X-Trace is added: the second is in the
            // fixed list, the third already taken.
            if (name.size() <= MAX_HEADER_NAME && isToken(name) && !containsName(FIXED_ALLOWED_HEADERS, name) &&
                !containsName(requestedHeaders, name))
                requestedHeaders.append(name);
        }
    }
}

void HttpResponse::writeHeaders()
{
    writeToSocket(headerBlock());
    sentHeaders = true;
}

QByteArray HttpResponse::wholeReply(int statusCode, const QByteArray &description,
                                    const QMap<QByteArray, QByteArray> &headers, const QByteArray &body)
{
    // No socket is needed, because only the header block is built and nothing is written.
    HttpResponse reply(nullptr);
    reply.setStatus(statusCode, description);
    reply.headers = headers;
    reply.headers.insert("Content-Length", QByteArray::number(body.size()));
    return reply.headerBlock() + body;
}

// Fills the header map before printing it: origin and content type are defaults that a caller's
// value overrides, while the other headers set here replace the caller's.
QByteArray HttpResponse::headerBlock()
{
    QByteArray buffer;
    buffer.append("HTTP/1.1 ").append(QByteArray::number(statusCode)).append(' ').append(statusText).append("\r\n");
    if (!headers.contains("Access-Control-Allow-Origin"))
        headers.insert("Access-Control-Allow-Origin", "*");
    headers.insert("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    headers.insert("Access-Control-Allow-Headers", (FIXED_ALLOWED_HEADERS + requestedHeaders).join(", "));
    headers.insert("Access-Control-Allow-Private-Network", "true");
    headers.insert("Access-Control-Max-Age", "86400");
    if (!headers.contains("Content-Type"))
        headers.insert("Content-Type", "application/json; charset=utf-8");
    headers.insert("X-Content-Type-Options", "nosniff");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        buffer.append(it.key()).append(": ").append(it.value()).append("\r\n");
    // Cookies need a line each, which the header map, with one value per name, could not hold.
    for (const HttpCookie &cookie : qAsConst(cookies))
        buffer.append("Set-Cookie: ").append(cookie.toByteArray()).append("\r\n");
    buffer.append("\r\n");
    return buffer;
}

// Needs a non-null socket; the loop in writeToSocket checks that first.
qint64 HttpResponse::bytesWaiting() const
{
    // A TLS socket moves what it has encrypted out of its own queue into the one below it.
    qint64 waiting = socket->bytesToWrite();
    if (const auto *tls = qobject_cast<const QSslSocket *>(socket))
        waiting += tls->encryptedBytesToWrite();
    return waiting;
}

// False means a stalled client or a write error. With no open socket it sends nothing and returns
// true, so true does not prove delivery.
bool HttpResponse::writeToSocket(const char *data, qint64 size)
{
    const char *remaining = data;
    qint64 left = size;
    while (socket && socket->isOpen() && left > 0) {
        // With nothing sent yet, a 600 KiB write queues 256 KiB, then 256 more, since 256 is not
        // over the limit, and waits at 512 before the last 88.
        if (bytesWaiting() > MAX_QUEUED_OUTPUT) {
            // A client that has read nothing for a whole write time-out is given up, so that it
            // cannot hold the connection's thread. The record says how long the wait took.
            QElapsedTimer waited;
            waited.start();
            // A failed wait alone does not end the connection: the queue is measured again, and
            // one that has drained to the limit lets the loop go on.
            if (!socket->waitForBytesWritten(writeTimeout) && bytesWaiting() > MAX_QUEUED_OUTPUT) {
                qWarning("HttpResponse: the client read nothing for %i ms, closing the connection (waited %lld ms)",
                         writeTimeout, static_cast<long long>(waited.elapsed()));
                socket->abort();
                return false;
            }
            continue;
        }
        const qint64 written = socket->write(remaining, qMin(left, MAX_SOCKET_WRITE));
        if (written < 0)
            return false;
        remaining += written;
        left -= written;
    }
    return true;
}

void HttpResponse::write(const QByteArray data, const bool lastPart)
{
    writePart(data.size(), lastPart,
              [&data](const PieceWriter &piece) { return piece(data.constData(), std::size_t(data.size())); });
}

void HttpResponse::writePieces(qint64 size, const PartPieces &pieces)
{
    writePart(size, false, pieces);
}

void HttpResponse::writePart(qint64 size, bool lastPart, const PartPieces &pieces)
{
    if (!sentHeaders) {
        if (lastPart) {
            headers.insert("Content-Length", QByteArray::number(size));
        } else {
            QByteArray connection = headers.value("Connection");
            if (!headers.contains("Connection"))
                connection = headers.value("connection");
            // A missing header gives an empty value and so also selects chunked; only "close"
            // leaves the body raw, ended by the closing connection.
            if (connection.compare("close", Qt::CaseInsensitive) != 0) {
                headers.insert("Transfer-Encoding", "chunked");
                chunkedMode = true;
            }
        }
        writeHeaders();
    }
    // An empty part is skipped because a chunk of size 0 would end the body early.
    if (size > 0 && !headOnly) {
        if (chunkedMode) {
            // Chunk sizes are hexadecimal: 300 bytes are announced as "12c".
            writeToSocket(QByteArray::number(size, 16));
            writeToSocket("\r\n");
        }
        qint64 given = 0;
        bool socketFailed = false;
        pieces([&](const char *piece, std::size_t pieceSize) {
            given += qint64(pieceSize);
            // The excess piece is counted but not sent. With a size of 10 and pieces of 6 and 6,
            // given becomes 12, the second is refused, and the mismatch below closes the
            // connection.
            if (given > size)
                return false;
            socketFailed = !writeToSocket(piece, qint64(pieceSize));
            return !socketFailed;
        });
        if (given != size && !socketFailed && socket) {
            qWarning("HttpResponse: a part did not come to the size it declared, closing the connection");
            socket->abort();
        }
        if (chunkedMode)
            writeToSocket("\r\n");
    }
    if (lastPart) {
        if (chunkedMode && !headOnly)
            writeToSocket("0\r\n\r\n");
        flush();
        // Set even when the socket failed: it records that the reply was ended, not that it
        // arrived.
        sentLastPart = true;
    }
}

void HttpResponse::setCookie(const HttpCookie &cookie)
{
    // A cookie replaces an earlier one of the same name; one without a name is ignored.
    if (!cookie.getName().isEmpty())
        cookies.insert(cookie.getName(), cookie);
}

void HttpResponse::redirect(const QByteArray &url)
{
    // Must come before any other write, or the status and Location are not sent; it also ends the
    // reply.
    setStatus(303, "See Other");
    setHeader("Location", url);
    write("Redirect", true);
}

void HttpResponse::flush()
{
    if (socket && socket->isOpen())
        socket->flush();
}

bool HttpResponse::isConnected() const
{
    return socket && socket->isOpen();
}

} // namespace ostrelle
