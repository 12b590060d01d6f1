// A module that never returns from C_Sign (the test module, told so): the page gets 74 at the
// command's bound, and every later request 72 whose record names the command that holds the slot
// and since when; the runtime folder's record tells the tray manager which module and since when.
// Ending the service by its process id, as the tray's restart does, frees the slot: the next
// service removes the record the ended one left, and signs again.

#include <gtest/gtest.h>

#include <csignal>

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

TEST(ServiceUnfinishedCommand, IsToldToTheManagerNamedInEach72AndEndedByEndingTheService)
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
    {
        ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_FAULT", "C_Sign hang"}});
        ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
        const qint64 asked = QDateTime::currentSecsSinceEpoch();
        EXPECT_EQ(responseCodeOf(askServicePatiently(serviceRootCertificate(service), signing)), "74")
            << service.log();
        ASSERT_TRUE(QFile::exists(QString::fromStdString(record)));
        const QList<QByteArray> lines = readFile(record).split('\n');
        ASSERT_GE(lines.size(), 4);
        EXPECT_EQ(lines[0].toInt(), service.pid());
        EXPECT_GE(lines[1].toLongLong(), asked - 1);
        EXPECT_LE(lines[1].toLongLong(), asked + 5);
        EXPECT_EQ(lines[2], "signCAdES_BES");
        EXPECT_EQ(lines[3], "tolvanetestmodule");

        // Every later request but initialize is 72, and its record names the holder; initialize,
        // which reaches no card nor module, is answered.
        EXPECT_EQ(responseCodeOf(askService(service, {{"action", "listTCKKReaders"}, {"transactionUUID", "tx-later"}})),
                  "72");
        EXPECT_EQ(responseCodeOf(askService(service, {{"action", "initialize"}, {"transactionUUID", "tx-init"}})),
                  "0");
        const QString since = QDateTime::fromSecsSinceEpoch(lines[1].toLongLong()).toString("yyyy-MM-dd HH:mm:ss");
        EXPECT_NE(service.log().find("INFO [default] KX Service: Busy: the slot is held by \"signCAdES_BES\" (library "
                                     "\"tolvanetestmodule\") since " + since.toStdString() + "\n"),
                  std::string::npos)
            << service.log();

        // As the tray's restart: the service's own process id.
        const int status = service.signalAndWait(SIGTERM, 15000);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    ServiceProcess again(home.path());
    ASSERT_TRUE(again.waitUntilServing(90000)) << again.standardOutput();
    // The ended service could not remove its record: the new one removes it once it holds the
    // port, which is after it says it listens.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(QString::fromStdString(record)); }, PatientMs));
    EXPECT_EQ(responseCodeOf(askService(again, signing)), "0") << again.log();
}
