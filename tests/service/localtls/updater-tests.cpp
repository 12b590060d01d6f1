// The remote TLS-material updater against a local HTTP endpoint of the test, with a private
// settings store.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "localtls-environment.h"
#include "qt-message-capture.h"
#include "updater-test-support.h"
#include "velktlsmaterialupdater.h"

using namespace tolvane::test;

TEST_F(UpdaterTest, WithoutAUrlTheFirstCheckFailsAtOnceAndRetriesInFiveMinutes)
{
    QtMessageCapture capture;
    VelkTlsMaterialUpdater updater;
    QStringList failures;
    QObject::connect(&updater, &VelkTlsMaterialUpdater::updateFailed, [&failures](const QString &m) { failures << m; });
    const QDateTime before = QDateTime::currentDateTimeUtc();
    updater.start();
    updater.start();
    ASSERT_TRUE(waitUntil([&] { return !failures.isEmpty(); }, PatientMs));
    EXPECT_EQ(QStringList{"VelkTlsMaterialUpdater: update URL is empty or invalid"}, failures);
    const QDateTime next = updater.readNextRefreshUtc();
    // Five minutes from the failure, which came between the two readings of the clock.
    EXPECT_GE(before.addMSecs(300000).secsTo(next), -1);
    EXPECT_LE(QDateTime::currentDateTimeUtc().addMSecs(300000).secsTo(next), 1);
    EXPECT_TRUE(stored("lastAttemptUtc").isValid());
    EXPECT_FALSE(stored("lastRefreshUtc").isValid());
    // Bootstrap and scheduling ran once although start() came twice; the timer now waits.
    EXPECT_EQ(1, capture.countContaining("VelkTlsMaterialUpdater: local bootstrap failed: bootstrap file not found:"));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(1, failures.size());
}

TEST_F(UpdaterTest, ANewerBundleIsStoredOwnerOnlyAndAnEqualOneOnlyCountsAsSuccess)
{
    Endpoint endpoint;
    endpoint.body = reply(bundleData(3));
    VelkTlsMaterialUpdater updater;
    QList<int> updated;
    QObject::connect(&updater, &VelkTlsMaterialUpdater::materialUpdated, [&updated](int v) { updated << v; });
    updater.setUpdateUrl(endpoint.url());
    const QDateTime before = QDateTime::currentDateTimeUtc();
    updater.start();
    ASSERT_TRUE(waitUntil([&] { return !updated.isEmpty(); }, PatientMs));
    EXPECT_EQ(QList<int>{3}, updated);
    EXPECT_EQ(3, stored("v").toInt());
    EXPECT_EQ(QStringLiteral("Y2VydGlmaWNhdGUtdmFsdWU="), stored("a").toString());
    EXPECT_EQ(QString::fromLatin1(QByteArray("qinv-value").toBase64()), stored("z").toString());
    EXPECT_EQ(QString::fromLatin1(QByteArray("dp-value").toBase64()), stored("x").toString());
    EXPECT_TRUE(updater.hasTlsMaterialInRegistry());
    EXPECT_EQ(0600u, fileMode(storeFile()));
    ASSERT_EQ(1, endpoint.requests.size());
    const QByteArray request = endpoint.requests[0].toLower();
    EXPECT_TRUE(request.startsWith("get /tls-material "));
    EXPECT_TRUE(request.contains("x-tolvane-component: tolvaneservice\r\n"));
    EXPECT_TRUE(request.contains("accept: application/json\r\n"));
    // Six hours from the success, which came between the two readings of the clock.
    EXPECT_GE(before.addMSecs(21600000).secsTo(updater.readNextRefreshUtc()), -1);
    EXPECT_LE(QDateTime::currentDateTimeUtc().addMSecs(21600000).secsTo(updater.readNextRefreshUtc()), 1);

    // The same version again: nothing written, still a success.
    updater.stop();
    setStored("a", QStringLiteral("kept"));
    setStored("nextRefreshUtc", QString());
    updater.start();
    ASSERT_TRUE(waitUntil([&] { return updated.size() == 2; }, PatientMs));
    EXPECT_EQ(3, updated[1]);
    EXPECT_EQ(QStringLiteral("kept"), stored("a").toString());
}

