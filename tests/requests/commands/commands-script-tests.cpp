// The client script handed out by "initialize", run by Node.js as a page's loader runs it:
// unmasked with the reply's nonce, then checked for its tables, nonces, requests and replies
// (tests/requests/commands/client-script-check.js). The script's page clock is held at the reply's time,
// which must lie between the clock read before and after the reply was made.

#include <gtest/gtest.h>

#include <QDateTime>

#include "commands-test-support.h"
#include "test-support.h"

using namespace tolvane::test;

namespace {

TEST(ClientScript, RunsUnderNodeFromAnInitializeReply)
{
    if (runCommand("test -x /usr/bin/node") != 0)
        TOOL_MISSING("/usr/bin/node");
    TempDir dir;
    // Several replies: each nonce masks the script differently.
    for (int i = 0; i < 3; ++i) {
        const auto localNow = [] { return QDateTime::currentDateTime().toString("yyyyMMddHHmmss").toStdString(); };
        const std::string from = localNow();
        const std::string reply = dispatch(commandRequest("initialize"));
        const std::string until = localNow();
        writeFile(dir.file("reply.json"), QByteArray::fromStdString(reply));
        std::string output;
        const int status = runCommand("/usr/bin/node " + shellQuote(sourcePath("tests/requests/commands/client-script-check.js")) +
                                          " " + shellQuote(dir.file("reply.json")) + " " + from + " " + until,
                                      &output);
        EXPECT_EQ(status, 0) << output;
    }
}

} // namespace
