// The portal client as the certificate wizard uses it: requests answered as they arrive,
// indented bodies, "isSuccess" read with the caller's default, and bounded replies.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QNetworkReply>

#include "manager-cards-test-support.h"
#include "portal-stand-in.h"
#include "portalclient.h"

using namespace tolvane::test;

namespace {

class PortalClientRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        configuration.productionHost = portalStandIn.host();
        configuration.testHost = portalStandIn.host();
        configuration.caCertificateFile = QString::fromStdString(portalStandIn.caFile());
    }

    // Posts without waiting and collects the reply when it has finished.
    PortalReply postAsync(PortalClient &client, const QString &path, const QJsonObject &payload)
    {
        // The finished signal comes through the event loop, so connecting after the post is early
        // enough. The handler writes to a local variable, which is why the wait has to end before
        // this method returns.
        QNetworkReply *reply = client.post(path, payload, PortalClient::BodyStyle::Indented);
        bool finished = false;
        QObject::connect(reply, &QNetworkReply::finished, [&finished] { finished = true; });
        // This check doesn't stop the method: after 20 seconds without an answer the test is
        // marked failed and the reply is still collected and released.
        EXPECT_TRUE(waitUntil([&] { return finished; }, 20000));
        const PortalReply result = client.collect(reply);
        // The result is taken out first; deletion is then left to the event loop, as Qt requires
        // for replies that may still have events pending.
        reply->deleteLater();
        return result;
    }

    PortalStandIn portalStandIn;
    PortalConfiguration configuration;
};

TEST_F(PortalClientRequests, AsynchronousRequestCarriesTheIndentedBodyAndTheTestCredentials)
{
    // The scripted body has no "isSuccess" on purpose, since the checks on the default below
    // depend on its absence.
    portalStandIn.script("/api/PublicServices/Anything", {{200, R"({"message":"ok"})", 0}});
    PortalClient client(configuration, PortalEnvironment::Test);
    const QJsonObject payload{{"serialNumber", "12345"}, {"tckn", "11111111110"}};
    const PortalReply reply = postAsync(client, "/api/PublicServices/Anything", payload);
    ASSERT_FALSE(reply.failed()) << reply.errorText.toStdString();

    const auto requests = portalStandIn.requests();
    // Stops the test here if the count is wrong, because the next lines index the first request.
    ASSERT_EQ(requests.size(), 1u);
    // Compared byte for byte with Qt's indented form: four spaces per level and a newline at the
    // end. QJsonObject keeps its keys sorted, so the order doesn't depend on how the payload was
    // written.
    EXPECT_EQ(requests[0].body, "{\n    \"serialNumber\": \"12345\",\n    \"tckn\": \"11111111110\"\n}\n");
    EXPECT_EQ(requests[0].header("VelkMobileKey"), "9b3f06c1-d27e-4a58-a4c3-f1e80b7d2c96");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

    // The wizard reads a missing verdict as failure, the upload as success.
    const QJsonObject verdict = QJsonDocument::fromJson(reply.body).object();
    // The same body gives false and then true, following the default. The last two checks pair an
    // explicit value with the opposite default to show that the value wins.
    EXPECT_FALSE(PortalClient::readIsSuccess(verdict, false));
    EXPECT_TRUE(PortalClient::readIsSuccess(verdict, true));
    EXPECT_FALSE(PortalClient::readIsSuccess(QJsonObject{{"isSuccess", false}}, true));
    EXPECT_TRUE(PortalClient::readIsSuccess(QJsonObject{{"isSuccess", true}}, false));
}

TEST_F(PortalClientRequests, OversizedAndStalledRepliesFailBothWays)
{
    // Well-formed JSON, so size is the only ground for refusal: 4194304 + 1024 filler bytes plus
    // 14 around them make 4195342, just over the limit.
    const QByteArray huge = "{\"message\":\"" + QByteArray(PortalClient::kMaxReplyBytes + 1024, 'x') + "\"}";
    portalStandIn.script("/big", {{200, huge, 0}});
    // Answered long after the stalled client gives up, however slow the machine.
    portalStandIn.script("/stall", {{200, "{}", 120000}});
    PortalClient client(configuration, PortalEnvironment::Production);

    const PortalReply big = client.postAndWait("/big", {}, PortalClient::BodyStyle::Compact);
    EXPECT_TRUE(big.failed());
    // What had arrived before the limit was passed is not handed on, so a caller can't parse half
    // a reply. The two flags tell this failure from a timeout.
    EXPECT_TRUE(big.body.isEmpty());
    EXPECT_EQ(big.errorText.toStdString(), "Portal reply larger than 4194304 bytes");
    EXPECT_TRUE(big.tooLarge);
    EXPECT_FALSE(big.timedOut);
    EXPECT_TRUE(postAsync(client, "/big", {}).failed());

    PortalConfiguration impatient = configuration;
    impatient.timeoutMs = 1500;
    PortalClient stalledClient(impatient, PortalEnvironment::Production);
    const PortalReply stalled = stalledClient.postAndWait("/stall", {}, PortalClient::BodyStyle::Compact);
    // Qt reports an aborted request with this code whatever the cause; timedOut and the text carry
    // the actual reason.
    EXPECT_EQ(stalled.error, QNetworkReply::OperationCanceledError);
    EXPECT_EQ(stalled.errorText.toStdString(), "Portal did not answer within 1500 ms");
    EXPECT_TRUE(stalled.timedOut);
    EXPECT_FALSE(stalled.tooLarge);
    EXPECT_TRUE(postAsync(stalledClient, "/stall", {}).failed());
}

// The tests' routing of the portal: read from the environment in test builds only; an installed
// program keeps its compiled-in hosts and trusts no extra CA whatever its environment says.
TEST(PortalConfigurationTest, HostsAndCaFileComeFromTheEnvironmentOnlyInATestBuild)
{
    qputenv("TOLVANE_PORTAL_PRODUCTION_HOST", "prod.example:8443");
    qputenv("TOLVANE_PORTAL_TEST_HOST", "test.example");
    qputenv("TOLVANE_PORTAL_CA_FILE", "/etc/test-ca.pem");
    const PortalConfiguration configuration = PortalConfiguration::standard();
    // Cleared before the first check so that later tests in this process don't inherit them. The
    // URLs below are built afterwards, so they show that standard() had already stored the values.
    for (const char *name : {"TOLVANE_PORTAL_PRODUCTION_HOST", "TOLVANE_PORTAL_TEST_HOST", "TOLVANE_PORTAL_CA_FILE"})
        qunsetenv(name);
    const QString production = PortalClient(configuration, PortalEnvironment::Production).url("/api/x").toString();
    const QString test = PortalClient(configuration, PortalEnvironment::Test).url("/api/x").toString();
#ifdef TOLVANE_TEST_SEAMS
    // The host is used with its port as given: "prod.example:8443" and "/api/x" join behind https.
    // A host without a port gets none added.
    EXPECT_EQ(production, "https://prod.example:8443/api/x");
    EXPECT_EQ(test, "https://test.example/api/x");
    EXPECT_EQ(configuration.caCertificateFile, "/etc/test-ca.pem");
#else
    // The same variables were set in this build as well, so finding the compiled-in hosts and an
    // empty CA path proves that they were ignored.
    EXPECT_EQ(production, "https://portal.tolvane.com.tr/api/x");
    EXPECT_EQ(test, "https://portal-test.tolvane.com.tr/api/x");
    EXPECT_EQ(configuration.caCertificateFile, "");
#endif
}

} // namespace
