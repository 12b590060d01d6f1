// Each token module the service uses runs in a host process of its own (tolvane-pkcs11-host),
// driven here through the test module (tests/tools/test-pkcs11-module) that forwards to SoftHSM2
// and misbehaves when told: a crash ends the host only, a hang past the command bound ends the
// host and frees the slot, a slow start stays initialised for the next request, and no module is
// ever mapped into the service's own process; a signature that does not verify is answered 192.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include "service-process.h"
#include "test-users.h"
#include "softhsm-requests.h"
#include "test-support.h"
#include "xades-test-support.h"

using namespace tolvane::test;

namespace {

const QByteArray DATA = "Ayri islemde imzalanan belge\n";
const QString ModuleCopy = QStringLiteral("/tmp/.tolvane-test-runtime/libtolvane-test-pkcs11-module.so");

// The service's children that run the host program, found through /proc as a user would.
std::vector<int> hostsOf(pid_t service)
{
    std::vector<int> hosts;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(service));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QList<QByteArray> children = readFile(tasks.filePath(task + "/children").toStdString()).split(' ');
        for (const QByteArray &child : children) {
            if (child.trimmed().isEmpty())
                continue;
            const QString program = QFileInfo(QStringLiteral("/proc/%1/exe").arg(QString::fromLatin1(child.trimmed())))
                                        .symLinkTarget();
            if (QFileInfo(program).fileName() == QLatin1String("tolvane-pkcs11-host"))
                hosts.push_back(child.trimmed().toInt());
        }
    }
    return hosts;
}

// Whether a process of the group still runs (a zombie has ended).
bool groupRuns(int group)
{
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (entry.toInt() <= 0)
            continue;
        const QByteArray stat = readFile(proc.filePath(entry + "/stat").toStdString());
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toInt() == group && fields[0] != "Z")
            return true;
    }
    return false;
}

// How many times the bytes occur in the process's memory, read through /proc/PID/mem (as root).
int copiesInMemory(int pid, const QByteArray &bytes)
{
    const QList<QByteArray> regions = readFile("/proc/" + std::to_string(pid) + "/maps").split('\n');
    QFile memory(QStringLiteral("/proc/%1/mem").arg(pid));
    if (!memory.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    int copies = 0;
    for (const QByteArray &region : regions) {
        const QList<QByteArray> fields = region.split(' ');
        if (fields.size() < 2 || !fields[1].startsWith('r'))
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        const qint64 from = range[0].toLongLong(nullptr, 16);
        const qint64 to = range[1].toLongLong(nullptr, 16);
        if (!memory.seek(from))
            continue;
        const QByteArray content = memory.read(to - from);
        for (int at = content.indexOf(bytes); at >= 0; at = content.indexOf(bytes, at + 1))
            ++copies;
    }
    return copies;
}

class ServiceModuleHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("/tmp/.tolvane-test-runtime"))
            << "run through ctest (tests/tools/isolated-test)";
        QFile::remove(ModuleCopy);
        // Where the test configuration's "tolvanetestmodule" row finds it.
        ASSERT_TRUE(QFile::copy(QStringLiteral(TOLVANE_TEST_PKCS11_MODULE), ModuleCopy));
        hsm.createStandardTokens();
        slot = softHsmSlotOfToken(hsm.firstToken().label);
        ASSERT_GE(slot, 0);
    }

    QJsonObject listing(const char *library) const
    {
        return {{"action", "listSignerCertificatesAsJSON"},
                {"transactionUUID", "tx-list"},
                {"library", library},
                {"slotId", QString::number(slot)}};
    }
    QJsonObject signing(const char *library) const
    {
        return softHsmSigningRequest(hsm, slot, "signCAdES_BES", DATA, "job-M",
                                     {{"library", library}, {"isAttached", true}});
    }

    SoftHsmFixture hsm;
    int slot = -1;
    TempDir home;
};

struct CrashCase {
    const char *fault;
    bool signs; // the request that reaches the function: a signature, else a certificate listing
    const char *code;
};

} // namespace

