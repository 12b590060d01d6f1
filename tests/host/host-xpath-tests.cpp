// XPath expressions that would cost minutes or gigabytes are answered 12 at once, documents
// that are not well-formed XML (or would cost minutes to check) 51 at once; the host answers
// the next message at once too, and its log says once why each was refused.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "host-process.h"
#include "xades-test-support.h"
#include "xml-refused-documents.h"
#include "xpath-refused-shapes.h"

using namespace tolvane::test;

namespace {

// The request answered with the code within 30 s, then an "initialize" answered 0 and the host
// ends well; the record is written once.
void expectAnsweredAtOnce(const QJsonObject &request, const char *code, const std::string &record)
{
    HostProcess host;
    host.sendMessage(taskMessage(request));
    // Evaluated, the slower shapes take minutes; a reply within this time was not evaluated.
    const std::optional<std::string> reply = host.readReply(30000);
    ASSERT_TRUE(reply) << "no answer within 30 s";
    const std::string transaction = request.value("transactionUUID").toString().toStdString();
    EXPECT_TRUE(isErrorReply(*reply, code, "job-" + transaction, transaction));

    const QJsonArray next = host.ask(QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-next"}});
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].toObject().value("responseCode").toString(), "0");
    const int status = host.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string log = host.log();
    EXPECT_EQ(countOf(QByteArray::fromStdString(log), QByteArray::fromStdString(record)), 1) << log.substr(0, 20000);
}

class HostXPath : public ::testing::TestWithParam<RefusedXPathShape> {};

TEST_P(HostXPath, CostlyExpressionIsAnswered12AtOnce)
{
    const RefusedXPathShape &shape = GetParam();
    expectAnsweredAtOnce(refusedXPathRequest(shape, "tx-xpath"), "12", xpathRefusalRecord(shape.refused()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostXPath, ::testing::ValuesIn(refusedXPathShapes()),
                         [](const auto &info) { return info.param.name; });

// Documents that are not well-formed XML with namespaces, or declare what a reader would
// apply and the signed form would not hold: 51, with one record that says why.
class HostDocument : public ::testing::TestWithParam<RefusedDocument> {};

TEST_P(HostDocument, RefusedDocumentIsAnswered51AtOnce)
{
    const RefusedDocument &document = GetParam();
    expectAnsweredAtOnce(refusedDocumentRequest(document, "tx-document"), "51",
                         DOCUMENT_REFUSAL_RECORD + document.reason);
}

INSTANTIATE_TEST_SUITE_P(Documents, HostDocument, ::testing::ValuesIn(refusedDocuments()),
                         [](const auto &info) { return info.param.name; });

} // namespace
