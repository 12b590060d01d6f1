// The request parser fed through a real loopback socket.

#include <QDir>
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "httprequest.h"
#include "server-fixture.h"

using ostrelle::HttpRequest;
using namespace tolvane::test;

namespace {

// Holds one loopback connection and the settings its requests are parsed with. Bytes written at
// the client end are read at the accepted end by a fresh HttpRequest, and what that request does
// not take stays on the socket for the next one. A test can therefore follow several requests on
// one connection, while separate Parser objects share nothing on the socket.
class Parser {
public:
    // The values are stored before any request is made, since requests get a pointer to these
    // settings. Without values the parser runs on its own defaults.
    explicit Parser(const QVariantMap &values = {})
        : settings_(QString::fromStdString(dir_.file("parser.ini")), QSettings::IniFormat)
    {
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings_.setValue(it.key(), it.value());
    }

    // Sends the bytes and feeds one request with them until it is complete, refused, or waits for more.
    std::unique_ptr<HttpRequest> parse(const QByteArray &raw)
    {
        if (!raw.isEmpty()) {
            sockets_.client.write(raw);
            sockets_.client.waitForBytesWritten(5000);
        }
        // Passing the size makes next() wait for all the bytes before it feeds the request, so
        // that the outcome does not depend on how the loopback splits them.
        return next(raw.size());
    }

    // Another request from what is left on the socket.
    std::unique_ptr<HttpRequest> next(qint64 expectAtLeast = 0)
    {
        QTcpSocket *socket = sockets_.accepted;
        // Gives up once two seconds bring no new data, so a lost byte leads to a failed check and
        // not to a hang. With the default of 0 the loop body is not entered, and the request gets
        // what has already arrived.
        while (socket->bytesAvailable() < expectAtLeast && socket->waitForReadyRead(2000)) {
        }
        auto request = std::make_unique<HttpRequest>(&settings_);
        // Stops at COMPLETE so that the bytes of a following request stay unread, and at ABORT
        // because a refused request takes no more input. If neither is reached, the loop ends with
        // the socket drained and the status tells which part is still awaited.
        while (socket->bytesAvailable() && request->getStatus() != HttpRequest::COMPLETE &&
               request->getStatus() != HttpRequest::ABORT)
            request->readFromSocket(socket);
        return request;
    }

    // Sends more bytes and goes on with a request that waits for them.
    void feed(HttpRequest &request, const QByteArray &raw)
    {
        sockets_.client.write(raw);
        sockets_.client.waitForBytesWritten(5000);
        QTcpSocket *socket = sockets_.accepted;
        // Counting just the new bytes is enough: a request that still waits has drained the
        // socket, so nothing older is left on it.
        while (socket->bytesAvailable() < raw.size() && socket->waitForReadyRead(2000)) {
        }
        while (socket->bytesAvailable() && request.getStatus() != HttpRequest::COMPLETE &&
               request.getStatus() != HttpRequest::ABORT)
            request.readFromSocket(socket);
    }