// Each crash is answered with the code that failure has in the service's own process, the
// service keeps its process, SoftHSM2 signs between them, and the third crash within a minute
// makes the next request naming the module 31 at once, its host not started.
TEST_F(ServiceModuleHost, ACrashEndsTheModulesHostOnlyAndTheThirdRefusesItForAMinute)
{
    const std::vector<CrashCase> cases = {
        {"C_Initialize crash", false, "33"},
        {"C_FindObjects crash", false, "33"},
        {"C_FindObjects crash", true, "516"},
        {"C_Sign crash", true, "48"},
    };
    for (const CrashCase &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.signs ? " (signing)" : " (listing)"));
        ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_FAULT", c.fault}});
        ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
        // The log file is the home's: the earlier cases' services wrote into it too.
        const std::size_t from = service.log().size();
        const QJsonObject crashing = c.signs ? signing("tolvanetestmodule") : listing("tolvanetestmodule");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(responseCodeOf(askService(service, crashing)), c.code) << service.log();
            EXPECT_TRUE(service.running());
            EXPECT_EQ(responseCodeOf(askService(service, signing("softhsm2"))), "0") << service.log();
        }
        const std::size_t beforeRefusal = service.log().size();
        EXPECT_EQ(responseCodeOf(askService(service, crashing)), "31") << service.log();
        // At once: the refused request's records show no host started and no start waited for.
        const std::string refusal = service.log().substr(beforeRefusal);
        EXPECT_NE(refusal.find(" crashed 3 times within 60 s: refused for "), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find("PKCS11 : Started the host of "), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find("Timeout - Cannot initialize"), std::string::npos) << refusal;
        const std::string log = service.log().substr(from);
        EXPECT_EQ(countOf(log, "PKCS11 : Started the host of "), 4u); // three of the module, one of SoftHSM2
        EXPECT_TRUE(service.running());
        const int status = service.signalAndWait(SIGTERM, 15000);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
}

// A module stuck in C_Sign past the (shortened) command bound: 74, its host is ended, the record
// and the readiness window's source say so, and SoftHSM2 signs right after (the slot is free).
TEST_F(ServiceModuleHost, AHangPastTheCommandBoundEndsTheHostAndFreesTheSlot)
{
    ServiceProcess service(home.path(),
                           {{"TOLVANE_TEST_PKCS11_FAULT", "C_Sign hang"}, {"TOLVANE_TEST_COMMAND_BOUND_MS", "3000"}});
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    QElapsedTimer asked;
    asked.start();
    EXPECT_EQ(responseCodeOf(askServicePatiently(serviceRootCertificate(service), signing("tolvanetestmodule"))), "74")
        << service.log();
    EXPECT_GE(asked.elapsed(), 3000);
    EXPECT_TRUE(hostsOf(service.pid()).empty());
    const std::string record = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() +
                               "/tolvane-service-unfinished-command";
    const QList<QByteArray> lines = readFile(record).split('\n');
    ASSERT_GE(lines.size(), 5) << readFile(record).toStdString();
    EXPECT_EQ(lines[0].toInt(), service.pid());
    EXPECT_EQ(lines[3], "tolvanetestmodule");
    EXPECT_EQ(lines[4], "ended");
    EXPECT_NE(service.log().find("the host of module \"tolvanetestmodule\" was ended and the slot is free"),
              std::string::npos)
        << service.log();

    EXPECT_EQ(responseCodeOf(askService(service, signing("softhsm2"))), "0") << service.log();
    // That command's end takes the record away.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(record)));
    EXPECT_TRUE(service.running());
}

// A module whose C_Initialize needs longer than the 5 s bound (it returns when the test lets it):
// the first request gets 33 after the bound the service armed, while the module still
// initialises; its host goes on and stays initialised, and a later request signs without a
// second start.
TEST_F(ServiceModuleHost, ASlowStartIsKeptForTheNextRequest)
{
    TempDir files;
    const std::string events = files.file("events");
    const std::string release = files.file("release");
    ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_FAULT", "C_Initialize hold " + release},
                                         {"TOLVANE_TEST_PKCS11_EVENTS", events}});
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    EXPECT_EQ(responseCodeOf(askService(service, listing("tolvanetestmodule"))), "33") << service.log();
    // Answered while the module is held in C_Initialize, and after the 5 s the service waits.
    EXPECT_FALSE(readFile(events).contains("C_Initialize returned"));
    EXPECT_EQ(countOf(service.log(), " within 5000 ms; its host goes on initialising it"), 1u) << service.log();
    writeFile(release, "");
    ASSERT_TRUE(waitUntil(
        [&] { return QFile::exists(QString::fromStdString(events)) && readFile(events).contains("C_Initialize returned 0"); },
        PatientMs));
    EXPECT_EQ(responseCodeOf(askService(service, signing("tolvanetestmodule"))), "0") << service.log();
    EXPECT_EQ(countOf(readFile(events).toStdString(), "C_Initialize returned"), 1u);
    EXPECT_EQ(countOf(service.log(), "PKCS11 : Started the host of "), 1u);
}