// The store is private before anything is written to it: a folder made for it is owner-only,
// a folder of the user's own is left as it is, and a file that was there readable by others is
// narrowed already when the store is only read.
TEST_F(UpdaterTest, TheStoreIsOwnerOnlyBeforeItsFirstWrite)
{
    const struct {
        const char *name;
        bool existed;
        unsigned folderMode;
    } cases[] = {
        {"nothing there yet", false, 0700},
        {"a file readable by all in an open folder", true, 0755},
    };
    int index = 0;
    for (const auto &c : cases) {
        useConfigFolder(dir.file("config-" + std::to_string(++index)));
        const std::string file = storeFile();
        const std::string folder = QFileInfo(QString::fromStdString(file)).absolutePath().toStdString();
        if (c.existed) {
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder))) << c.name;
            QFile existing(QString::fromStdString(file));
            ASSERT_TRUE(existing.open(QIODevice::WriteOnly)) << c.name;
            existing.close();
            ASSERT_EQ(0, ::chmod(folder.c_str(), 0755)) << c.name;
            ASSERT_EQ(0, ::chmod(file.c_str(), 0644)) << c.name;
        }
        EXPECT_FALSE(VelkTlsMaterialUpdater().hasTlsMaterialInRegistry()) << c.name;
        EXPECT_EQ(c.folderMode, fileMode(folder)) << c.name;
        EXPECT_EQ(0600u, fileMode(file)) << c.name;
    }
}

TEST_F(UpdaterTest, InvalidRepliesFailWithTheirOwnMessage)
{
    QJsonObject noVersion = bundleData(0);
    QJsonObject blankQinv = bundleData(2);
    blankQinv.insert(QStringLiteral("qinv"), QStringLiteral("   "));
    QJsonObject notBase64 = bundleData(2);
    notBase64.insert(QStringLiteral("dq"), QStringLiteral("***"));
    QJsonObject textVersion = bundleData(2);
    textVersion.insert(QStringLiteral("version"), QStringLiteral("7"));
    const struct {
        const char *name;
        QByteArray body;
        QString error;
    } cases[] = {
        {"not JSON", "<html>", "VelkTlsMaterialUpdater: invalid JSON: "},
        {"isSuccess false", reply(bundleData(2), false), "VelkTlsMaterialUpdater: server returned isSuccess=false"},
        {"isSuccess as text", reply(bundleData(2), QStringLiteral("true")), "VelkTlsMaterialUpdater: server returned isSuccess=false"},
        {"data an array", "{\"isSuccess\":true,\"data\":[1]}", "VelkTlsMaterialUpdater: response.data is missing or invalid"},
        {"version 0", reply(noVersion), "VelkTlsMaterialUpdater: bundle version is missing or invalid"},
        {"qinv blank", reply(blankQinv), "VelkTlsMaterialUpdater: missing bundle field: qinv"},
        {"dq not Base64", reply(notBase64), "VelkTlsMaterialUpdater: field is not valid base64: dq"},
        {"version as text", reply(textVersion), QString()},
    };
    VelkTlsMaterialUpdater updater;
    for (const auto &c : cases) {
        int version = -1;
        QString error;
        QMap<QString, QVariant> data{{"old", 1}};
        const bool valid = updater.validateBundle(c.body, &version, &error, &data);
        EXPECT_EQ(c.error.isEmpty(), valid) << c.name;
        EXPECT_TRUE(error.startsWith(c.error)) << c.name << ": " << error.toStdString();
        EXPECT_EQ(valid ? 7 : 0, version) << c.name;
        EXPECT_EQ(!valid, data.isEmpty()) << c.name;
    }

    // Through the endpoint: the failure is signalled and recorded as a failed attempt.
    Endpoint endpoint;
    endpoint.body = reply(bundleData(2), false);
    QStringList failures;
    QObject::connect(&updater, &VelkTlsMaterialUpdater::updateFailed, [&failures](const QString &m) { failures << m; });
    updater.setUpdateUrl(endpoint.url());
    updater.start();
    ASSERT_TRUE(waitUntil([&] { return !failures.isEmpty(); }, PatientMs));
    EXPECT_EQ(QStringList{"VelkTlsMaterialUpdater: server returned isSuccess=false"}, failures);
    EXPECT_FALSE(stored("v").isValid());
    EXPECT_FALSE(stored("lastRefreshUtc").isValid());
}

