// The service's web interface over HTTPS, asked with curl and a raw Python client: JSONP framing
// on keep-alive (chunked) and HTTP/1.0 connections, the short replies for unusable requests, the
// status page for GET and OPTIONS with its headers, form bodies, and what reaches the log.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "raw-client.h"
#include "service-process.h"

using namespace tolvane::test;

namespace {

const std::string SHORT_12 = "[{\"responseCode\":\"12\"}]";

class ServiceJsonp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput(); }

    std::string get(const std::string &url, std::string *headers = nullptr)
    {
        std::string body;
        EXPECT_EQ(curlService(service, shellQuote(url), &body, headers), 0);
        return body;
    }

    // Raw bytes to the port through the Python client; what came back.
    QByteArray raw(const QByteArray &request)
    {
        ClientOptions options;
        options.port = SERVICE_PORT;
        options.caFile = serviceRootCertificate(service);
        options.data = request;
        options.wait = 20;
        const ClientResult result = runClient(options);
        EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
        EXPECT_TRUE(result.closed) << result.received.constData();
        return result.received;
    }

    ServiceProcess service;
};

std::string headerValue(const std::string &headers, const std::string &name)
{
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = headers.find(key);
    if (at == std::string::npos)
        return "<absent>";
    const std::size_t from = at + key.size();
    return headers.substr(from, headers.find("\r\n", from) - from);
}

std::string base64Of(const std::string &text)
{
    return QUrl::toPercentEncoding(QString::fromLatin1(QByteArray::fromStdString(text).toBase64())).toStdString();
}

} // namespace

TEST_F(ServiceJsonp, InitializeIsFramedChunkedOnKeepAliveAndWholeOnHttp10)
{
    const QJsonObject initialize{{"action", "initialize"}, {"transactionUUID", "tx-frame"}, {"jobUUID", "job-1"}};
    std::string headers;
    const std::string body = get(jsonpUrl("cb", initialize), &headers);
    EXPECT_EQ(headerValue(headers, "Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(headerValue(headers, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(headerValue(headers, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(headerValue(headers, "X-Content-Type-Options"), "nosniff");
    ASSERT_GT(body.size(), 4u);
    ASSERT_EQ(body.substr(0, 3), "cb(");
    ASSERT_EQ(body.back(), ')');
    const QJsonArray reply = QJsonDocument::fromJson(QByteArray::fromStdString(body.substr(3, body.size() - 4))).array();
    ASSERT_EQ(reply.size(), 1) << body;
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), "0");
    EXPECT_EQ(reply[0].toObject().value("transactionUUID").toString(), "tx-frame");
    EXPECT_EQ(reply[0].toObject().value("jobUUID").toString(), "job-1");
    EXPECT_FALSE(reply[0].toObject().value("nonce").toString().isEmpty());

    // The three writes as three chunks and the terminator, seen raw on a keep-alive request.
    const std::string target = "/?callback=cb&parameters=" + parametersOf(initialize);
    const QByteArray keptAlive = raw(QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                               "Connection: close\r\n\r\n"));
    const QByteArray chunked = raw(QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                                             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(chunked.contains("\r\n\r\n3\r\ncb(\r\n")) << chunked.left(600).toStdString();
    EXPECT_TRUE(chunked.contains(")\r\n0\r\n\r\nHTTP/1.1 200")) << chunked.toStdString().substr(0, 2000);
    EXPECT_TRUE(keptAlive.startsWith("HTTP/1.1 200")) << keptAlive.left(300).toStdString();

    // HTTP/1.0: no chunks, the body runs to the close.
    const QByteArray whole = raw(QByteArray::fromStdString("GET " + target + " HTTP/1.0\r\n\r\n"));
    const int split = whole.indexOf("\r\n\r\n");
    ASSERT_GT(split, 0) << whole.toStdString();
    EXPECT_FALSE(whole.left(split).toLower().contains("transfer-encoding")) << whole.left(split).toStdString();
    const QByteArray wholeBody = whole.mid(split + 4);
    EXPECT_TRUE(wholeBody.startsWith("cb([{\"responseCode\": \"0\"")) << wholeBody.toStdString();
    EXPECT_TRUE(wholeBody.endsWith("}])"));
}

