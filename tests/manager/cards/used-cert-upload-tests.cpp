// The used-certificate upload against the portal stand-in: the request as received, the
// portal's verdicts, time-outs and retries, and TLS refusal.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>
#include <QTimer>

#include "manager-cards-test-support.h"
#include "portal-stand-in.h"
#include "usedcertstore.h"
#include "usedcertupload.h"

using namespace tolvane::test;

namespace {

constexpr int minute = 60 * 1000;
// Times are in milliseconds as int. The largest one used, 30 hours, is 108,000,000 and fits well.
constexpr int hour = 60 * minute;

class UsedCertificateUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        settingsFile = useSettingsIn(dir);
        computerId = computerFingerprint();
        portal.productionHost = portalStandIn.host();
        // host() is a name and port joined by a colon; section(':', 1) takes the port. Both
        // environments thus reach the same server under different names, and the Host header shows
        // which one was chosen.
        portal.testHost = QStringLiteral("localhost:") + portalStandIn.host().section(':', 1);
        portal.caCertificateFile = QString::fromStdString(portalStandIn.caFile());
    }

    // An upload runs on a pool thread in this test's folder: a test that failed before the upload
    // ended must not leave it running into the next test, or into the process's end, where it
    // would read the TLS library's state as that is torn down.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(); }

    // Serial number 11 becomes 0B in the record key, which a later test uses to find the first
    // record.
    void recordTwoCertificates()
    {
        UsedCertStore store(computerId);
        ASSERT_TRUE(store.recordUsageFromCertDer(makeCertificate(dir, "one", "/CN=Issuer One", "11"), "Reader A"));
        ASSERT_TRUE(store.recordUsageFromCertDer(makeCertificate(dir, "two", "/CN=Issuer Two", "0x2222"), "Reader B"));
    }

    // The environment is fixed by the callback's answer, and portal is passed as it stands at this
    // call. The lambda writes into the fixture, so the uploader must not outlive it; the tests
    // hold it in a local variable.
    std::unique_ptr<UsedCertUpload> upload(bool production = true)
    {
        auto upload = std::make_unique<UsedCertUpload>([production] { return production; }, portal);
        QObject::connect(upload.get(), &UsedCertUpload::syncCompleted,
                         [this](bool success, const QString &error) { outcomes.emplace_back(success, error); });
        return upload;
    }

    // Starts one upload through the armed timer, as the manager's schedule does.
    void fireTimer(UsedCertUpload &upload)
    {
        // The timer is created only if the uploader has none yet. On a later call the existing one
        // is restarted, which cuts short the delay set after the last upload.
        if (!upload.usedCertSyncTimer())
            upload.initializeUsedCertDailySync();
        // With an interval of zero the timer is due as soon as the event loop runs, so the test
        // must wait for the outcome afterwards.
        upload.usedCertSyncTimer()->start(0);
    }

    // The delay the armed timer was given: its remaining time may run past that by the slack a
    // coarse timer allows.
    static int scheduledDelay(UsedCertUpload &upload)
    {
        QTimer *timer = upload.usedCertSyncTimer();
        EXPECT_TRUE(timer && timer->isActive());
        // -1 lies below every lower bound the tests compare with, so a missing timer fails there
        // too.
        return timer ? timer->interval() : -1;
    }

    // Counts all outcomes since the test began, not new ones: the second upload of a test waits
    // for 2.
    bool waitForOutcomes(size_t count) { return waitUntil([&] { return outcomes.size() >= count; }, PatientMs); }

    // Uses a new store object each time, so the answer comes from the saved settings and not from
    // the uploader.
    QJsonArray pending() { return UsedCertStore(computerId).pendingCertificatesForSync(); }

    TempDir dir;
    PortalStandIn portalStandIn;
    std::string settingsFile;
    QString computerId;
    PortalConfiguration portal;
    std::vector<std::pair<bool, QString>> outcomes;
};

