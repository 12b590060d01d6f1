// The client script handed out by "initialize", run by Node.js as a page's loader runs it:
// unmasked with the reply's nonce, then checked for its tables, nonces, requests and replies
// (tests/commands/client-script-check.js).

#include <gtest/gtest.h>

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
        const std::string reply = dispatch(commandRequest("initialize"));
        writeFile(dir.file("reply.json"), QByteArray::fromStdString(reply));
        std::string output;
        const int status = runCommand("/usr/bin/node " + shellQuote(sourcePath("tests/commands/client-script-check.js")) +
                                          " " + shellQuote(dir.file("reply.json")),
                                      &output);
        EXPECT_EQ(status, 0) << output;
    }
}

} // namespace
