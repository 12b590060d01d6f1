// The response writer and cookies, read back raw through a loopback socket.

#include <gtest/gtest.h>

#include <functional>

#include "httpcookie.h"
#include "httprequesthandler.h"
#include "httpresponse.h"
#include "server-fixture.h"

using ostrelle::HttpCookie;
using ostrelle::HttpResponse;
using namespace tolvane::test;

namespace {

const QByteArray CORS = "Access-Control-Allow-Headers: Content-Type, Authorization, X-Requested-With\r\n"
                        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                        "Access-Control-Allow-Origin: *\r\n"
                        "Access-Control-Allow-Private-Network: true\r\n"
                        "Access-Control-Max-Age: 86400\r\n";
const QByteArray JSON_TYPE = "Content-Type: application/json; charset=utf-8\r\n";
const QByteArray NOSNIFF = "X-Content-Type-Options: nosniff\r\n";

// What a response written by `write` puts on the wire.
QByteArray onTheWire(const std::function<void(HttpResponse &)> &write)
{
    SocketPair sockets;
    {
        HttpResponse response(sockets.accepted);
        write(response);
        sockets.accepted->waitForBytesWritten(2000);
    }
    sockets.accepted->close();
    QByteArray received;
    while (sockets.client.waitForReadyRead(500))
        received += sockets.client.readAll();
    return received + sockets.client.readAll();
}

TEST(HttpWriter, Framing)
{
    const QByteArray piece26 = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        const char *name;
        std::function<void(HttpResponse &)> write;
        QByteArray expected;
    };
    const Case cases[] = {
        {"nothing written", [](HttpResponse &r) { r.write(QByteArray(), true); },
         "HTTP/1.1 200 OK\r\n" + CORS + "Content-Length: 0\r\n" + JSON_TYPE + NOSNIFF + "\r\n"},
        {"one write", [](HttpResponse &r) { r.write("hello", true); },
         "HTTP/1.1 200 OK\r\n" + CORS + "Content-Length: 5\r\n" + JSON_TYPE + NOSNIFF + "\r\nhello"},
        {"three pieces on a kept-alive connection",
         [&](HttpResponse &r) {
             r.write("cb(");
             r.write(piece26);
             r.write(")", true);
         },
         "HTTP/1.1 200 OK\r\n" + CORS + JSON_TYPE + "Transfer-Encoding: chunked\r\n" + NOSNIFF + "\r\n3\r\ncb(\r\n1a\r\n" +
             piece26 + "\r\n1\r\n)\r\n0\r\n\r\n"},
        {"three pieces on a closing connection",
         [&](HttpResponse &r) {
             r.setHeader("Connection", "close");
             r.write("cb(");
             r.write(piece26);
             r.write(")", true);
         },
         "HTTP/1.1 200 OK\r\n" + CORS + "Connection: close\r\n" + JSON_TYPE + NOSNIFF + "\r\ncb(" + piece26 + ")"},
        {"lower-case connection close counts",
         [](HttpResponse &r) {
             r.setHeader("connection", "Close");
             r.write("a");
             r.write("b", true);
         },
         "HTTP/1.1 200 OK\r\n" + CORS + JSON_TYPE + NOSNIFF + "connection: Close\r\n\r\nab"},
        {"an empty first write fixes chunked mode and sends no chunk",
         [](HttpResponse &r) {
             r.write(QByteArray());
             r.write(QByteArray(), true);
         },
         "HTTP/1.1 200 OK\r\n" + CORS + JSON_TYPE + "Transfer-Encoding: chunked\r\n" + NOSNIFF + "\r\n0\r\n\r\n"},
        {"handler headers kept or replaced",
         [](HttpResponse &r) {
             r.setHeader("Access-Control-Allow-Origin", "https://a.example");
             r.setHeader("Access-Control-Allow-Methods", "PUT");
             r.setHeader("Content-Type", "text/html; charset=utf-8");
             r.write("x", true);
         },
         "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Headers: Content-Type, Authorization, X-Requested-With\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Origin: https://a.example\r\n"
         "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 86400\r\nContent-Length: 1\r\n"
         "Content-Type: text/html; charset=utf-8\r\n" + NOSNIFF + "\r\nx"},
        {"lower-case content-type gets the default beside it",
         [](HttpResponse &r) {
             r.setHeader("content-type", "text/plain");
             r.write("x", true);
         },
         "HTTP/1.1 200 OK\r\n" + CORS + "Content-Length: 1\r\n" + JSON_TYPE + NOSNIFF +
             "content-type: text/plain\r\n\r\nx"},
        {"status, cookies in name order",
         [](HttpResponse &r) {
             r.setStatus(404, "Not Found");
             r.setCookie(HttpCookie("zeta", "1", 0));
             r.setCookie(HttpCookie("alpha", "2", 60, "/"));
             r.setCookie(HttpCookie("", "ignored", 0));
             r.write("", true);
         },
         "HTTP/1.1 404 Not Found\r\n" + CORS + "Content-Length: 0\r\n" + JSON_TYPE + NOSNIFF +
             "Set-Cookie: alpha=2; Max-Age=60; Path=/; Version=1\r\nSet-Cookie: zeta=1; Version=1\r\n\r\n"},
        {"redirect", [](HttpResponse &r) { r.redirect("/elsewhere"); },
         "HTTP/1.1 303 See Other\r\n" + CORS + "Content-Length: 8\r\n" + JSON_TYPE + "Location: /elsewhere\r\n" +
             NOSNIFF + "\r\nRedirect"},
        {"writes after the last part are not framed again",
         [](HttpResponse &r) {
             r.setHeader("Content-Type", "text/plain");
             r.write("a", true);
             r.setHeader("X-Late", "1");
         },
         "HTTP/1.1 200 OK\r\n" + CORS + "Content-Length: 1\r\nContent-Type: text/plain\r\n" + NOSNIFF + "\r\na"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onTheWire(c.write), c.expected);
    }
}

