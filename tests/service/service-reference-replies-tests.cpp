// The service's replies to the fixed requests, byte for byte as kept in
// tests/requests/chrome/reference-replies/ (the host's test uses the same files; where the two programs
// answer differently, each has a file of its own). After an intended change of a reply, write
// the references anew by hand with
//   TOLVANE_WRITE_REFERENCE_REPLIES=1 ctest --test-dir build/main -R RepliesMatchTheReferences
// (the host's tests too, see host-softhsm-tests.cpp), check them and commit them with the change.

#include <gtest/gtest.h>

#include <vector>

#include "reference-replies.h"
#include "service-process.h"

using namespace tolvane::test;

TEST(ServiceReferenceReplies, RepliesMatchTheReferences)
{
    ReferenceToken token;
    ASSERT_GE(token.slot(), 0);
    ServiceProcess service(std::string(), referenceEnvironment()); // inherits SOFTHSM2_CONF
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    for (const ReferenceCase &c : tokenReferenceCases(token.slot())) {
        SCOPED_TRACE(c.name);
        std::string body;
        ASSERT_EQ(curlService(service, shellQuote(jsonpUrl("cb", c.request)), &body), 0);
        ASSERT_TRUE(body.size() >= 4 && body.compare(0, 3, "cb(") == 0 && body.back() == ')') << body;
        EXPECT_TRUE(matchesReference(c, "service", maskedSlot(body.substr(3, body.size() - 4), token.slot())));
    }
}