// A module whose signature is not its key's (bytes flipped) is answered 192 by the service, the
// host's signature never used; one record names the module and the certificate's serial number.
TEST_F(ServiceModuleHost, AModulesSignatureThatDoesNotVerifyIsAnswered192)
{
    ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_FAULT", "C_Sign flip"}});
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    const std::size_t from = service.log().size();
    const QJsonArray reply = askService(service, signing("tolvanetestmodule"));
    EXPECT_EQ(responseCodeOf(reply), "192") << service.log();
    ASSERT_EQ(reply.size(), 1);
    EXPECT_FALSE(reply.at(0).toObject().contains("signature"));
    const std::string log = service.log().substr(from);
    EXPECT_EQ(countOf(log, "The signature of tolvanetestmodule with the certificate of serial number " +
                               hsm.signerCertificate().serialDecimal + " does not verify"),
              1u)
        << log;
    EXPECT_EQ(responseCodeOf(askService(service, signing("softhsm2"))), "0") << service.log();
}

// After a listing and a signature on each module, the service's own memory maps none of them:
// each is mapped in its host.
TEST_F(ServiceModuleHost, NoModuleIsMappedIntoTheService)
{
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    for (const char *library : {"softhsm2", "tolvanetestmodule"}) {
        EXPECT_EQ(responseCodeOf(askService(service, listing(library))), "0") << service.log();
        EXPECT_EQ(responseCodeOf(askService(service, signing(library))), "0") << service.log();
    }
    const QByteArray maps = readFile("/proc/" + std::to_string(service.pid()) + "/maps");
    ASSERT_FALSE(maps.isEmpty());
    EXPECT_FALSE(maps.contains("libsofthsm2.so"));
    EXPECT_FALSE(maps.contains("libtolvane-test-pkcs11-module.so"));
    const std::vector<int> hosts = hostsOf(service.pid());
    ASSERT_EQ(hosts.size(), 2u);
    QByteArray hostMaps;
    for (int host : hosts)
        hostMaps += readFile("/proc/" + std::to_string(host) + "/maps");
    EXPECT_TRUE(hostMaps.contains("libsofthsm2.so"));
    EXPECT_TRUE(hostMaps.contains("libtolvane-test-pkcs11-module.so"));
}

// A module that starts a helper keeping every descriptor (the host's channel too) and then crashes
// in C_Sign: with the command bound an hour away, the signature is answered with the crash's code
// as soon as the host ends, SoftHSM2 signs right after (the slot is free), and the helper goes
// with the host's group.
TEST_F(ServiceModuleHost, AHelperKeepingTheChannelNeitherDelaysTheCrashNorOutlivesTheHost)
{
    ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_FAULT", "C_Initialize fork;C_Sign crash"},
                                         {"TOLVANE_TEST_COMMAND_BOUND_MS", "3600000"}});
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    EXPECT_EQ(responseCodeOf(askService(service, listing("tolvanetestmodule"))), "0") << service.log();
    const std::vector<int> hosts = hostsOf(service.pid());
    ASSERT_EQ(hosts.size(), 1u);
    const int group = hosts.front();
    EXPECT_EQ(responseCodeOf(askService(service, signing("tolvanetestmodule"))), "48") << service.log();
    EXPECT_EQ(responseCodeOf(askService(service, signing("softhsm2"))), "0") << service.log();
    EXPECT_TRUE(waitUntil([&] { return !groupRuns(group); }, PatientMs));
    EXPECT_TRUE(service.running());
}