TEST_F(UsedCertificateUpload, PortalReceivesTheExactRequestAndRecordsAreMarkedReported)
{
    recordTwoCertificates();
    // The body the portal must get, built by the independent script from the stored value.
    const std::string expectedBody =
        usedCertsTool("payload " + shellQuote(settingsFile) + " " + shellQuote(computerId.toStdString()));
    // The expected body has to be built before the upload. Afterwards the records are marked as
    // reported and would no longer be in it.
    portalStandIn.script(UsedCertUpload::kPath, {{200, R"({"isSuccess":true})", 0}});

    const auto uploader = upload(true);
    fireTimer(*uploader);
    ASSERT_TRUE(waitForOutcomes(1));
    EXPECT_EQ(outcomes[0], std::make_pair(true, QString()));

    const auto requests = portalStandIn.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto &request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/publicservices/VerifyCertificate");
    EXPECT_EQ(request.header("Host"), portalStandIn.host().toLatin1());
    EXPECT_EQ(request.header("VelkMobileKey"), "7c94e2b0-3f18-4c6a-b2e7-8d0f1e5c9b34");
    EXPECT_EQ(request.header("VelkMobileApiClientName"), "e2a9b047-6c3d-41f5-8e1b-3f7d92c0a6e5");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // A header sent twice could still give the right value above, so the number of occurrences is
    // checked separately.
    for (const char *name : {"VelkMobileKey", "VelkMobileApiClientName", "Content-Type"})
        EXPECT_EQ(request.headerCount(name), 1) << name;
    EXPECT_EQ(request.header("Content-Length").toInt(), request.body.size());
    // Compares the text itself, so field order and spacing count as well as the values.
    EXPECT_EQ(request.body.toStdString(), expectedBody);

    EXPECT_TRUE(pending().isEmpty());
    const QJsonObject records = decryptedRecords(settingsFile, computerId);
    ASSERT_EQ(records.size(), 2);
    // Both records must carry a report time; an empty pending list alone would also fit records
    // that were lost.
    for (const QJsonValue &record : records)
        EXPECT_FALSE(record.toObject()["lastSyncedUtc"].toString().isEmpty());
    const int next = scheduledDelay(*uploader);
    // After a success the next upload is due in 18 to 30 hours, which is a day give or take six
    // hours. The lower bound allows one minute of slack.
    EXPECT_GE(next, 18 * hour - minute);
    EXPECT_LE(next, 30 * hour);
    EXPECT_FALSE(uploader->usedCertSyncInProgress());
}

TEST_F(UsedCertificateUpload, TestEnvironmentUsesItsHostAndCredentials)
{
    recordTwoCertificates();
    portalStandIn.script(UsedCertUpload::kPath, {{200, "", 0}});
    QString error;
    // Calls the request function directly, without timer or store, so the records written above
    // are neither sent nor marked here.
    EXPECT_TRUE(upload(false)->server_UploadUsedCertificatesPayload(QJsonObject{{"computerID", "x"}}, &error));
    const auto requests = portalStandIn.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Host"), portal.testHost.toLatin1());
    EXPECT_EQ(requests[0].header("VelkMobileKey"), "9b3f06c1-d27e-4a58-a4c3-f1e80b7d2c96");
    EXPECT_EQ(requests[0].header("VelkMobileApiClientName"), "c06e4f92-8a1b-47d3-9c5e-2b8d7a13f0e4");
    EXPECT_EQ(requests[0].body, R"({"computerID":"x"})");
}