// A part handed over in pieces goes out as the same part written at once.
TEST(HttpWriter, APartHandedInPiecesIsFramedAsOneWrite)
{
    const QByteArray letters = "abcdefghijklmnopqrstuvwxyz";
    for (const bool closing : {false, true}) {
        const QByteArray expected =
            closing ? "HTTP/1.1 200 OK\r\n" + CORS + "Connection: close\r\n" + JSON_TYPE + NOSNIFF + "\r\ncb(" + letters + ")"
                    : "HTTP/1.1 200 OK\r\n" + CORS + JSON_TYPE + "Transfer-Encoding: chunked\r\n" + NOSNIFF +
                          "\r\n3\r\ncb(\r\n1a\r\n" + letters + "\r\n1\r\n)\r\n0\r\n\r\n";
        for (const std::size_t first : {1, 10, 25}) {
            SCOPED_TRACE(std::to_string(first) + (closing ? ", closing" : ", kept alive"));
            EXPECT_EQ(onTheWire([&](HttpResponse &r) {
                          if (closing)
                              r.setHeader("Connection", "close");
                          r.write("cb(");
                          r.writePieces(26, [&](const HttpResponse::PieceWriter &piece) {
                              return piece(letters.constData(), first) && piece(letters.constData() + first, 26 - first);
                          });
                          r.write(")", true);
                      }),
                      expected);
        }
    }
}

// A reply to HEAD carries the headers the same writes would send, and not one body byte.
TEST(HttpWriter, HeadOnlySendsTheHeadersWithoutTheBody)
{
    struct Case {
        const char *name;
        std::function<void(HttpResponse &)> write;
        QByteArray expected;
    };
    const Case cases[] = {
        {"one write",
         [](HttpResponse &r) {
             r.setHeadOnly();
             r.write("hello", true);
         },
         "HTTP/1.1 200 OK\r\n" + CORS + "Content-Length: 5\r\n" + JSON_TYPE + NOSNIFF + "\r\n"},
        {"three pieces on a kept-alive connection: no chunk, no terminator",
         [](HttpResponse &r) {
             r.setHeadOnly();
             r.write("cb(");
             r.write("x");
             r.write(")", true);
         },
         "HTTP/1.1 200 OK\r\n" + CORS + JSON_TYPE + "Transfer-Encoding: chunked\r\n" + NOSNIFF + "\r\n"},
        {"pieces on a closing connection",
         [](HttpResponse &r) {
             r.setHeadOnly();
             r.setHeader("Connection", "close");
             r.write("cb(");
             r.write(")", true);
         },
         "HTTP/1.1 200 OK\r\n" + CORS + "Connection: close\r\n" + JSON_TYPE + NOSNIFF + "\r\n"},
        {"a part handed in pieces",
         [](HttpResponse &r) {
             r.setHeadOnly();
             r.write("cb(");
             r.writePieces(1, [](const HttpResponse::PieceWriter &piece) { return piece("x", 1); });
             r.write(")", true);
         },
         "HTTP/1.1 200 OK\r\n" + CORS + JSON_TYPE + "Transfer-Encoding: chunked\r\n" + NOSNIFF + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onTheWire(c.write), c.expected);
    }
}

// A part whose pieces come short of the size it declared, or past it, would frame what follows
// wrongly: the connection is closed instead, and no end of the reply is sent.
TEST(HttpWriter, PiecesThatMissTheirSizeCloseTheConnection)
{
    for (const int given : {10, 27}) {
        SCOPED_TRACE(given);
        const QByteArray bytes(given, 'x');
        bool connected = true;
        const QByteArray wire = onTheWire([&](HttpResponse &r) {
            r.write("cb(");
            r.writePieces(26, [&](const HttpResponse::PieceWriter &piece) { return piece(bytes.constData(), given); });
            r.write(")", true);
            connected = r.isConnected();
        });
        EXPECT_FALSE(connected);
        EXPECT_FALSE(wire.contains("0\r\n\r\n"));
    }
}

