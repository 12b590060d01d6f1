// The service's side of the module hosts, in this process: a host that answers out of bounds or
// not at all is ended and its request gets the listing's failure code; a host that crashes three
// times within a minute is not started again and its module is refused 31; and the real host
// over the test module, crashing in C_GetSlotList (reached by listCardTypeAndSlots' slot listing).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>

#include "softhsm-fixture.h"
#include "test-support.h"
#include "velk-logging.h"
#include "velk-module-host-client.h"
#include "velk-module-host-frames.h"
#include "velk-pkcs11.h"

using namespace tolvane::test;
namespace modulehost = velk::kxsigner::modulehost;
using velk::kxsigner::pkcs11::SignerContext;

namespace {

// Each test names a module path of its own: the service side keeps one record per module file.
SignerContext contextFor(const std::string &path)
{
    SignerContext context;
    context.library = "hostile";
    context.driverPath = QString::fromStdString(path);
    context.slotId = 0;
    return context;
}

int listingCode(SignerContext *context)
{
    std::vector<velk::x509::Certificate> certificates;
    try {
        modulehost::listCertificatesApart(context, &certificates);
    } catch (int code) {
        return code;
    }
    return 0;
}

class HostileHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("TOLVANE_TEST_HOST_MODE", QByteArray::fromStdString(files.file("mode")));
        qputenv("TOLVANE_TEST_HOST_STARTS", QByteArray::fromStdString(files.file("starts")));
        qputenv("TOLVANE_TEST_HOST_REQUESTS", QByteArray::fromStdString(files.file("requests")));
        modulehost::runModulesApart(QStringLiteral(TOLVANE_HOSTILE_HOST));
    }
    std::size_t starts() const
    {
        return QFile::exists(QString::fromStdString(files.file("starts")))
                   ? std::size_t(readFile(files.file("starts")).count('\n'))
                   : 0;
    }

    TempDir files;
};

} // namespace

// A reply that would have the service allocate what the host says, or read past what it sent,
// or trust a certificate that is none: refused within its bounds, the host ended.
TEST_F(HostileHost, AnUnreadableReplyEndsTheHostAndGets33)
{
    for (const char *mode : {"huge-frame", "huge-count", "huge-field", "cut-frame", "bad-certificate",
                             "unknown-outcome"}) {
        SCOPED_TRACE(mode);
        writeFile(files.file("mode"), mode);
        SignerContext context = contextFor(files.file(std::string("module-") + mode));
        EXPECT_EQ(listingCode(&context), 33);
        EXPECT_TRUE(modulehost::hostProcessIds().empty());
        // Nothing of it is left to reap either.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
}

// Three crashes within a minute: the fourth request is refused 31 without a fourth start. The
// first request names the module by its path only (as a listing of every module's slots can):
// the records name it as the later requests do.
TEST_F(HostileHost, TheThirdCrashWithinAMinuteRefusesTheModule)
{
    writeFile(files.file("mode"), "crash");
    const std::string log = files.file("records.log");
    velk::logging::configureWithPath(log);
    SignerContext context = contextFor(files.file("module-crashing"));
    context.library.clear();
    EXPECT_EQ(listingCode(&context), 33);
    context.library = "hostile";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(listingCode(&context), 33);
    EXPECT_EQ(starts(), 3u);
    EXPECT_EQ(listingCode(&context), modulehost::ERROR_MODULE_REFUSED);
    EXPECT_TRUE(readFile(log).contains("Module hostile crashed 3 times within 60 s")) << readFile(log).toStdString();
    velk::logging::configureWithPath(QDir::tempPath().toStdString() + "/tolvane-module-host-tests.log");
    EXPECT_EQ(modulehost::openSigningApart(&context), modulehost::ERROR_MODULE_REFUSED);
    int thrown = 0;
    try {
        modulehost::signingCertificateApart(&context, "1");
    } catch (int code) {
        thrown = code;
    }
    EXPECT_EQ(thrown, modulehost::ERROR_MODULE_REFUSED);
    EXPECT_EQ(starts(), 3u);
}

// A host program that speaks another protocol version (as after a package upgrade under a
// running service) is ended before any request reaches it, with a record naming both versions.
TEST_F(HostileHost, AHostOfAnotherProtocolVersionGetsNoRequest)
{
    writeFile(files.file("mode"), "other-version");
    const std::string log = files.file("records.log");
    velk::logging::configureWithPath(log);
    SignerContext context = contextFor(files.file("module-other-version"));
    EXPECT_EQ(listingCode(&context), 33);
    EXPECT_EQ(starts(), 1u);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(files.file("requests"))))
        << readFile(files.file("requests")).toStdString();
    EXPECT_TRUE(modulehost::hostProcessIds().empty());
    const std::string expected = "speaks protocol version " + std::to_string(modulehost::PROTOCOL_VERSION + 1) +
                                 ", this service protocol version " + std::to_string(modulehost::PROTOCOL_VERSION);
    EXPECT_TRUE(readFile(log).contains(QByteArray::fromStdString(expected))) << readFile(log).toStdString();
    velk::logging::configureWithPath(QDir::tempPath().toStdString() + "/tolvane-module-host-tests.log");
}

