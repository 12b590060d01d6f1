// XPath expressions that would hold the service's slot for minutes (every other request then
// answered 72) or take gigabytes are answered 12 at once, and documents that are not
// well-formed XML (or would cost minutes to check) 51 at once, whether the request came in a
// GET or a multipart POST; the next request is answered at once, and the log says once why each
// was refused. Node selections are answered their code at once too.

#include <gtest/gtest.h>

#include <QJsonDocument>

#include "node-selection-shapes.h"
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

// The reply to a request sent as a page sends it: in a GET where it fits, else multipart. Empty
// (a failure added) when none came within the time.
QJsonObject replyWithin(ServiceProcess &service, const QJsonObject &request, int seconds)
{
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
    std::string body;
    if (curlService(service, "--max-time " + std::to_string(seconds) + " " + arguments, &body) != 0) {
        ADD_FAILURE() << "no answer within " << seconds << " s";
        return {};
    }
    const QJsonArray reply = jsonpReply(body);
    if (reply.size() != 1) {
        ADD_FAILURE() << body.substr(0, 200);
        return {};
    }
    return reply[0].toObject();
}

void expectAnswerAndNext(ServiceProcess &service, const QJsonObject &request, const char *code, int seconds)
{
    const QJsonObject reply = replyWithin(service, request, seconds);
    EXPECT_EQ(reply.value("responseCode").toString(), code);
    EXPECT_EQ(reply.value("transactionUUID").toString(), request.value("transactionUUID").toString());

    const QJsonArray next = askService(service, QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-next"}});
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].toObject().value("responseCode").toString(), "0");
}

// The record is written once more than the `before` times it stood in the log.
void expectRecordedOnceMore(const ServiceProcess &service, const std::string &record, std::size_t before)
{
    EXPECT_TRUE(service.waitForLog(record, PatientMs, before + 1)) << record;
    EXPECT_EQ(countOf(service.log(), record), before + 1) << record;
}

} // namespace

TEST(ServiceXPath, CostlyExpressionsAreAnswered12AtOnce)
{
    ServiceProcess service;
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    for (const RefusedXPathShape &shape : refusedXPathShapes()) {
        SCOPED_TRACE(shape.name);
        const std::string record = xpathRefusalRecord(shape.refused());
        const std::size_t before = countOf(service.log(), record);
        // Evaluated, the slower shapes take minutes; an answer within this time was not evaluated.
        expectAnswerAndNext(service, refusedXPathRequest(shape, QString::fromStdString("tx-" + shape.name)), "12", 30);
        expectRecordedOnceMore(service, record, before);
    }
}

// A first node that is no element is answered 52; organ-pipe selections as large as a request
// carries, which took minutes sorted, are answered at once.
TEST(ServiceXPath, NodeSelectionsAreAnsweredTheirCodeAtOnce)
{
    ServiceProcess service;
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    for (const NodeSelectionShape &shape : nodeSelectionShapes()) {
        SCOPED_TRACE(shape.name);
        expectAnswerAndNext(service, nodeSelectionRequest(shape, QString::fromStdString("tx-" + shape.name)),
                            shape.code.c_str(), NODE_SELECTION_SECONDS);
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
        const std::string record = DOCUMENT_REFUSAL_RECORD + document.reason;
        const std::size_t before = countOf(service.log(), record);
        expectAnswerAndNext(service, refusedDocumentRequest(document, QString::fromStdString("tx-" + document.name)),
                            "51", 30);
        expectRecordedOnceMore(service, record, before);
    }
    EXPECT_EQ(countOf(service.log(), DOCUMENT_REFUSAL_RECORD), refusedDocuments().size());
    // That record is the only one a refused document leaves.
    EXPECT_EQ(countOf(service.log(), "Cannot parse XML data"), 0u);
}
