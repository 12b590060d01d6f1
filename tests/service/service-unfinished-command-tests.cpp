// A module that never returns from C_Sign (the test module, told so): the page gets 74 at the
// command's own bound (120 s, no seam), the module's host is then ended, and the slot is free:
// the next request is served. The runtime folder's record tells the tray manager which module was
// ended and since when; the next command's end removes it.

#include <gtest/gtest.h>

#include <future>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include "service-process.h"
#include "softhsm-requests.h"
#include "test-support.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

const QByteArray DATA = "Bitmeyen imza\n";
} // namespace

TEST(ServiceUnfinishedCommand, EndsTheModulesHostAtTheBoundAndTellsTheManager)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    const int slot = softHsmSlotOfToken(hsm.firstToken().label);
    ASSERT_GE(slot, 0);
    const QJsonObject signing = softHsmSigningRequest(hsm, slot, "signCAdES_BES", DATA, "job-U",
                                                      {{"library", "tolvanetestmodule"}, {"isAttached", true}});
    const std::string record = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() +
                               "/tolvane-service-unfinished-command";
    // Installed where the configuration names it: in this test's own runtime folder.
    ASSERT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("/tmp/.tolvane-test-runtime"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TOLVANE_TEST_PKCS11_MODULE),
                            QStringLiteral("/tmp/.tolvane-test-runtime/libtolvane-test-pkcs11-module.so")));
    TempDir home;
    ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_FAULT", "C_Sign hang"}});
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    const qint64 asked = QDateTime::currentSecsSinceEpoch();
    auto stuck = std::async(std::launch::async,
                            [&] { return askServicePatiently(serviceRootCertificate(service), signing); });
    // While it runs, every other request but initialize (which reaches no card nor module) is 72,
    // and its record names the holder and since when.
    ASSERT_TRUE(service.waitForLog("PKCS11 : Started the host of tolvanetestmodule"));
    EXPECT_EQ(responseCodeOf(askService(service, {{"action", "listTCKKReaders"}, {"transactionUUID", "tx-meanwhile"}})),
              "72");
    EXPECT_EQ(responseCodeOf(askService(service, {{"action", "initialize"}, {"transactionUUID", "tx-init"}})), "0");
    EXPECT_EQ(responseCodeOf(stuck.get()), "74") << service.log();
    EXPECT_GE(QDateTime::currentSecsSinceEpoch() - asked, 119);
    ASSERT_TRUE(QFile::exists(QString::fromStdString(record)));
    const QList<QByteArray> lines = readFile(record).split('\n');
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[0].toInt(), service.pid());
    EXPECT_GE(lines[1].toLongLong(), asked - 1);
    EXPECT_LE(lines[1].toLongLong(), asked + 5);
    EXPECT_EQ(lines[2], "signCAdES_BES");
    EXPECT_EQ(lines[3], "tolvanetestmodule");
    EXPECT_EQ(lines[4], "ended");
    const QString since = QDateTime::fromSecsSinceEpoch(lines[1].toLongLong()).toString("yyyy-MM-dd HH:mm:ss");
    EXPECT_NE(service.log().find("INFO [default] KX Service: Busy: the slot is held by \"signCAdES_BES\" (library "
                                 "\"tolvanetestmodule\") since " + since.toStdString() + "; request "),
              std::string::npos)
        << service.log();

    // The slot is free at once: no 72, and the service's process is the same.
    const std::size_t busyBefore = countOf(service.log(), "Busy: the slot is held");
    EXPECT_EQ(responseCodeOf(askService(service, {{"action", "initialize"}, {"transactionUUID", "tx-later"}})), "0");
    EXPECT_EQ(countOf(service.log(), "Busy: the slot is held"), busyBefore) << service.log();
    EXPECT_EQ(responseCodeOf(askService(service, softHsmSigningRequest(hsm, slot, "signCAdES_BES", DATA, "job-V",
                                                                       {{"isAttached", true}}))),
              "0")
        << service.log();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(record)));
    EXPECT_TRUE(service.running());
}
