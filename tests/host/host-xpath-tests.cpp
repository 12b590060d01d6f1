// XPath expressions that would cost minutes or gigabytes are answered 12 at once, the host
// answers the next message at once too, and its log says once why each was refused.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "host-process.h"
#include "xades-test-support.h"
#include "xpath-refused-shapes.h"

using namespace tolvane::test;

namespace {

class HostXPath : public ::testing::TestWithParam<RefusedXPathShape> {};

TEST_P(HostXPath, CostlyExpressionIsAnswered12AtOnce)
{
    const RefusedXPathShape &shape = GetParam();
    HostProcess host;
    const QJsonObject request = refusedXPathRequest(shape, "tx-xpath");
    host.sendMessage(taskMessage(request));
    // Evaluated, the slower shapes take minutes; a reply within this time was not evaluated.
    const std::optional<std::string> reply = host.readReply(30000);
    ASSERT_TRUE(reply) << "no answer within 30 s";
    EXPECT_TRUE(isErrorReply(*reply, "12", "job-tx-xpath", "tx-xpath"));

    const QJsonArray next = host.ask(QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx-next"}});
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next[0].toObject().value("responseCode").toString(), "0");
    const int status = host.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string log = host.log();
    EXPECT_EQ(countOf(QByteArray::fromStdString(log), QByteArray::fromStdString(xpathRefusalRecord(shape.refused()))), 1) << log.substr(0, 20000);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostXPath, ::testing::ValuesIn(refusedXPathShapes()),
                         [](const auto &info) { return info.param.name; });

} // namespace