TEST_F(UsedCertificateUpload, PortalVerdicts)
{
    // A 200 answer is refused only if isSuccess is the JSON value false or if a body that is not
    // empty is no JSON. Other types, as in "no" or [false], are accepted. The message is used only
    // when it is text, so 7 gives the standard wording. An HTTP error outweighs the body, even one
    // that reports success.
    struct Case {
        int status;
        QByteArray body;
        bool accepted;
        QString error; // a prefix
    } cases[] = {
        {200, "", true, ""},
        {200, "{}", true, ""},
        {200, "[false]", true, ""},
        {200, R"({"isSuccess":"no"})", true, ""},
        {200, R"({"isSuccess":true,"message":"ignored"})", true, ""},
        {200, R"({"isSuccess":false})", false, "Server returned failure"},
        {200, R"({"isSuccess":false,"message":7})", false, "Server returned failure"},
        {200, R"({"isSuccess":false,"message":"Kayıt bulunamadı"})", false, "Kayıt bulunamadı"},
        {200, "<html>", false, "Invalid JSON response: "},
        {500, R"({"isSuccess":true})", false, "Error transferring"},
        {404, "", false, "Error transferring"},
    };
    const auto uploader = upload();
    for (const Case &c : cases) {
        portalStandIn.script(UsedCertUpload::kPath, {{c.status, c.body, 0}});
        // Old text in the variable shows whether an accepted upload clears it.
        QString error = "stale";
        EXPECT_EQ(uploader->server_UploadUsedCertificatesPayload(QJsonObject{{"computerID", "x"}}, &error),
                  c.accepted)
            << c.status << " " << c.body.toStdString();
        // Every string starts with the empty string, so the prefix test would pass for any error
        // where none is expected. Hence the separate branch.
        if (c.error.isEmpty())
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        else
            EXPECT_TRUE(error.startsWith(c.error)) << c.body.toStdString() << ": " << error.toStdString();
    }
}

TEST_F(UsedCertificateUpload, RefusedUploadKeepsRecordsPendingAndRetriesWithinTheHour)
{
    recordTwoCertificates();
    portalStandIn.script(UsedCertUpload::kPath, {{500, "", 0}});
    const auto uploader = upload();
    fireTimer(*uploader);
    ASSERT_TRUE(waitForOutcomes(1));
    EXPECT_FALSE(outcomes[0].first);
    EXPECT_TRUE(outcomes[0].second.contains("Internal Server Error")) << outcomes[0].second.toStdString();
    // Both records are still pending after the refusal, so the next attempt will include them.
    EXPECT_EQ(pending().size(), 2);
    const int retry = scheduledDelay(*uploader);
    // A failed upload is retried after 15 to 60 minutes instead of a day, with one second of slack
    // at the lower end.
    EXPECT_GE(retry, 15 * minute - 1000);
    EXPECT_LE(retry, 60 * minute);
}

TEST_F(UsedCertificateUpload, StalledPortalTimesOutAndTheNextAttemptSendsTheRecordsAgain)
{
    recordTwoCertificates();
    // Answered long after the upload gives up, however slow the machine.
    portalStandIn.script(UsedCertUpload::kPath, {{200, "{}", 120000}, {200, "{}", 0}});
    // Has to be set before upload() is called. 1500 ms is far below the 120000 ms the first answer
    // takes, so the outcome can only be the time-out.
    portal.timeoutMs = 1500;
    const auto uploader = upload();
    fireTimer(*uploader);
    ASSERT_TRUE(waitForOutcomes(1));
    EXPECT_FALSE(outcomes[0].first);
    // The message names the configured limit, which shows that the time-out itself ended the
    // request and not a network error.
    EXPECT_EQ(outcomes[0].second, "Portal did not answer within 1500 ms");
    EXPECT_EQ(pending().size(), 2);
    const int retry = scheduledDelay(*uploader);
    EXPECT_GE(retry, 15 * minute - 1000);
    EXPECT_LE(retry, 60 * minute);

    fireTimer(*uploader); // the retry comes due
    ASSERT_TRUE(waitForOutcomes(2));
    EXPECT_EQ(outcomes[1], std::make_pair(true, QString()));
    const auto requests = portalStandIn.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The failed attempt changed nothing in the records, so the second body equals the first byte
    // for byte.
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_TRUE(pending().isEmpty());
}

