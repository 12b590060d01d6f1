// The values of a request in the host's log: each one that a record writes, 200 kB long with a
// line break, a forged record and a NUL, stays whole, escaped and short within its own record.

#include <gtest/gtest.h>

#include <string>

#include <QJsonArray>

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
    std::string output;
    host.finish(&output);

    const std::string log = host.log();
    EXPECT_TRUE(logLinesAreShortAndUnforged(log));
    EXPECT_TRUE(hostileValuesAreWrittenWhole(log, int(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NE(log.find(escapedForgery(int(i))), std::string::npos)
            << values[i].action << " " << values[i].key << ": not written";
}