    qint64 leftOnSocket() { return sockets_.accepted->bytesAvailable(); }

private:
    // The order of the members matters: the settings file lies in this directory, so the directory
    // must be made before the settings and removed after them.
    TempDir dir_;
    QSettings settings_;
    SocketPair sockets_;
};

TEST(HttpParser, RequestLineQueryAndPath)
{
    Parser parser;
    auto request = parser.parse("GET /a%20b?x=1&y HTTP/1.1\r\n\r\n");
    ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
    EXPECT_EQ(request->getMethod(), "GET");
    // The query is cut from both forms of the path, and only getPath() decodes it.
    EXPECT_EQ(request->getRawPath(), "/a%20b");
    EXPECT_EQ(request->getPath(), "/a b");
    EXPECT_EQ(request->getVersion(), "HTTP/1.1");
    EXPECT_EQ(request->getParameter("x"), "1");
    // A name without "=" counts as a parameter with an empty value. The map is asked because an
    // empty value alone would not show that the name is present.
    EXPECT_TRUE(request->getParameterMap().contains("y"));
    EXPECT_EQ(request->getParameter("y"), "");
    EXPECT_EQ(request->getPeerAddress(), QHostAddress(QHostAddress::LocalHost));
}

TEST(HttpParser, OutcomeOfRequests)
{
    struct Case {
        const char *name;
        QByteArray raw;
        HttpRequest::RequestStatus status;
        const char *warning;
    };
    // One padding stays within the header limit, as that case is refused for its body: 15,000
    // bytes of header and 1,000 declared are too much together. Two paddings, 30,000 bytes, exceed
    // the limit by headers alone.
    const QByteArray padding(15000, 'p');
    const Case cases[] = {
        {"two spaces after the method", "GET  /x HTTP/1.1\r\n\r\n", HttpRequest::ABORT, "invalid first line"},
        {"two parts", "GET /x\r\n\r\n", HttpRequest::ABORT, "invalid first line"},
        {"third part without HTTP", "GET /x FTP/1.0\r\n\r\n", HttpRequest::ABORT, "invalid first line"},
        {"empty lines before the request line", "\r\n\r\nGET /x HTTP/1.1\r\n\r\n", HttpRequest::COMPLETE, nullptr},
        {"declared body beyond the limit", "POST / HTTP/1.1\r\nX-Pad: " + padding + "\r\nContent-Length: 1000\r\n\r\n",
         HttpRequest::ABORT, "expected body is too large"},
        {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", HttpRequest::ABORT,
         "expected body is too large"},
        {"headers beyond the limit", "GET / HTTP/1.1\r\nX-Pad: " + padding + padding + "\r\n\r\n", HttpRequest::ABORT,
         "received too many bytes"},
        {"Content-Length that is not a number", "POST / HTTP/1.1\r\nContent-Length: many\r\n\r\n",
         HttpRequest::COMPLETE, nullptr},
        {"multipart declared beyond its limit",
         "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 2000000\r\n\r\n",
         HttpRequest::ABORT, "expected multipart body is too large"},
    };
    // The refused cases send no body at all, so a declared size is judged from the headers. A
    // Content-Length of "many" does not refuse the request: it completes without waiting for a
    // body.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qtMessages().clear();
        // A new connection for each case, since a refused request may leave unread bytes that the
        // next case would take for its own.
        Parser parser;
        auto request = parser.parse(c.raw);
        EXPECT_EQ(request->getStatus(), c.status);
        if (c.warning) {
            // Exactly one message: a refusal must be reported, but not repeated for the reads that
            // follow. Cases with a null warning leave the messages unchecked.
            EXPECT_EQ(qtMessages().containing(c.warning).size(), 1) << qtMessages().dump().toStdString();
        }
    }
}

TEST(HttpParser, HeadersLowerCasedWithContinuationLines)
{
    Parser parser;
    auto request = parser.parse("GET / HTTP/1.1\r\n orphan\r\nX-Multi: one\r\n two\r\nContent-TYPE: text/x\r\n"
                                "X-Multi: three\r\n\r\n");
    ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
    EXPECT_EQ(request->getHeader("CONTENT-type"), "text/x");
    // Values come latest first. The continuation " two" does not replace "one" but adds the joined
    // "one two" beside it, so the two X-Multi headers give three values.
    EXPECT_EQ(request->getHeaders("x-multi"), (QList<QByteArray>{"three", "one two", "one"}));
    // Three x-multi values and one content-type. The indented line before the first header has
    // nothing to continue and is dropped.
    EXPECT_EQ(request->getHeaderMap().size(), 4);
    EXPECT_FALSE(request->getHeaderMap().values().contains("orphan"));
}