TEST_F(UsedCertificateUpload, NothingPendingSendsNothing)
{
    const auto uploader = upload();
    fireTimer(*uploader);
    ASSERT_TRUE(waitForOutcomes(1));
    // An empty store counts as a success without any request, and the next attempt follows the
    // long schedule, not the retry.
    EXPECT_EQ(outcomes[0], std::make_pair(true, QString()));
    EXPECT_TRUE(portalStandIn.requests().empty());
    EXPECT_GE(scheduledDelay(*uploader), 18 * hour - minute);
}

TEST_F(UsedCertificateUpload, OneUploadAtATimeAndUsesDuringItAreMarkedWithTheRest)
{
    recordTwoCertificates();
    // The answer waits until the use below is recorded.
    const FileHold answer(dir.file("answer-hold"));
    portalStandIn.script(UsedCertUpload::kPath, {{200, "{}", 0, false, answer.path()}});
    const auto uploader = upload();
    uploader->syncUsedCertificatesToServer();
    // The flag is set as soon as the call returns, before the request has reached the portal. The
    // second call below relies on it.
    ASSERT_TRUE(uploader->usedCertSyncInProgress());
    // The request must have arrived before the new use is recorded; otherwise the use might
    // already be part of what is sent.
    ASSERT_TRUE(portalStandIn.waitForRequests(1, PatientMs));
    // Has to be ignored while the first upload is still waiting. The single request and single
    // outcome checked below prove it.
    uploader->syncUsedCertificatesToServer();
    ASSERT_TRUE(UsedCertStore(computerId).recordUsageFromCertDer(readFile(dir.file("one.der")), "Reader C"));
    answer.release();
    ASSERT_TRUE(waitForOutcomes(1));
    EXPECT_TRUE(outcomes[0].first);
    // The condition is never met, so this simply keeps waiting for 300 ms and gives an unwanted
    // second outcome time to appear.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(portalStandIn.requests().size(), 1u);
    const QJsonObject records = decryptedRecords(settingsFile, computerId);
    // The count of 2 shows that marking works on the stored records as they are now. Writing back
    // the state from the start of the upload would have lost the second use.
    EXPECT_EQ(records["0B|Issuer One"].toObject()["useCount"].toInt(), 2);
    EXPECT_TRUE(pending().isEmpty());
}

TEST_F(UsedCertificateUpload, FirstUploadIsArmedOnceForOneToFiveMinutes)
{
    const auto uploader = upload();
    uploader->initializeUsedCertDailySync();
    QTimer *timer = uploader->usedCertSyncTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isSingleShot());
    // The first delay lies between one and five minutes, with one second of slack below.
    EXPECT_GE(scheduledDelay(*uploader), 59 * 1000);
    EXPECT_LE(scheduledDelay(*uploader), 300 * 1000);
    uploader->initializeUsedCertDailySync();
    // A second call must keep the same timer; another one would run a second schedule beside the
    // first.
    EXPECT_EQ(uploader->usedCertSyncTimer(), timer);
}

TEST_F(UsedCertificateUpload, PortalWithAnUntrustedCertificateIsRefused)
{
    // The portal would answer with a success, so a failure below can only come from the TLS
    // connection.
    portalStandIn.script(UsedCertUpload::kPath, {{200, "{}", 0}});
    for (const QString &caFile : {QString::fromStdString(portalStandIn.otherCaFile()), QString()}) {
        // Changed before upload() is called, and each pass builds its own uploader, so nothing
        // carries over from the previous setting.
        portal.caCertificateFile = caFile;
        QString error;
        EXPECT_FALSE(upload()->server_UploadUsedCertificatesPayload(QJsonObject{{"computerID", "x"}}, &error));
        EXPECT_TRUE(error.contains("SSL", Qt::CaseInsensitive)) << error.toStdString();
    }
    // The connection is refused during the handshake, before any HTTP data goes out. Neither the
    // credentials in the headers nor the records have reached the server.
    EXPECT_TRUE(portalStandIn.requests().empty());
}

} // namespace
