// XPath expressions that would hold the service's slot for minutes (every other request then
// answered 72) or take gigabytes are answered 12 at once, and documents that are not
// well-formed XML (or would cost minutes to check) 51 at once, whether the request came in a
// GET or a multipart POST; the next request is answered at once, and the log says once why each
// was refused.

#include <gtest/gtest.h>

#include <QJsonDocument>

#include "service-process.h"
#include "xades-test-support.h"
#include "xml-refused-documents.h"
#include "xpath-refused-shapes.h"

using namespace tolvane::test;

namespace {

// Longest query a GET carries here; larger requests go as a page sends a document, multipart.
constexpr std::size_t GET_LIMIT = 6000;

QJsonArray jsonpReply(const std::string &body)
{
    if (body.size() < 4 || body.compare(0, 3, "cb(") != 0 || body.back() != ')') {
        ADD_FAILURE() << "not a JSONP reply: " << body.substr(0, 200);
        return {};
    }
    return QJsonDocument::fromJson(QByteArray::fromStdString(body.substr(3, body.size() - 4))).array();
}

// The request answered with the code within 30 s, then an "initialize" answered 0; the record
// is written once more.
void expectAnsweredAtOnce(const ServiceProcess &service, const QJsonObject &request, const char *code,
                          const std::string &record)
{
    const std::size_t before = countOf(service.log(), record);
    TempDir files;
    std::string arguments;
    if (parametersOf(request).size() <= GET_LIMIT) {
        arguments = shellQuote(jsonpUrl("cb", request));
    } else {
        const std::string file = files.file("parameters");
        writeFile(file, QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64());
        arguments = "-F callback=cb -F " + shellQuote("parameters=<" + file) + " " +
                    shellQuote("https://" + std::string(SERVICE_HOST) + ":" + std::to_string(SERVICE_PORT) + "/");
    }
    // Evaluated, the slower shapes take minutes; an answer within this time was not evaluated.
    std::string body;
    ASSERT_EQ(curlService(service, "--max-time 30 " + arguments, &body), 0) << "no answer within 30 s";
    const QJsonArray reply = jsonpReply(body);
    ASSERT_EQ(reply.size(), 1) << body.substr(0, 200);
    EXPECT_EQ(reply[0].toObject().value("responseCode").toString(), code);
    EXPECT_EQ(reply[0].toObject().value("transactionUUID").toString(), request.value("transactionUUID").toString());

    const QJsonArray next = askService(service, QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-next"}});
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].toObject().value("responseCode").toString(), "0");

    EXPECT_TRUE(service.waitForLog(record, 10000, before + 1)) << record;
    EXPECT_EQ(countOf(service.log(), record), before + 1) << record;
}

} // namespace

TEST(ServiceXPath, CostlyExpressionsAreAnswered12AtOnce)
{
    ServiceProcess service;
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    for (const RefusedXPathShape &shape : refusedXPathShapes()) {
        SCOPED_TRACE(shape.name);
        expectAnsweredAtOnce(service, refusedXPathRequest(shape, QString::fromStdString("tx-" + shape.name)), "12",
                             xpathRefusalRecord(shape.refused()));
    }
}

// Documents that are not well-formed XML with namespaces, or declare what a reader would
// apply and the signed form would not hold: 51, each with one record that says why.
TEST(ServiceXPath, RefusedDocumentsAreAnswered51AtOnce)
{
    ServiceProcess service;
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    for (const RefusedDocument &document : refusedDocuments()) {
        SCOPED_TRACE(document.name);
        expectAnsweredAtOnce(service, refusedDocumentRequest(document, QString::fromStdString("tx-" + document.name)),
                             "51", DOCUMENT_REFUSAL_RECORD + document.reason);
    }
    EXPECT_EQ(countOf(service.log(), DOCUMENT_REFUSAL_RECORD), refusedDocuments().size());
}