// A preflight's requested header names join the fixed list when each is an HTTP token (letters,
// digits and !#$%&'*+-.^_`|~), once, at most 32 of at most 128 bytes; nothing else of the value
// reaches the reply.
TEST(HttpWriter, PreflightRequestedHeadersThatAreTokensAreAllowed)
{
    const QByteArray fixed = "Content-Type, Authorization, X-Requested-With";
    QByteArray fortyNames;
    QByteArray firstThirtyTwo = fixed;
    for (int i = 0; i < 40; ++i) {
        fortyNames += "x" + QByteArray::number(i) + ",";
        if (i < 32)
            firstThirtyTwo += ", x" + QByteArray::number(i);
    }
    const struct {
        const char *name;
        QList<QByteArray> requested;
        QByteArray allowed;
    } cases[] = {
        {"none asked", {}, fixed},
        {"one name", {"x-custom"}, fixed + ", x-custom"},
        {"as a browser lists them", {"x-requested-with,x-tolvane-page"}, fixed + ", x-tolvane-page"},
        {"spaces, empty items, repeats in any case", {" X-A ,\t,, x-a,CONTENT-TYPE , x-b"}, fixed + ", X-A, x-b"},
        {"two header lines, in their order", {"x-b", "x-a, x-b"}, fixed + ", x-b, x-a"},
        {"every token character", {"!#$%&'*+-.^_`|~09azAZ"}, fixed + ", !#$%&'*+-.^_`|~09azAZ"},
        {"a line break and a forged header", {"x-a\r\nX-Injected: 1, x-ok"}, fixed + ", x-ok"},
        {"a bare CR", {"x-a\rX-Injected"}, fixed},
        {"separators and other bytes",
         {"x b, x:y, x\"y, x(y), x/y, x@y, x;y, x=y, x{y}, x[y], x?y, x\\y, x<y>, \xc3\xa7, x\x7f, x\x01"},
         fixed},
        {"a NUL byte", {QByteArray("x\0y", 3)}, fixed},
        {"128 bytes and 129", {QByteArray(128, 'a') + "," + QByteArray(129, 'b')}, fixed + ", " + QByteArray(128, 'a')},
        {"forty names", {fortyNames}, firstThirtyTwo},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray wire = onTheWire([&](HttpResponse &r) {
            r.allowRequestedHeaders(c.requested);
            r.write("", true);
        });
        EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Headers: " + c.allowed +
                            "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Origin: *\r\n"
                            "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 86400\r\n"
                            "Content-Length: 0\r\n" +
                            JSON_TYPE + NOSNIFF + "\r\n");
    }
}

TEST(HttpWriter, DefaultHandlerAnswers501)
{
    TempDir dir;
    SocketPair sockets;
    sockets.client.write("GET /x HTTP/1.1\r\n\r\n");
    sockets.client.waitForBytesWritten(2000);
    sockets.accepted->waitForReadyRead(2000);
    QSettings settings(QString::fromStdString(dir.file("s.ini")), QSettings::IniFormat);
    ostrelle::HttpRequest request(&settings);
    while (request.getStatus() != ostrelle::HttpRequest::COMPLETE && sockets.accepted->bytesAvailable())
        request.readFromSocket(sockets.accepted);
    ostrelle::HttpRequestHandler handler;
    {
        HttpResponse response(sockets.accepted);
        handler.service(request, response);
        sockets.accepted->waitForBytesWritten(2000);
    }
    QByteArray received;
    while (sockets.client.waitForReadyRead(300))
        received += sockets.client.readAll();
    EXPECT_EQ(received, "HTTP/1.1 501 not implemented\r\n" + CORS + "Content-Length: 19\r\n" + JSON_TYPE + NOSNIFF +
                            "\r\n501 not implemented");
}

TEST(HttpCookieText, Serialise)
{
    const std::pair<HttpCookie, QByteArray> cases[] = {
        {HttpCookie(), "=; Version=1"},
        {HttpCookie("id", "7", 60, "/"), "id=7; Max-Age=60; Path=/; Version=1"},
        {HttpCookie("s", "v", 0, "/p", "note", "example.org", true, true),
         "s=v; Comment=note; Domain=example.org; Path=/p; Secure; HttpOnly; Version=1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.first.toByteArray(), c.second);
}

TEST(HttpCookieText, Parse)
{
    qtMessages().clear();
    const HttpCookie cookie("id=7; Path=/; Secure; HttpOnly; Version=2; Max-Age=x; Comment=\"a;b\"; Extra=1");
    EXPECT_EQ(cookie.getName(), "id");
    EXPECT_EQ(cookie.getValue(), "7");
    EXPECT_EQ(cookie.getPath(), "/");
    EXPECT_TRUE(cookie.getSecure());
    EXPECT_TRUE(cookie.getHttpOnly());
    EXPECT_EQ(cookie.getVersion(), 2);
    EXPECT_EQ(cookie.getMaxAge(), 0);
    EXPECT_EQ(cookie.getComment(), "a;b");
    EXPECT_EQ(qtMessages().containing("HttpCookie: Ignoring unknown Extra=1").size(), 1);
    EXPECT_EQ(HttpCookie::splitCSV(" a ; \"b;c\" ;; d"), (QList<QByteArray>{"a", "b;c", "d"}));
}

} // namespace