// A silent endpoint no longer holds the request for ever.
TEST_F(UpdaterTest, ARequestThatGetsNoAnswerEndsAfterItsTransferTimeOut)
{
    Endpoint endpoint;
    endpoint.silent = true;
    VelkTlsMaterialUpdater updater;
    QStringList failures;
    QObject::connect(&updater, &VelkTlsMaterialUpdater::updateFailed, [&failures](const QString &m) { failures << m; });
    updater.setUpdateUrl(endpoint.url());
    updater.setTransferTimeoutMs(700);
    QElapsedTimer clock;
    clock.start();
    updater.start();
    // Were the 700 ms not applied, the default minute would pass the patient wait.
    ASSERT_TRUE(waitUntil([&] { return !failures.isEmpty(); }, PatientMs));
    EXPECT_GE(clock.elapsed(), 600);
    EXPECT_LT(clock.elapsed(), PatientMs);
    // As the updater recorded the request and its end: it went out with the 700 ms, and ended
    // not later than three times them (a time-out of the wrong unit ends ten times later).
    const VelkTlsMaterialUpdater::RequestRecord request = updater.lastRequest();
    EXPECT_EQ(request.transferTimeoutMs, 700);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(request.ended - request.sent).count();
    EXPECT_GE(took, 600);
    EXPECT_LE(took, 3 * 700) << "the request ended late";
    EXPECT_TRUE(failures[0].startsWith("VelkTlsMaterialUpdater: network error: ")) << failures[0].toStdString();
    EXPECT_TRUE(stored("lastAttemptUtc").isValid());
}

TEST_F(UpdaterTest, BootstrapTextsParseByTheirRules)
{
    const struct {
        const char *name;
        QByteArray text;
        QString error;
    } cases[] = {
        {"complete", bootstrapText(), QString()},
        {"blanks around the colon, an empty and a colon-first field", "  " + bootstrapText({{"v", " 4 "}}) + "||:x|junk|\n", QString()},
        {"no header", bootstrapText().mid(4), "VelkTlsMaterialUpdater: invalid bootstrap header"},
        {"lower-case header", "tl1|" + bootstrapText().mid(4), "VelkTlsMaterialUpdater: invalid bootstrap header"},
        {"no version", bootstrapText({{"v", ""}}), "VelkTlsMaterialUpdater: bootstrap version is missing or invalid"},
        {"b missing", bootstrapText({{"b", ""}}), "VelkTlsMaterialUpdater: bootstrap missing field: b"},
        {"z not Base64", bootstrapText({{"z", "***"}}), "VelkTlsMaterialUpdater: bootstrap field is not valid base64: z"},
    };
    VelkTlsMaterialUpdater updater;
    for (const auto &c : cases) {
        int version = -1;
        QString error;
        QMap<QString, QVariant> fields;
        EXPECT_EQ(c.error.isEmpty(), updater.parseBootstrapBundle(c.text, &version, &error, &fields)) << c.name;
        EXPECT_EQ(c.error, error) << c.name;
        EXPECT_EQ(c.error.isEmpty() ? 4 : 0, version) << c.name;
    }
}