// A module whose C_Initialize never returns: requests within the (shortened) bound get 33 at
// once, even once the cause is gone; then the host is ended with a record, and the next request
// starts a new host that signs.
TEST_F(ServiceModuleHost, AnInitialisationThatNeverReturnsEndsItsHostAtTheBound)
{
    TempDir files;
    const std::string control = files.file("control");
    writeFile(control, "C_Initialize hang\n");
    ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_CONTROL", control},
                                         {"TOLVANE_TEST_HOST_CALL_BOUND_MS", "15000"}});
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    EXPECT_EQ(responseCodeOf(askService(service, listing("tolvanetestmodule"))), "33") << service.log();
    ASSERT_TRUE(QFile::remove(QString::fromStdString(control)));
    EXPECT_EQ(responseCodeOf(askService(service, listing("tolvanetestmodule"))), "33") << service.log();
    const std::string record = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() +
                               "/tolvane-service-unfinished-command";
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(QString::fromStdString(record)); }, PatientMs)) << service.log();
    EXPECT_NE(service.log().find("The host of tolvanetestmodule was ended while starting"), std::string::npos)
        << service.log();
    const QList<QByteArray> lines = readFile(record).split('\n');
    ASSERT_GE(lines.size(), 5) << readFile(record).toStdString();
    EXPECT_EQ(lines[0].toInt(), service.pid());
    EXPECT_EQ(lines[3], "tolvanetestmodule");
    EXPECT_EQ(lines[4], "ended while starting");
    EXPECT_EQ(responseCodeOf(askService(service, signing("tolvanetestmodule"))), "0") << service.log();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(record)));
    EXPECT_EQ(countOf(service.log(), "PKCS11 : Started the host of "), 2u);
}

// exit(0) in C_Sign is a crash like any other end during a call: the third within a minute
// refuses the module.
TEST_F(ServiceModuleHost, AnExitDuringACallCountsAsACrash)
{
    ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_FAULT", "C_Sign exit"}});
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(responseCodeOf(askService(service, signing("tolvanetestmodule"))), "48") << service.log();
    EXPECT_EQ(responseCodeOf(askService(service, signing("tolvanetestmodule"))), "31") << service.log();
}

// A host at its (shortened) idle end whose module's C_Finalize hangs: the next request starts a
// new host and is answered, with the command bound an hour away.
TEST_F(ServiceModuleHost, AFinalisationThatHangsAtTheIdleEndCostsTheNextRequestNothing)
{
    TempDir files;
    const std::string events = files.file("events");
    ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_FAULT", "C_Finalize hang"},
                                         {"TOLVANE_TEST_PKCS11_EVENTS", events},
                                         {"TOLVANE_TEST_HOST_IDLE_MS", "1000"},
                                         {"TOLVANE_TEST_COMMAND_BOUND_MS", "3600000"}});
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    EXPECT_EQ(responseCodeOf(askService(service, signing("tolvanetestmodule"))), "0") << service.log();
    ASSERT_TRUE(waitUntil(
        [&] { return QFile::exists(QString::fromStdString(events)) && readFile(events).contains("C_Finalize entered"); },
        PatientMs));
    EXPECT_EQ(responseCodeOf(askService(service, signing("tolvanetestmodule"))), "0") << service.log();
    EXPECT_EQ(countOf(service.log(), "PKCS11 : Started the host of "), 2u);
}

// A module leaking 128 MiB per C_Sign under a (shortened) 192 MiB bound: the second signature is
// answered and its host then ended, and the third signs in a new host.
TEST_F(ServiceModuleHost, AHostPastItsMemoryBoundIsReplacedOnceAnswered)
{
    ServiceProcess service(home.path(), {{"TOLVANE_TEST_PKCS11_FAULT", "C_Sign leak 128"},
                                         {"TOLVANE_TEST_HOST_MEMORY_BOUND", std::to_string(192 * 1024 * 1024)}});
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(responseCodeOf(askService(service, signing("tolvanetestmodule"))), "0") << service.log();
    EXPECT_EQ(countOf(service.log(), "MiB: ended once answered"), 1u) << service.log();
    EXPECT_EQ(countOf(service.log(), "PKCS11 : Started the host of "), 2u);
    EXPECT_TRUE(service.running());
}