TEST_F(ServiceJsonp, UnusableRequestsGetTheShortReply12)
{
    const struct {
        const char *what;
        std::string query;
    } cases[] = {
        {"callback without parameters", "callback=cb"},
        {"empty parameters", "callback=cb&parameters="},
        {"not Base64", "callback=cb&parameters=%25%25%25"},
        {"Base64 of text that is not JSON", "callback=cb&parameters=" + base64Of("initialize please")},
        {"a JSON array", "callback=cb&parameters=" + base64Of("[{\"action\":\"initialize\"}]")},
        {"capital I", "callback=cb&parameters=" + base64Of("{\"action\":\"Initialize\",\"transactionUUID\":\"t\"}")},
        {"no action", "callback=cb&parameters=" + base64Of("{\"transactionUUID\":\"t\"}")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(get("https://127.0.0.1:16357/sign?" + c.query), "cb(" + SHORT_12 + ")");
    }
    // Base64 followed by a character outside the alphabet is read up to it.
    EXPECT_EQ(get("https://127.0.0.1:16357/?callback=cb&parameters=" +
                  base64Of("{\"action\":\"Initialize\"}") + "%25"),
              "cb(" + SHORT_12 + ")");
    const std::string log = service.log();
    EXPECT_NE(log.find("ERROR [default] KX Service: Undefined action: Initialize\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR [default] KX Service: Undefined action: \n"), std::string::npos);
}

TEST_F(ServiceJsonp, AnUnreadableRequestIsLoggedByItsSizeOnly)
{
    const std::string broken = "{\"action\":\"signCAdES_BES\",\"pincode\":\"918273\",";
    EXPECT_EQ(get("https://127.0.0.1:16357/?callback=cb&parameters=" + base64Of(broken)), "cb(" + SHORT_12 + ")");
    const std::string log = service.log();
    EXPECT_NE(log.find("INFO [default] KX Service: The incoming message: unreadable, " +
                       std::to_string(broken.size()) + " bytes\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("918273"), std::string::npos);
}

TEST_F(ServiceJsonp, CallbackAndFieldsAsGivenInQueryOrForm)
{
    const QJsonObject initialize{{"action", "initialize"}, {"transactionUUID", "tx-form"}};
    // Without a callback the body is the bare reply in parentheses.
    const std::string bare = get("https://127.0.0.1:16357/?parameters=" + parametersOf(initialize));
    EXPECT_EQ(bare.substr(0, 3), "([{");
    EXPECT_EQ(bare.substr(bare.size() - 3), "}])");

    // A callback that is no name path is refused: none of its bytes comes back.
    EXPECT_EQ(get("https://127.0.0.1:16357/?callback=" + QUrl::toPercentEncoding("a<b>;x=1//").toStdString() +
                  "&parameters=" + parametersOf(initialize)),
              "(" + SHORT_12 + ")");

    // The same fields in a form body, and a body field over a query field of the same name.
    std::string body;
    ASSERT_EQ(curlService(service,
                          "--data " + shellQuote("callback=formcb&parameters=" + parametersOf(initialize)) +
                              " 'https://127.0.0.1:16357/?callback=querycb'",
                          &body),
              0);
    EXPECT_EQ(body.substr(0, 32), "formcb([{\"responseCode\": \"0\",\"tr");
    EXPECT_NE(body.find("\"transactionUUID\": \"tx-form\""), std::string::npos) << body;
}

// How a callback reaches the service: the query of a GET, a form-encoded POST body, a multipart
// field (CR LF or bare LF line ends), or the file name of a multipart file part of that name.
enum class Carrier { Query, Form, Multipart, MultipartLf, FileName };

// A raw HTTP/1.0 POST (so the body runs to the close) carrying callback and parameters.
QByteArray postCarrying(Carrier carrier, const std::string &callback, const QJsonObject &request)
{
    const QByteArray value = QByteArray::fromStdString(callback);
    const QByteArray parameters = QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64();
    QByteArray type = "multipart/form-data; boundary=B";
    QByteArray body;
    const QByteArray end = carrier == Carrier::MultipartLf ? "\n" : "\r\n";
    const QByteArray parametersPart = "--B" + end + "Content-Disposition: form-data; name=\"parameters\"" + end + end +
                                      parameters + end + "--B--" + end;
    switch (carrier) {
    case Carrier::Form:
        type = "application/x-www-form-urlencoded";
        body = "callback=" + value.toPercentEncoding() + "&parameters=" + parameters.toPercentEncoding();
        break;
    case Carrier::Multipart:
    case Carrier::MultipartLf:
        body = "--B" + end + "Content-Disposition: form-data; name=\"callback\"" + end + end + value + end +
               parametersPart;
        break;
    case Carrier::FileName:
        body = "--B\r\nContent-Disposition: form-data; name=\"callback\"; filename=\"" + value +
               "\"\r\nContent-Type: text/plain\r\n\r\nthe file's own bytes\r\n" + parametersPart;
        break;
    case Carrier::Query:
        break;
    }
    return "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Only a name path of at most 128 bytes is written back; any other callback runs no command and
// gets the short reply 12 without a callback, as JavaScript, however it came.
TEST_F(ServiceJsonp, CallbacksOtherThanNamePathsAreRefusedWithoutRunningACommand)
{
    const std::string longest = "a" + std::string(127, 'b');
    const struct {
        std::string callback;
        bool accepted;
        Carrier carrier = Carrier::Query;
    } cases[] = {
        {"cb", true},
        {"jQuery36001_1700000000", true},
        {"__jp0", true},
        {"$", true},
        {"angular.callbacks._0", true},
        {"Ext.data.JsonP.callback1", true},
        {"cbs[3]", true},
        {"a.b[12].$c[0]", true},
        {longest, true},
        {longest + "c", false},
        {std::string(15000, 'c'), false},
        {"alert(1);cb", false},
        {"</script><script>alert(1)</script>", false},
        {"cb\r\nX-Injected: 1", false},
        {"cb\n", false},
        {std::string("cb\0x", 4), false},
        {"1cb", false},
        {"cb'", false},
        {"cb\"", false},
        {"cb ", false},
        {"a..b", false},
        {"a.", false},
        {".a", false},
        {"a[x]", false},
        {"a[]", false},
        {"a[1", false},
        {"a.1b", false},
        {"\xc3\xa7" "b", false},
        {"a-b", false},
        {"cb", true, Carrier::Form},
        {longest, true, Carrier::Form},
        {longest + "c", false, Carrier::Form},
        {"alert(1);cb", false, Carrier::Form},
        {"cb\r\nX-Injected: 1", false, Carrier::Form},
        {std::string("cb\0x", 4), false, Carrier::Form},
        {"cb", true, Carrier::Multipart},
        {"alert(1);cb", false, Carrier::Multipart},
        {"</script><script>alert(1)</script>", false, Carrier::Multipart},
        {"a..b", false, Carrier::Multipart},
        {"cb", true, Carrier::MultipartLf},
        {"alert(1);cb", false, Carrier::MultipartLf},
        {"cb", true, Carrier::FileName},
        {"alert(1);cb", false, Carrier::FileName},
        {"</script><script>alert(1)</script>", false, Carrier::FileName},
    };
    const QJsonObject initialize{{"action", "initialize"}, {"transactionUUID", "tx-callback"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(QByteArray::fromStdString(c.callback).left(60).toPercentEncoding().toStdString() + " carrier " +
                     std::to_string(int(c.carrier)));
        const std::size_t actionsBefore = countOf(service.log(), "KX Service: Action : initialize\n");
        std::string headers;
        std::string body;
        if (c.carrier == Carrier::Query) {
            body = get("https://127.0.0.1:16357/?callback=" +
                           QByteArray::fromStdString(c.callback).toPercentEncoding().toStdString() +
                           "&parameters=" + parametersOf(initialize),
                       &headers);
        } else {
            const QByteArray answer = raw(postCarrying(c.carrier, c.callback, initialize));
            const int split = answer.indexOf("\r\n\r\n");
            ASSERT_GT(split, 0) << answer.toStdString();
            headers = answer.left(split + 2).toStdString();
            body = answer.mid(split + 4).toStdString();
        }
        EXPECT_EQ(headers.substr(0, 15), "HTTP/1.1 200 OK") << headers;
        EXPECT_EQ(headerValue(headers, "Content-Type"), "application/javascript; charset=utf-8");
        const std::size_t actionsAfter = countOf(service.log(), "KX Service: Action : initialize\n");
        if (c.accepted) {
            const std::string start = c.callback + "([{\"responseCode\": \"0\",";
            EXPECT_EQ(body.substr(0, start.size()), start) << body;
            EXPECT_EQ(actionsAfter, actionsBefore + 1);
        } else {
            EXPECT_EQ(body, "(" + SHORT_12 + ")");
            EXPECT_EQ(actionsAfter, actionsBefore) << "a refused callback ran the command";
        }
    }
}

// The callback reaches the log with its control bytes, its invisible characters and its
// ill-formed bytes escaped, so that it cannot forge a record; its letters stay letters.
TEST_F(ServiceJsonp, TheCallbackRecordEscapesControlAndInvisibleCharactersAndKeepsLetters)
{
    const std::string forged =
        "x\r\n2026-01-01 00:00:00,000 INFO [default] KX Service: forged\t\x7f\xc3\xa7\xef\xbb\xbf\xff\\";
    EXPECT_EQ(get("https://127.0.0.1:16357/?callback=" +
                  QByteArray::fromStdString(forged).toPercentEncoding().toStdString()),
              "(" + SHORT_12 + ")");
    const std::string log = service.log();
    EXPECT_NE(log.find("INFO [default] KX Service: Callback: x\\x0D\\x0A2026-01-01 00:00:00,000 INFO [default] "
                       "KX Service: forged\\x09\\x7F\xc3\xa7\\xEF\\xBB\\xBF\\xFF\\x5C\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00,000 INFO"), std::string::npos);
}

// The request is read from its UTF-8 bytes exactly. A request whose text is not UTF-8 (a page
// that sent Latin-1, an ill-formed sequence, a lone surrogate escape) cannot be read as it was
// meant: it runs no command, is answered 12 and is logged by its size only.
TEST_F(ServiceJsonp, RequestTextIsReadExactlyAsUtf8AndAnyOtherTextRunsNoCommand)
{
    for (const RequestValueCase &c : requestValueCases()) {
        SCOPED_TRACE(c.what);
        const QByteArray json = requestTextWithRawValue(
            QJsonObject{{"action", "initialize"}, {"jobUUID", "job-secret-5521"}}, "transactionUUID", c.sent);
        const std::size_t actionsBefore = countOf(service.log(), "KX Service: Action : initialize\n");
        const std::string body = get(jsonpUrl("cb", json));
        const std::size_t actionsAfter = countOf(service.log(), "KX Service: Action : initialize\n");
        if (c.read.isNull()) {
            EXPECT_EQ(body, "cb(" + SHORT_12 + ")");
            EXPECT_EQ(actionsAfter, actionsBefore) << "a request that is not UTF-8 ran the command";
            EXPECT_NE(service.log().find("INFO [default] KX Service: The incoming message: not UTF-8, " +
                                         std::to_string(json.size()) + " bytes\n"),
                      std::string::npos)
                << service.log();
            continue;
        }
        // The reply's own bytes: a reader of the reply could drop a leading U+FEFF of its own.
        EXPECT_EQ(body.substr(0, 25), "cb([{\"responseCode\": \"0\",") << body;
        EXPECT_NE(body.find("\"transactionUUID\": \"" + c.read.toStdString() + "\""), std::string::npos) << body;
        EXPECT_EQ(actionsAfter, actionsBefore + 1);
    }
    // No value of a refused request reaches the log.
    EXPECT_EQ(service.log().find("job-secret-5521"), std::string::npos);
}

// Every key and value is read as sent, and a request gives at most 10,000 keys in all: one with
// more is unusable, answered 12 without a command. Sent as a multipart form, as large requests are.
TEST_F(ServiceJsonp, RequestKeysAreReadExactlyAndFewEnough)
{
    const TempDir dir;
    for (const RequestKeysCase &c : requestKeysCases()) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("parameters"), c.text.toBase64());
        const std::string logBefore = service.log();
        std::string body;
        ASSERT_EQ(curlService(service,
                              "-F callback=cb -F " + shellQuote("parameters=<" + dir.file("parameters")) +
                                  " https://127.0.0.1:16357/",
                              &body),
                  0);
        const std::string log = service.log().substr(logBefore.size());
        EXPECT_EQ(countOf(log, "KX Service: Action : initialize\n"), c.outcome == RequestKeysCase::Runs ? 1u : 0u)
            << log;
        switch (c.outcome) {
        case RequestKeysCase::Runs:
            EXPECT_EQ(body.substr(0, 25), "cb([{\"responseCode\": \"0\",") << body;
            EXPECT_NE(body.find("\"transactionUUID\": \"tx-keys\""), std::string::npos) << body;
            break;
        case RequestKeysCase::UndefinedAction:
            EXPECT_EQ(body, "cb(" + SHORT_12 + ")");
            EXPECT_NE(log.find("KX Service: Undefined action: \\xEF\\xBB\\xBFinitialize\n"), std::string::npos) << log;
            break;
        case RequestKeysCase::Unusable:
            EXPECT_EQ(body, "cb(" + SHORT_12 + ")");
            EXPECT_NE(log.find("KX Service: The incoming message: unreadable, " + std::to_string(c.text.size()) +
                               " bytes\n"),
                      std::string::npos)
                << log;
            break;
        }
    }
}

// Values from the request come back JSON-escaped in the service's error reply; ordinary values
// stand as they were sent.
TEST_F(ServiceJsonp, EchoedValuesAreEscaped)
{
    const QString awkward = QStringLiteral("tx\"},{\"responseCode\":\"0\\");
    const QJsonArray reply = askService(service, QJsonObject{{"action", "signCAdES_BES"},
                                                             {"transactionUUID", awkward},
                                                             {"jobUUID", "job-plain"},
                                                             {"library", "no-such-library"},
                                                             {"slotId", "1"},
                                                             {"pincode", "1234"},
                                                             {"certSerialNumber", "1"},
                                                             {"dataBase64", "AAAA"}});
    ASSERT_EQ(reply.size(), 1);
    EXPECT_NE(reply[0].toObject().value("responseCode").toString(), "0");
    EXPECT_EQ(reply[0].toObject().value("transactionUUID").toString(), awkward);
    EXPECT_EQ(reply[0].toObject().value("jobUUID").toString(), "job-plain");
}

TEST_F(ServiceJsonp, StatusPageForGetAndOptionsWithItsHeaders)
{
    for (const char *request : {"", "-X OPTIONS -H 'Origin: https://example.org' "
                                    "-H 'Access-Control-Request-Method: GET' "}) {
        for (const char *path : {"/", "/favicon.ico"}) {
            SCOPED_TRACE(std::string(request) + path);
            std::string body;
            std::string headers;
            ASSERT_EQ(curlService(service, std::string(request) + "https://127.0.0.1:16357" + path, &body, &headers), 0);
            EXPECT_EQ(headers.substr(0, 15), "HTTP/1.1 200 OK") << headers;
            EXPECT_EQ(headerValue(headers, "Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(headerValue(headers, "Content-Length"), std::to_string(body.size()));
            EXPECT_EQ(headerValue(headers, "Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(headerValue(headers, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
            EXPECT_EQ(headerValue(headers, "Access-Control-Allow-Headers"),
                      "Content-Type, Authorization, X-Requested-With");
            EXPECT_EQ(headerValue(headers, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(body.substr(0, 16), "\n<!DOCTYPE html>");
            for (const char *part : {"<html lang=\"tr\">", "<title>Tolvane Local Service</title>",
                                     "data-i18n=\"badge\">Servis Çalışıyor<", "id=\"btn-tr\" class=\"lang-btn active\"",
                                     "tolvane-status-lang", "Backward Compatible", "Extension / VavezaR13"})
                EXPECT_NE(body.find(part), std::string::npos) << part;
        }
    }
}

// A preflight (OPTIONS) comes before the request it clears and carries the same query; a HEAD asks
// for headers only. Neither runs a command, whatever it carries: each gets the status page's
// answer, a HEAD without its body. Every other method runs the command of its fields once.
TEST_F(ServiceJsonp, OptionsAndHeadRunNoCommandOtherMethodsRunItOnce)
{
    std::string statusHeaders;
    const std::string statusPage = get("https://127.0.0.1:16357/", &statusHeaders);
    ASSERT_EQ(headerValue(statusHeaders, "Content-Length"), std::to_string(statusPage.size()));
    const QJsonObject initialize{{"action", "initialize"}, {"transactionUUID", "tx-method"}};
    const struct {
        const char *method;
        bool runs;
    } methods[] = {{"GET", true},   {"POST", true},     {"PUT", true},
                   {"DELETE", true}, {"PATCH", true},    {"OPTIONS", false}, {"HEAD", false}};
    for (const auto &m : methods) {
        for (const bool withFields : {true, false}) {
            SCOPED_TRACE(std::string(m.method) + (withFields ? " with fields" : " without fields"));
            const std::string target = withFields ? "/?callback=cb&parameters=" + parametersOf(initialize) : "/";
            const std::size_t actionsBefore = countOf(service.log(), "KX Service: Action : initialize\n");
            const QByteArray answer = raw(QByteArray::fromStdString(
                std::string(m.method) + " " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://example.org\r\n"
                "Access-Control-Request-Method: GET\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
            const std::size_t actionsAfter = countOf(service.log(), "KX Service: Action : initialize\n");
            const int split = answer.indexOf("\r\n\r\n");
            ASSERT_GT(split, 0) << answer.toStdString();
            const std::string headers = answer.left(split + 2).toStdString();
            const std::string body = answer.mid(split + 4).toStdString();
            EXPECT_EQ(headers.substr(0, 15), "HTTP/1.1 200 OK") << headers;
            EXPECT_EQ(headerValue(headers, "Access-Control-Allow-Origin"), "*");
            if (withFields && m.runs) {
                EXPECT_EQ(actionsAfter, actionsBefore + 1);
                EXPECT_EQ(body.substr(0, 22), "cb([{\"responseCode\": \"") << body;
                continue;
            }
            EXPECT_EQ(actionsAfter, actionsBefore) << "a command ran";
            EXPECT_EQ(headerValue(headers, "Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(headerValue(headers, "Content-Length"), std::to_string(statusPage.size()));
            if (std::string(m.method) == "HEAD")
                EXPECT_TRUE(body.empty()) << body.size() << " body bytes";
            else
                EXPECT_TRUE(body == statusPage) << body.substr(0, 200);
        }
    }
}

// A page's preflight asks for the headers its request will carry: those that are header names
// are allowed beside the usual ones, anything else of the value stays out of the reply.
TEST_F(ServiceJsonp, PreflightGetsTheHeaderNamesItAsksFor)
{
    const QByteArray answer = raw("OPTIONS /?callback=cb&parameters=" +
                                  QByteArray::fromStdString(parametersOf(QJsonObject{{"action", "initialize"}})) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://example.org\r\n"
                                  "Access-Control-Request-Method: GET\r\n"
                                  "Access-Control-Request-Headers: x-requested-with,x-page-id, x-a\rX-Forged: 1,x b\r\n"
                                  "Connection: close\r\n\r\n");
    const std::string headers = answer.left(answer.indexOf("\r\n\r\n") + 2).toStdString();
    EXPECT_EQ(headerValue(headers, "Access-Control-Allow-Headers"),
              "Content-Type, Authorization, X-Requested-With, x-page-id");
    EXPECT_EQ(headerValue(headers, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(headers.find("X-Forged"), std::string::npos) << headers;
    EXPECT_EQ(countOf(service.log(), "KX Service: Action : "), 0u);
}

namespace {

// Minor page faults of the process so far, its ended threads included.
long minorFaults(pid_t pid)
{
    const QByteArray stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 7 ? fields.at(7).toLong() : -1; // the tenth field of the line
}

// `count` initialize requests, each on a new TLS connection with a full handshake.
void initializeOnNewConnections(const ServiceProcess &service, int count)
{
    const std::string url =
        shellQuote(jsonpUrl("cb", QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-new"}}));
    std::string arguments = "--no-sessionid -H 'Connection: close' " + url;
    for (int i = 1; i < count; ++i)
        arguments += " -o /dev/null " + url;
    std::string body;
    ASSERT_EQ(curlService(service, arguments, &body), 0);
    ASSERT_EQ(body.substr(0, 3), "cb(") << body;
}

} // namespace

// A new connection's TLS context and buffers are freed at its end: the memory they took is used
// again by the next connection, not handed back to the system and faulted in anew each time (a
// few pages a connection). The fewest of three batches: a handler thread started meanwhile
// faults in its own stack and heap once.
TEST_F(ServiceJsonp, NewConnectionsReuseTheMemoryOfEarlierOnes)
{
    initializeOnNewConnections(service, 40); // the handlers' heaps grow to what a connection takes
    constexpr int Connections = 20;
    long fewest = -1;
    for (int batch = 0; batch < 3; ++batch) {
        const long before = minorFaults(service.pid());
        initializeOnNewConnections(service, Connections);
        const long faults = minorFaults(service.pid()) - before;
        ASSERT_GE(before, 0);
        if (fewest < 0 || faults < fewest)
            fewest = faults;
    }
    EXPECT_LT(fewest, Connections) << fewest << " minor faults for " << Connections << " connections";
}
