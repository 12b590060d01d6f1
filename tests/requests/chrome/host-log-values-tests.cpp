// The values of a request in the host's log: each one that a record writes, 200 kB long with a
// line break, a forged record and a NUL, stays whole, escaped and short within its own record;
// one the request key table refuses is never written.

#include <gtest/gtest.h>

#include <string>

#include <QJsonArray>
#include <QJsonObject>

#include "host-process.h"
#include "logged-request-values.h"

using namespace tolvane::test;

TEST(HostLogValues, EveryLoggedRequestValueStaysEscapedAndShortWithinItsRecord)
{
    HostProcess host;
    const std::vector<LoggedRequestValue> &values = loggedRequestValues();
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(std::string(values[i].action) + " " + values[i].key);
        EXPECT_EQ(host.ask(hostileRequest(values[i], int(i))).size(), 1);
    }
    const std::vector<LoggedRequestValue> &refused = refusedRequestValues();
    const int first = int(values.size());
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(std::string(refused[i].action) + " " + refused[i].key);
        const QJsonArray reply = host.ask(hostileRequest(refused[i], first + int(i)));
        ASSERT_EQ(reply.size(), 1);
        EXPECT_NE(reply[0].toObject().value("responseCode").toString(), "0");
    }
    std::string output;
    host.finish(&output);

    const std::string log = host.log();
    EXPECT_TRUE(logLinesAreShortAndUnforged(log));
    EXPECT_TRUE(hostileValuesAreWrittenWhole(log, int(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NE(log.find(escapedForgery(int(i))), std::string::npos)
            << values[i].action << " " << values[i].key << ": not written";
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(log.find(forgedRecord(first + int(i))), std::string::npos)
            << refused[i].action << " " << refused[i].key << ": written";
        EXPECT_NE(log.find(std::string("The request's \"") + refused[i].key + "\" is refused: it "), std::string::npos)
            << refused[i].key;
    }
}
