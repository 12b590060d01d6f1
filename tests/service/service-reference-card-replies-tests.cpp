// The service's replies to the card actions, byte for byte as kept in
// tests/requests/chrome/reference-replies/ (see service-reference-replies-tests.cpp for how the references
// are written anew).

#include <gtest/gtest.h>

#include "card-rig.h"
#include "card-simulator-client.h"
#include "reference-replies.h"
#include "service-process.h"

using namespace tolvane::test;

namespace {

class ServiceReferenceCardReplies : public RigTest {
protected:
    void TearDown() override { CardSimulator::resetAll(); }
};

} // namespace

TEST_F(ServiceReferenceCardReplies, RepliesMatchTheReferences)
{
    const ReferenceCards cards;
    ASSERT_GT(cards.akisSlot, 0);
    ASSERT_GT(cards.identitySlot, 0);
    ServiceProcess service(std::string(), referenceEnvironment());
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    for (const ReferenceCase &c : cardReferenceCases(cards)) {
        SCOPED_TRACE(c.name);
        std::string body;
        ASSERT_EQ(curlService(service, shellQuote(jsonpUrl("cb", c.request)), &body), 0);
        ASSERT_TRUE(body.size() >= 4 && body.compare(0, 3, "cb(") == 0 && body.back() == ')') << body;
        EXPECT_TRUE(matchesReference(c, "service", maskedSlots(body.substr(3, body.size() - 4), cards)));
    }
}