TEST(HttpParser, ParameterSourcesAndPrecedence)
{
    struct Case {
        const char *name;
        QByteArray raw;
        // The expected values in the order getParameters() gives them, the last one added first.
        // Body pairs are added after those of the query, so for a query of q and a body of b the
        // list is b, q.
        QList<QByteArray> callbacks;
    };
    // A body is decoded as a form when no content type is found, which is why "Content-Type :"
    // with its space still yields b although it says JSON. In the last case %63 makes the name
    // "callback", and the %3B in the value becomes a semicolon after the pairs were split.
    const Case cases[] = {
        {"form body over query",
         "POST /?callback=q HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\n"
         "callback=b",
         {"b", "q"}},
        {"later pair over earlier", "GET /?callback=1&callback=2 HTTP/1.1\r\n\r\n", {"2", "1"}},
        {"body without content type", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\ncallback=b", {"b"}},
        {"JSON body is not decoded", "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n"
                                     "callback=b",
         {}},
        {"a space before the colon hides the content type",
         "POST / HTTP/1.1\r\nContent-Type : application/json\r\nContent-Length: 10\r\n\r\ncallback=b",
         {"b"}},
        {"names and values decoded", "GET /?%63allback=%3Cx%3E%3B HTTP/1.1\r\n\r\n", {"<x>;"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parser parser;
        auto request = parser.parse(c.raw);
        ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
        EXPECT_EQ(request->getParameters("callback"), c.callbacks);
        // value(0) gives an empty array for an empty list, so the JSON case expects an empty
        // parameter here.
        EXPECT_EQ(request->getParameter("callback"), c.callbacks.value(0));
    }
}

TEST(HttpParser, BytesAfterTheBodyStartTheNextRequest)
{
    Parser parser;
    const QByteArray second = "GET /next HTTP/1.1\r\n\r\n";
    auto first = parser.parse("POST /first HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + second);
    ASSERT_EQ(first->getStatus(), HttpRequest::COMPLETE);
    EXPECT_EQ(first->getBody(), "abc");
    // The first request takes its three body bytes and no more; the 22 bytes of the second must
    // still be on the socket, or a client that sends requests back to back would lose one.
    EXPECT_EQ(parser.leftOnSocket(), second.size());
    auto next = parser.next();
    ASSERT_EQ(next->getStatus(), HttpRequest::COMPLETE);
    EXPECT_EQ(next->getPath(), "/next");
}

TEST(HttpParser, RequestArrivingInPieces)
{
    Parser parser;
    // The first piece ends inside a header name, the second inside the body (two of four bytes),
    // so the unfinished line and the partial body both have to be kept between reads.
    auto request = parser.parse("POST /x HTTP/1.1\r\nContent-Le");
    EXPECT_EQ(request->getStatus(), HttpRequest::WAIT_FOR_HEADER);
    parser.feed(*request, "ngth: 4\r\n\r\nab");
    EXPECT_EQ(request->getStatus(), HttpRequest::WAIT_FOR_BODY);
    parser.feed(*request, "cd");
    ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
    EXPECT_EQ(request->getHeader("content-length"), "4");
    EXPECT_EQ(request->getBody(), "abcd");
}

TEST(HttpParser, LineBreaksSplitBetweenTheirTwoBytes)
{
    Parser parser;
    // A CR without its LF does not end the request line, so the request still waits for it.
    auto request = parser.parse("GET /split HTTP/1.1\r");
    EXPECT_EQ(request->getStatus(), HttpRequest::WAIT_FOR_REQUEST);
    // Each piece starts with the LF that ends the line before it and stops at the next CR. The
    // last, LF CR, ends X-B and begins the empty line, so the headers are not over until the final
    // LF arrives.
    for (const QByteArray &piece : {QByteArray("\nX-A: 1\r"), QByteArray("\nX-B: 2\r"), QByteArray("\n\r")}) {
        parser.feed(*request, piece);
        EXPECT_EQ(request->getStatus(), HttpRequest::WAIT_FOR_HEADER);
    }
    parser.feed(*request, "\n");
    ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
    EXPECT_EQ(request->getPath(), "/split");
    EXPECT_EQ(request->getHeader("x-a"), "1");
    EXPECT_EQ(request->getHeader("x-b"), "2");
}

TEST(HttpParser, UrlDecode)
{
    // Decoding is done once: %2541 gives %41 and not A. An escape with a wrong digit stays as it
    // is (%zz, %4g), as does a lone %, while a single digit at the very end counts as the whole
    // number, so ab%4 ends in the byte 0x04.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"a+b", "a b"},   {"%41", "A"},       {"%zz", "%zz"},     {"%2541", "%41"},
        {"ab%4", "ab\x04"}, {"%", "%"},       {"%4g", "%4g"},   {"%c3%bc", "\xc3\xbc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HttpRequest::urlDecode(c.first), c.second) << c.first.constData();
}

TEST(HttpParser, Cookies)
{
    Parser parser;
    auto request = parser.parse("GET / HTTP/1.1\r\nCookie: a=1; b=\"x;y\"; c; a=2\r\n\r\n");
    ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
    // A later cookie of the same name replaces the earlier one, so four entries give three
    // cookies. The quotes around b are removed, and the semicolon within them does not split it.
    EXPECT_EQ(request->getCookie("a"), "2");
    EXPECT_EQ(request->getCookie("b"), "x;y");
    EXPECT_TRUE(request->getCookieMap().contains("c"));
    EXPECT_EQ(request->getCookieMap().size(), 3);
    // Cookies are kept apart from the headers, so a lookup of the header itself finds nothing.
    EXPECT_TRUE(request->getHeader("cookie").isEmpty());
}

// The boundary parameter goes into the header as given, so a caller can pass it with quotes. The
// length is taken from the body, which must therefore be final when it is passed in.
QByteArray multipartRequest(const QByteArray &query, const QByteArray &boundaryParameter, const QByteArray &body)
{
    return "POST /" + query + " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundaryParameter +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// One part with its opening boundary line. The closing "--XyZ--" line is left to the caller, who
// can join several parts first.
QByteArray part(const QByteArray &disposition, const QByteArray &content)
{
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\nContent-Type: text/plain\r\n\r\n" +
           content + "\r\n";
}

// The head of a multipart request declaring a body of that size.
QByteArray multipartHead(qint64 bodySize)
{
    return "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
           QByteArray::number(bodySize) + "\r\n\r\n";
}

// Where a multipart body goes: into memory, or to the spool file when the memory that bodies
// may take is held by others. Every multipart case runs in both places.
enum class BodyPlace { Memory, SpoolFile };

// Runs a multipart case once with the memory for bodies free and once with all of it taken, which
// sends the body to the spool file. The parsed result has to be the same; what differs is the
// number of files in use, which spoolFiles() gives for the current run.
class HttpMultipart : public ::testing::TestWithParam<BodyPlace> {
protected:
    void SetUp() override
    {
        // The memory is claimed before the test makes its request, since the place of a body
        // depends on what is held when that request comes.
        if (GetParam() == BodyPlace::SpoolFile)
            holders_ = std::make_unique<DeclaredBodies>(DeclaredBodies::allMemory());
    }

    // The spool files a request holds whose body is in: `spooled` on file, none in memory.
    int spoolFiles(int spooled) const { return GetParam() == BodyPlace::SpoolFile ? spooled : 0; }

private:
    // Null in the memory runs. Otherwise it keeps the memory taken until the fixture is destroyed,
    // after the test body, and then gives it back for the tests that follow.
    std::unique_ptr<DeclaredBodies> holders_;
};

INSTANTIATE_TEST_SUITE_P(BothPlaces, HttpMultipart, ::testing::Values(BodyPlace::Memory, BodyPlace::SpoolFile),
                         [](const ::testing::TestParamInfo<BodyPlace> &place) {
                             return place.param == BodyPlace::Memory ? "Memory" : "SpoolFile";
                         });

TEST_P(HttpMultipart, MultipartFieldsAndFiles)
{
    TemporaryFolder folder;
    {
        // This scope destroys the request and its parser before the last check, which expects the
        // spool file to be gone with them.
        Parser parser;
        const QByteArray body = part("name=\"callback\"", "fromPart") + part("name=\"parameters\"", "cGFy\r\nbGluZQ==") +
                                part("name=\"up\"; filename=\"first.txt\"", "one") +
                                part("name=\"up\"; filename=\"second.txt\"", "two\r\nlines") + "--XyZ--\r\n";
        auto request = parser.parse(multipartRequest("?callback=fromQuery", "\"XyZ\"", body));
        ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
        // Among multipart requests the query wins over a part of the same name, the reverse of a
        // urlencoded body, whose value comes before that of the query.
        EXPECT_EQ(request->getParameter("callback"), "fromQuery");
        EXPECT_EQ(request->getParameters("callback"), (QList<QByteArray>{"fromQuery", "fromPart"}));
        EXPECT_EQ(request->getParameter("parameters"), "cGFy\r\nbGluZQ==");
        // For an upload the parameter holds the file name. Of two uploads under one name the later
        // one counts, for the name and for the content.
        EXPECT_EQ(request->getParameter("up"), "second.txt");
        EXPECT_TRUE(request->getBody().isEmpty());
        EXPECT_EQ(request->getUploadedFile("up"), "two\r\nlines");
        EXPECT_EQ(request->getUploadedFile("up"), "two\r\nlines"); // read again from the start
        // Null, not just empty: a plain field is no upload, and neither is an unknown name.
        EXPECT_TRUE(request->getUploadedFile("callback").isNull());
        EXPECT_TRUE(request->getUploadedFile("missing").isNull());
        // Both uploads live in the body: in memory, or in the spool file, which holds one
        // descriptor (and no name).
        EXPECT_EQ(folder.filesInUse(), spoolFiles(1));
    }
    EXPECT_EQ(folder.filesInUse(), 0);
}

// A form of fields alone: each keeps its value, and the values under one name their order (the
// last sent first), wherever the largest of them lies (in memory it takes over the body's buffer).
TEST_P(HttpMultipart, FieldValuesWhereverTheLargestLies)
{
    // 70,003 bytes, more than one read of a line gives, so the value has to be put together from
    // two reads. The different ending would show a value that was cut short.
    const QByteArray large = QByteArray(70000, 'L') + "end";
    struct Case {
        const char *name;
        QByteArray body;
        QList<QByteArray> a, b;
    };
    // The largest value is placed first, last and in the middle because it is handled apart from
    // the others in memory, and its place in the order must survive that. Two values of one size
    // and two empty ones cover the cases where no single value is the largest.
    const Case cases[] = {
        {"largest first", part("name=\"a\"", large) + part("name=\"a\"", "x") + part("name=\"b\"", "yy"),
         {"x", large}, {"yy"}},
        {"largest last", part("name=\"a\"", "x") + part("name=\"a\"", "yz") + part("name=\"b\"", large),
         {"yz", "x"}, {large}},
        {"largest between two of its name",
         part("name=\"a\"", "first") + part("name=\"a\"", large) + part("name=\"a\"", "last") +
             part("name=\"b\"", "q"),
         {"last", large, "first"}, {"q"}},
        {"two of one size", part("name=\"a\"", "abc") + part("name=\"b\"", "def"), {"abc"}, {"def"}},
        {"empty values", part("name=\"a\"", "") + part("name=\"b\"", ""), {""}, {""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parser parser;
        auto request = parser.parse(multipartRequest("", "XyZ", c.body + "--XyZ--\r\n"));
        ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
        EXPECT_EQ(request->getParameters("a"), c.a);
        EXPECT_EQ(request->getParameters("b"), c.b);
        // A field sent empty is present, so its value must be empty without being null, also when
        // it is taken out of the request.
        EXPECT_FALSE(request->getParameter("a").isNull());
        EXPECT_FALSE(request->takeParameter("b").isNull());
    }
}

// Each part ends with the line end it was sent with, CR LF or a bare LF; only that is cut, also
// where a long line comes in two reads. A line longer than one read, a boundary's too, is one line.
TEST_P(HttpMultipart, MultipartPartsEndWithTheirOwnLineEnd)
{
    struct Case {
        const char *name;
        QByteArray body;
        QByteArray field;
        QByteArray file;
    };
    // A field and a file part of that content, all lines ending with that line end.
    const auto parts = [](const QByteArray &content, const QByteArray &end) {
        return "--XyZ" + end + "Content-Disposition: form-data; name=\"c\"" + end + end + content + end + "--XyZ" + end +
               "Content-Disposition: form-data; name=\"f\"; filename=\"f\"" + end + end + content + end + "--XyZ--" +
               end;
    };
    // A read of a line gives at most 65,535 bytes: the line's byte 65,535 is the last of one read.
    const QByteArray beforeTheReadsEnd(65534, 'a');
    // With 65,534 bytes of content the CR is byte 65,535 and ends the first read, leaving the LF
    // for the second. With 65,535 bytes the content fills the read, and the whole line end comes
    // in the next one.
    const QByteArray toTheReadsEnd(65535, 'a');
    // The long header lines use the same sum: "X-Long: " has 8 bytes, so 65,534 - 8 letters put
    // the CR at byte 65,535. In the last case "--XyZ" and 65,530 spaces make exactly 65,535 bytes,
    // so the header text starts the second read, where a parser that forgot it was inside a
    // boundary line would take it for a header.
    const Case cases[] = {
        {"CR LF", "--XyZ\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\ncb\r\n"
                  "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\nab\r\n--XyZ--\r\n",
         "cb", "ab"},
        {"bare LF", "--XyZ\nContent-Disposition: form-data; name=\"c\"\n\ncb\n"
                    "--XyZ\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\n\nab\n--XyZ--\n",
         "cb", "ab"},
        {"one byte, bare LF", "--XyZ\nContent-Disposition: form-data; name=\"c\"\n\nc\n"
                              "--XyZ\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\n\nb\n--XyZ--\n",
         "c", "b"},
        {"inner LF, closing CR LF", "--XyZ\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\na\nb\r\n"
                                    "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n"
                                    "x\ny\r\n--XyZ--\r\n",
         "a\nb", "x\ny"},
        {"inner CR LF, closing bare LF", "--XyZ\nContent-Disposition: form-data; name=\"c\"\n\na\r\nb\n"
                                         "--XyZ\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\n\n"
                                         "x\r\ny\n--XyZ--\n",
         "a\r\nb", "x\r\ny"},
        {"empty", "--XyZ\nContent-Disposition: form-data; name=\"c\"\n\n\n"
                  "--XyZ\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\n\n\n--XyZ--\n",
         "", ""},
        {"CR LF split between two reads", parts(beforeTheReadsEnd, "\r\n"), beforeTheReadsEnd, beforeTheReadsEnd},
        {"bare LF alone in the next read", parts(toTheReadsEnd, "\n"), toTheReadsEnd, toTheReadsEnd},
        {"CR ending a read inside the line", parts(beforeTheReadsEnd + "\rz", "\r\n"), beforeTheReadsEnd + "\rz",
         beforeTheReadsEnd + "\rz"},
        {"boundary text starting a read inside the line", parts(toTheReadsEnd + "--XyZ--", "\r\n"),
         toTheReadsEnd + "--XyZ--", toTheReadsEnd + "--XyZ--"},
        {"header line whose CR LF is split between two reads",
         "--XyZ\r\nX-Long: " + QByteArray(65534 - 8, 'h') + "\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n"
         "cb\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\nX-Long: " +
             QByteArray(65534 - 8, 'h') + "\r\n\r\nab\r\n--XyZ--\r\n",
         "cb", "ab"},
        // Transport padding may follow a boundary: the rest of its line, however long, is no header
        // and no empty line.
        {"boundary line padded past one read before a part",
         "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nfirst\r\n--XyZ" + QByteArray(70000, ' ') +
             "\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\ncb\r\n"
             "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\nab\r\n--XyZ--\r\n",
         "cb", "ab"},
        {"header text in the middle of a padded boundary line",
         "--XyZ\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\ncb\r\n--XyZ" + QByteArray(65530, ' ') +
             "Content-Disposition: form-data; name=\"c\"\r\n\r\ninjected\r\n"
             "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\nab\r\n--XyZ--\r\n",
         "cb", "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parser parser;
        auto request = parser.parse(multipartRequest("", "XyZ", c.body));
        ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
        // The last value sent wins, so text wrongly taken for a second part named c would show up
        // here in place of "cb".
        EXPECT_EQ(request->getParameter("c"), c.field);
        EXPECT_EQ(request->getParameter("f"), "f");
        EXPECT_EQ(request->getUploadedFile("f"), c.file);
    }
}

// However many file parts a body brings, the request holds its one spool file (or none, its body
// in memory); past 1,000 parts it is refused.
TEST_P(HttpMultipart, ManyPartsShareOneFileAndMoreThanAThousandAreRefused)
{
    TemporaryFolder folder;
    for (const int parts : {1000, 1001}) {
        SCOPED_TRACE(parts);
        QByteArray body;
        for (int i = 0; i < parts; ++i)
            body += "--B\r\nContent-Disposition: form-data; name=\"f" + QByteArray::number(i) +
                    "\"; filename=\"x\"\r\n\r\na\r\n";
        body += "--B--\r\n";
        // A part takes about 70 bytes, so the body is near 70,000 bytes. The raised size limit
        // makes sure that the number of parts alone decides.
        Parser parser({{"maxMultiPartSize", 1000000}});
        qtMessages().clear();
        auto request = parser.parse(multipartRequest("", "B", body));
        if (parts == 1000) {
            ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
            EXPECT_EQ(request->getUploadedFile("f0"), "a");
            EXPECT_EQ(request->getUploadedFile("f999"), "a");
            EXPECT_EQ(folder.filesInUse(), spoolFiles(1));
        } else {
            EXPECT_EQ(request->getStatus(), HttpRequest::ABORT);
            EXPECT_EQ(qtMessages().containing("too many multipart parts").size(), 1) << qtMessages().dump().toStdString();
            // Up to one file is accepted here, since the refused request still exists and may hold
            // its spool file until the reset below.
            EXPECT_LE(folder.filesInUse(), 1);
        }
        request.reset();
        EXPECT_EQ(folder.filesInUse(), 0);
    }
}

// Parts that are not form-data are passed over and told of in one message: their count and the
// first one's header, escaped.
TEST_P(HttpMultipart, PartsThatAreNotFormDataAreToldOfOnce)
{
    QByteArray body;
    for (int i = 0; i < 999; ++i)
        body += "--B\r\nContent-Disposition: attachment; filename=\"\x1b]0;" + QByteArray::number(i) +
                "\x07\r\\\"\r\n\r\n\x1b[2J\r\n";
    // The one form-data part is the thousandth, so the body stays at the permitted number of
    // parts, and its field must be found after 999 ignored ones.
    body += "--B\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\ncb\r\n--B--\r\n";
    Parser parser({{"maxMultiPartSize", 1000000}});
    qtMessages().clear();
    auto request = parser.parse(multipartRequest("", "B", body));
    ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
    EXPECT_EQ(request->getParameter("c"), "cb");
    // The comparison takes in the whole list of debug messages, so a message for each ignored part
    // would fail it. The CR within the file name is not followed by LF and so does not end the
    // header; it appears as \x0D, and the backslash after it as \x5C.
    EXPECT_EQ(qtMessages().texts(QtDebugMsg),
              QStringList{QStringLiteral("HttpRequest: ignored 999 content parts that are not form-data, the first: "
                                         "Content-Disposition: attachment; filename=\"\\x1B]0;0\\x07\\x0D\\x5C\"")})
        << qtMessages().dump().toStdString();
}

// A spool file that cannot be made: the body is still taken from the socket, a critical message
// says so, and the request completes with what was parsed, so that it is answered at once and
// the connection goes on with the next request.
TEST(HttpParser, MultipartWithoutASpoolFileCompletesWithWhatWasParsed)
{
    // The memory for bodies is held by others, so that this body goes to a file.
    const DeclaredBodies holders(DeclaredBodies::allMemory());
    // The temporary folder is a plain file: nothing can be made in it, not even by root.
    TemporaryFolder folder;
    // Made while TMPDIR still names a usable folder; only what the request creates later meets the
    // plain file.
    Parser parser;
    const QByteArray notAFolder = qgetenv("TMPDIR") + "/not-a-folder";
    writeFile(notAFolder.toStdString(), "x");
    qputenv("TMPDIR", notAFolder); // restored by the folder
    qtMessages().clear();
    const QByteArray body = part("name=\"parameters\"", "cGFy") + "--XyZ--\r\n";
    auto request = parser.parse(multipartRequest("?callback=fromQuery", "XyZ", body) +
                                "GET /next HTTP/1.1\r\n\r\n");
    ASSERT_EQ(request->getStatus(), HttpRequest::COMPLETE);
    EXPECT_EQ(request->getParameter("callback"), "fromQuery");
    // The part is lost with the spool file, but the query was parsed before the body and keeps its
    // value.
    EXPECT_FALSE(request->getParameterMap().contains("parameters"));
    EXPECT_EQ(qtMessages().texts(QtCriticalMsg),
              QStringList{QStringLiteral("HttpRequest: Error writing temp file for multipart body")})
        << qtMessages().dump().toStdString();
    request.reset();
    // Finding the next request shows that the whole body was read off the connection; any rest of
    // it would have been taken for a request line.
    const auto next = parser.next();
    ASSERT_EQ(next->getStatus(), HttpRequest::COMPLETE);
    EXPECT_EQ(next->getRawPath(), "/next");
}

TEST_P(HttpMultipart, MultipartSizeLimitAndItsTemporaryFiles)
{
    TemporaryFolder folder;
    const int limit = 4000;
    const QByteArray filler(limit, 'f');
    // The body has to stay below the limit: 4,000 bytes are refused and 3,999 complete.
    for (const int size : {limit, limit - 1}) {
        SCOPED_TRACE(size);
        Parser parser({{"maxMultiPartSize", limit}});
        QByteArray body = part("name=\"f\"; filename=\"f.bin\"", "x") + "--XyZ--\r\n";
        // Filler brings the body to the exact size under test. Here just the status and the files
        // count, not the parsed part.
        body.prepend(filler.left(size - body.size()));
        ASSERT_EQ(body.size(), size);
        auto request = parser.parse(multipartRequest("", "XyZ", body));
        EXPECT_EQ(request->getStatus(), size == limit ? HttpRequest::ABORT : HttpRequest::COMPLETE);
        request.reset();
        EXPECT_EQ(folder.filesInUse(), 0);
    }
}

// A body goes into memory when the size it declares is at most MEMORY_BODY_MAX and fits beside
// the bodies other requests hold there within MEMORY_BODIES_MAX; a request that ends gives its
// share back. Anything else goes to the spool file.
TEST(HttpMultipartMemory, BodiesWithinBothBoundsAreHeldInMemory)
{
    const qint64 one = HttpRequest::MEMORY_BODY_MAX;
    const qint64 all = HttpRequest::MEMORY_BODIES_MAX;
    struct Case {
        const char *name;
        std::vector<qint64> heldByOthers;
        qint64 declared;
        bool inMemory;
    };
    // In the third and fourth case the others leave 100 bytes, so 100 fit and 101 do not. The last
    // case relies on its place in the table: it can have the full amount only if the holders of
    // the cases before it gave their shares back.
    const Case cases[] = {
        {"the most one body may hold", {}, one, true},
        {"one byte more", {}, one + 1, false},
        {"what the others leave", {one, all - one - 100}, 100, true},
        {"a byte more than the others leave", {one, all - one - 100}, 101, false},
        {"others held the rest and ended", {}, one, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const DeclaredBodies others(c.heldByOthers);
        // The limit equals the declared size, which the check of the headers lets pass; the limit
        // would refuse the request only as the body came in, and just five bytes of it are sent.
        Parser parser({{"maxMultiPartSize", c.declared}});
        auto request = parser.parse(multipartHead(c.declared));
        ASSERT_EQ(request->getStatus(), HttpRequest::WAIT_FOR_BODY);
        parser.feed(*request, "--B\r\n");
        // The request must still be waiting when the files are counted, as a finished or refused
        // one might already have let go of its file. The smallest size declared is 100 bytes, so
        // five cannot complete it.
        ASSERT_EQ(request->getStatus(), HttpRequest::WAIT_FOR_BODY);
        EXPECT_EQ(folder.filesInUse(), c.inMemory ? 0 : 1);
    }
}

} // namespace