// The host program given a first frame that is no hello (a service of an older version) serves
// nothing: it ends at once with a failure, its record naming its own version.
TEST(ModuleHostProgram, ItRefusesAServiceWithoutHello)
{
    TempDir home;
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const pid_t host = ::fork();
    if (host == 0) {
        ::dup2(ends[1], 3);
        ::setenv("HOME", home.path().c_str(), 1);
        ::execl(TOLVANE_PKCS11_HOST, TOLVANE_PKCS11_HOST, "3", TOLVANE_TEST_PKCS11_MODULE, "oldservice", nullptr);
        ::_exit(127);
    }
    ::close(ends[1]);
    modulehost::FrameWriter initialize;
    initialize.byte(std::uint8_t(modulehost::Operation::Initialize));
    ASSERT_TRUE(modulehost::writeFrame(ends[0], initialize.frame()));
    QByteArray frame;
    std::uint64_t version = 0;
    ASSERT_EQ(modulehost::readFrame(ends[0], &frame, 30000), modulehost::ReadResult::Frame);
    EXPECT_TRUE(modulehost::helloVersion(frame, &version));
    EXPECT_EQ(version, modulehost::PROTOCOL_VERSION);
    // No reply to the request: the channel ends.
    EXPECT_EQ(modulehost::readFrame(ends[0], &frame, 30000), modulehost::ReadResult::Closed);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    ::close(ends[0]);
    EXPECT_TRUE(readFile(home.path() + "/Library/Logs/Tolvane/tolvane-pkcs11-host.log")
                    .contains("this host speaks protocol version " + QByteArray::number(qulonglong(modulehost::PROTOCOL_VERSION)) +
                              ", the service no hello"));
}

// The real host over the test module crashing in C_GetSlotList, which the slot listing reaches:
// the module lists no slot, the host is reaped, and the third crash refuses the module.
TEST(ModuleHostSlotListing, ACrashInGetSlotListListsNothingAndCountsTowardsTheBound)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    qputenv("TOLVANE_TEST_PKCS11_FAULT", "C_GetSlotList crash");
    modulehost::runModulesApart(QStringLiteral(TOLVANE_PKCS11_HOST));
    SignerContext context;
    context.library = "tolvanetestmodule";
    context.driverPath = QStringLiteral(TOLVANE_TEST_PKCS11_MODULE);
    for (int i = 0; i < 3; ++i) {
        std::vector<velk::kxsigner::pkcs11::PKCS11Card> cards(1);
        EXPECT_NE(modulehost::listSlotsApart(&context, &cards), 0);
        EXPECT_TRUE(cards.empty());
        EXPECT_TRUE(modulehost::hostProcessIds().empty());
    }
    std::vector<velk::kxsigner::pkcs11::PKCS11Card> cards;
    EXPECT_EQ(modulehost::listSlotsApart(&context, &cards), modulehost::ERROR_MODULE_REFUSED);

    // The same module told to behave, under another file name (a record of its own): it lists.
    qunsetenv("TOLVANE_TEST_PKCS11_FAULT");
    TempDir copy;
    ASSERT_TRUE(QFile::copy(QStringLiteral(TOLVANE_TEST_PKCS11_MODULE), QString::fromStdString(copy.file("m.so"))));
    context.driverPath = QString::fromStdString(copy.file("m.so"));
    EXPECT_EQ(modulehost::listSlotsApart(&context, &cards), 0);
    EXPECT_FALSE(cards.empty());
    EXPECT_EQ(modulehost::hostProcessIds().size(), 1u);
}
