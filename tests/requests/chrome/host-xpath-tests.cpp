// XPath expressions that would cost minutes or gigabytes are answered 12 at once, documents
// that are not well-formed XML (or would cost minutes to check) 51 at once; the host answers
// the next message at once too, and its log says once why each was refused. Node selections
// are answered their code at once too.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "host-process.h"
#include "node-selection-shapes.h"
#include "xades-test-support.h"
#include "xml-refused-documents.h"
#include "xpath-refused-shapes.h"

using namespace tolvane::test;

namespace {

// Sends the request to a new host: answered `code` within the time, the next message answered
// 0, the host ending well. Its log.
void expectAnswerAndNext(const QJsonObject &request, const std::string &code, int seconds, std::string *log)
{
    HostProcess host;
    host.sendMessage(taskMessage(request));
    const std::optional<std::string> reply = host.readReply(seconds * 1000);
    ASSERT_TRUE(reply) << "no answer within " << seconds << " s";
    const std::string transaction = request.value("transactionUUID").toString().toStdString();
    EXPECT_TRUE(isErrorReply(*reply, code, "job-" + transaction, transaction));

    const QJsonArray next = host.ask(QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-next"}});
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].toObject().value("responseCode").toString(), "0");
    const int status = host.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    *log = host.log();
}

void expectRecordedOnce(const std::string &log, const std::string &record)
{
    EXPECT_EQ(countOf(QByteArray::fromStdString(log), QByteArray::fromStdString(record)), 1) << log.substr(0, 20000);
}

class HostXPath : public ::testing::TestWithParam<RefusedXPathShape> {};

TEST_P(HostXPath, CostlyExpressionIsAnswered12AtOnce)
{
    const RefusedXPathShape &shape = GetParam();
    std::string log;
    // Evaluated, the slower shapes take minutes; a reply within this time was not evaluated.
    expectAnswerAndNext(refusedXPathRequest(shape, "tx-xpath"), "12", 30, &log);
    expectRecordedOnce(log, xpathRefusalRecord(shape.refused()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostXPath, ::testing::ValuesIn(refusedXPathShapes()),
                         [](const auto &info) { return info.param.name; });

// A first node that is no element is answered 52; organ-pipe selections, which took minutes
// sorted, are answered at once.
class HostNodeSelection : public ::testing::TestWithParam<NodeSelectionShape> {};

TEST_P(HostNodeSelection, IsAnsweredItsCodeAtOnce)
{
    const NodeSelectionShape &shape = GetParam();
    std::string log;
    expectAnswerAndNext(nodeSelectionRequest(shape, "tx-selection"), shape.code, NODE_SELECTION_SECONDS, &log);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostNodeSelection, ::testing::ValuesIn(nodeSelectionShapes()),
                         [](const auto &info) { return info.param.name; });

// Documents that are not well-formed XML with namespaces, or declare what a reader would
// apply and the signed form would not hold: 51, with one record that says why.
class HostDocument : public ::testing::TestWithParam<RefusedDocument> {};

TEST_P(HostDocument, RefusedDocumentIsAnswered51AtOnce)
{
    const RefusedDocument &document = GetParam();
    std::string log;
    expectAnswerAndNext(refusedDocumentRequest(document, "tx-document"), "51", 30, &log);
    expectRecordedOnce(log, DOCUMENT_REFUSAL_RECORD + document.reason);
}

INSTANTIATE_TEST_SUITE_P(Documents, HostDocument, ::testing::ValuesIn(refusedDocuments()),
                         [](const auto &info) { return info.param.name; });

} // namespace