// After signatures through a module's host, neither the host nor the service holds the PIN
// anywhere in its memory: not in a signing cycle, a frame buffer, the parsed request's freed
// storage or the request's text.
TEST_F(ServiceModuleHost, NeitherTheServiceNorTheHostKeepsThePinAfterASignature)
{
    const std::string pin = "Zq8#Vw4!Lp2@Nx6%Tr1";
    hsm.addToken("Pin Test", "12345678", pin);
    HsmCertificateOptions options;
    options.commonName = "Pin Signer";
    const HsmCertificate certificate = hsm.addKeyPairWithCertificate("Pin Test", "pin-signer", QByteArray::fromHex("07"), options);
    const int pinSlot = softHsmSlotOfToken("Pin Test");
    ASSERT_GE(pinSlot, 0);
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    for (const char *library : {"tolvanetestmodule", "tolvanetestmodule"}) {
        QJsonObject request = softHsmSigningRequest(hsm, pinSlot, "signCAdES_BES", DATA, "job-P",
                                                    {{"library", library}, {"isAttached", true}});
        request.insert("pincode", QString::fromStdString(pin));
        request.insert("certSerialNumber", QString::fromStdString(certificate.serialDecimal));
        EXPECT_EQ(responseCodeOf(askService(service, request)), "0") << service.log();
    }
    const std::vector<int> hosts = hostsOf(service.pid());
    ASSERT_EQ(hosts.size(), 1u);
    const QByteArray bytes = QByteArray::fromStdString(pin);
    EXPECT_EQ(copiesInMemory(hosts.front(), bytes), 0);
    EXPECT_EQ(copiesInMemory(service.pid(), bytes), 0);
}

// With the service run as a user of its own, that user reads neither the service's nor its host's
// maps, and their memory is root's (neither is dumpable); the scripts' finder, run as that user,
// still finds both by their command line and their /proc folder's owner.
TEST_F(ServiceModuleHost, ItsOwnUserReadsNeitherProcesssMemoryYetTheScriptsFindBoth)
{
    const TestUser user{"tolvane-own", 61011};
    const TestUsers users({user});
    // The module copy in this test's own runtime folder, loadable by that user.
    ASSERT_EQ(::chmod("/tmp/.tolvane-test-runtime", 0711), 0);
    ASSERT_TRUE(QFile::setPermissions(ModuleCopy, QFile::ReadOwner | QFile::ReadOther | QFile::ExeOwner | QFile::ExeOther));
    const auto service = users.startService(user);
    ASSERT_TRUE(service->waitUntilServing(90000)) << service->standardOutput();
    // The service answers its own user alone.
    const std::string url = "https://127.0.0.1:" + std::to_string(SERVICE_PORT) +
                            "/?callback=cb&parameters=" + parametersOf(listing("tolvanetestmodule"));
    runCommand(users.commandAs(user, "curl -sS -k --max-time 60 -o /dev/null " + shellQuote(url)));
    const std::vector<int> hosts = hostsOf(service->pid());
    ASSERT_EQ(hosts.size(), 1u) << service->log();
    const std::string services = binaryPath("service/tolvane-service-macosx");
    const std::string hostProgram = binaryPath("service/tolvane-pkcs11-host");
    for (const int pid : {int(service->pid()), hosts.front()}) {
        SCOPED_TRACE(pid);
        const std::string proc = "/proc/" + std::to_string(pid);
        struct stat folder {};
        struct stat memory {};
        ASSERT_EQ(::stat(proc.c_str(), &folder), 0);
        ASSERT_EQ(::stat((proc + "/mem").c_str(), &memory), 0);
        EXPECT_EQ(folder.st_uid, user.uid);
        EXPECT_EQ(memory.st_uid, 0u);
        std::string output;
        EXPECT_NE(runCommand(users.commandAs(user, "cat " + proc + "/maps >/dev/null 2>&1")), 0);
        EXPECT_NE(runCommand(users.commandAs(user, "head -c 1 " + proc + "/mem >/dev/null 2>&1")), 0);
    }
    const auto found = [&](const std::string &program) {
        std::string output;
        runCommand(users.commandAs(user, "bash -c " + shellQuote(". " + sourcePath("scripts/running-programs.sh") +
                                                                 " && pids_running " + shellQuote(program))),
                   &output);
        return QByteArray::fromStdString(output).trimmed();
    };
    EXPECT_EQ(found(services), QByteArray::number(service->pid()));
    EXPECT_EQ(found(hostProgram), QByteArray::number(hosts.front()));
}

// A host does not outlive the service: killed at once (no ending of its own), the service takes
// its hosts with it.
TEST_F(ServiceModuleHost, AHostEndsWithTheService)
{
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.waitUntilServing(90000)) << service.standardOutput();
    EXPECT_EQ(responseCodeOf(askService(service, listing("tolvanetestmodule"))), "0") << service.log();
    const std::vector<int> hosts = hostsOf(service.pid());
    ASSERT_EQ(hosts.size(), 1u);
    const int status = service.signalAndWait(SIGKILL, 15000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(waitUntil([&] { return !groupRuns(hosts.front()); }, PatientMs));
}
