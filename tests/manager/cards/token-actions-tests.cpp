// The wizard's token workers on SoftHSM2 (and on the fault-injecting front of it), with
// pkcs11-tool and openssl as the independent view of the token.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <functional>
#include <memory>

#include "log-record-capture.h"
#include "manager-cards-test-support.h"
#include "token-test-support.h"
#include "tokenactions.h"

using namespace tolvane::test;
namespace p11 = velk::kxsigner::pkcs11;

namespace {

// Runs four token workers, for PIN check, key generation, certificate storing and deletion, and
// compares the code each one reports with what the token holds afterwards. The helpers verifyPin,
// generate, store and deleteObjects each build one worker and hand it to runWorker, which returns
// only after the worker's thread has ended. The fixtures prepare the token and own the signer
// contexts the workers point to, so a context must come from the fixture's context() and stay
// there until the test ends. The second fixture puts a module in between that fails chosen calls
// on demand.
constexpr int32_t slotWithoutToken = 0x7ffffff0;

// Starts the worker, waits for its one result on this (GUI) thread, then for its end.
template <typename Worker, typename Signal, typename Receive>
int runWorker(Worker *worker, Signal signal, Receive receive)
{
    // Queued signals need an application object to be delivered, so it has to exist before the
    // connection is used.
    ensureApplication();
    // The receiver belongs to this thread. Naming it as context makes Qt run the lambda here
    // rather than in the worker's thread, so results and the caller's variables are touched by one
    // thread only.
    QObject receiver;
    int results = 0;
    // The parameter pack lets one helper serve signals of different shapes: finished(int) for
    // three workers and finished(int, QByteArray, QByteArray) for key generation.
    QObject::connect(worker, signal, &receiver, [&](auto... values) {
        ++results;
        receive(values...);
    });
    worker->start();
    EXPECT_TRUE(waitUntil([&] { return results > 0; }, 60000));
    // The callers keep their worker on the stack, and Qt aborts the program when a running QThread
    // is destroyed, so the thread must have ended before this returns.
    EXPECT_TRUE(worker->wait(60000));
    // Delivers a result that was still queued when the thread ended. Without this a worker that
    // reports twice could pass the count below.
    QCoreApplication::processEvents();
    EXPECT_EQ(results, 1);
    return results;
}

int verifyPin(p11::SignerContext *context)
{
    // -1 stays in place when no result arrives, and no test expects it, so a silent worker cannot
    // look like success. The helpers below start from the same value.
    int result = -1;
    Action_VerifyPIN worker(context);
    runWorker(&worker, &Action_VerifyPIN::finished, [&](int code) { result = code; });
    return result;
}

struct GeneratedKey {
    int result = -1;
    QByteArray modulus, exponent;
};

GeneratedKey generate(p11::SignerContext *context, const QByteArray &id, const QString &label)
{
    GeneratedKey key;
    Action_GenerateRsaKeys worker(context, id, label);
    runWorker(&worker, &Action_GenerateRsaKeys::finished, [&](int code, QByteArray modulus, QByteArray exponent) {
        key = {code, modulus, exponent};
    });
    return key;
}

int store(p11::SignerContext *context, const QByteArray &id, const QString &label, const QByteArray &der)
{
    int result = -1;
    Action_StoreCertificate worker(context, id, label, der);
    runWorker(&worker, &Action_StoreCertificate::finished, [&](int code) { result = code; });
    return result;
}

int deleteObjects(p11::SignerContext *context, const QString &serial)
{
    int result = -1;
    Action_DeleteCertificateObjects worker(context, serial);
    runWorker(&worker, &Action_DeleteCertificateObjects::finished, [&](int code) { result = code; });
    return result;
}

// Returns the first object whose kind starts with kindPrefix and whose label matches exactly, or
// null. The pointer leads into the given vector, so the caller must keep that vector alive as long
// as it uses the object.
const ToolObject *findObject(const std::vector<ToolObject> &objects, const std::string &kindPrefix,
                             const std::string &label)
{
    for (const ToolObject &object : objects)
        if (object.kind.rfind(kindPrefix, 0) == 0 && object.label == label)
            return &object;
    return nullptr;
}

class TokenWorkers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        hsm.createStandardTokens();
        slot = slotOfTokenLabel(softHsmPath(), "Tolvane Test");
        // A negative slot means the token was not found. Stopping here matters because context()
        // reads a negative slotId as a request for this very field.
        ASSERT_GE(slot, 0);
    }

    // Each call prepares a new context, so a login made by one worker is not carried to the next
    // through a shared object. slotWithoutToken is positive and therefore passes through instead
    // of being replaced by the default slot.
    p11::SignerContext *context(const std::string &pin = "1234", int32_t slotId = -1,
                                const QString &module = softHsmPath())
    {
        contexts.push_back(std::make_unique<p11::SignerContext>());
        prepareContext(contexts.back().get(), module, slotId < 0 ? slot : slotId, pin);
        return contexts.back().get();
    }

    std::vector<ToolObject> objects() { return toolObjects(hsm, "Tolvane Test"); }

    SoftHsmFixture hsm;
    TempDir files;
    int32_t slot = -1;
    // Workers get plain pointers, so the contexts live here until the test is over. Each is held
    // by unique_ptr, which keeps its address when the vector grows. Declared last, they are
    // destroyed before hsm.
    std::vector<std::unique_ptr<p11::SignerContext>> contexts;
};

TEST_F(TokenWorkers, VerifyPinReportsTheLoginResult)
{
    EXPECT_EQ(verifyPin(context("1234")), 0);
    EXPECT_EQ(verifyPin(context("9999")), 0xA0);
    // The correct PIN must work again after the refused one: a single wrong attempt neither locks
    // the token nor leaves a state behind.
    EXPECT_EQ(verifyPin(context("1234")), 0);
}

TEST_F(TokenWorkers, EveryTokenWorkerReportsAThrownCode)
{
    // A proper certificate, so that the codes expected from store below come from the session or
    // the login and not from its input.
    const QByteArray der = hsm.signerCertificate().der;
    // No session on a slot without token: the library throws 33.
    EXPECT_EQ(verifyPin(context("1234", slotWithoutToken)), 33);
    GeneratedKey key = generate(context("1234", slotWithoutToken), "\x01", "x");
    EXPECT_EQ(key.result, 33);
    EXPECT_TRUE(key.modulus.isEmpty() && key.exponent.isEmpty());
    EXPECT_EQ(store(context("1234", slotWithoutToken), "\x01", "x", der), 33);
    EXPECT_EQ(deleteObjects(context("1234", slotWithoutToken), "1"), 33);

    // A refused login is thrown as 27 by the operations that log in first.
    key = generate(context("9999"), "\x0c", "refused");
    EXPECT_EQ(key.result, 27);
    EXPECT_TRUE(key.modulus.isEmpty() && key.exponent.isEmpty());
    EXPECT_EQ(store(context("9999"), "\x0c", "refused", der), 27);
    EXPECT_EQ(deleteObjects(context("9999"), QString::fromStdString(hsm.signerCertificate().serialDecimal)), 27);
    // Six objects is what the token starts with: none of the refused calls added or removed one.
    EXPECT_EQ(objects().size(), 6u);
}

TEST_F(TokenWorkers, GeneratedKeyIsOnTheTokenAsReported)
{
    const GeneratedKey key = generate(context(), QByteArray("\xc1\x02", 2), "generated");
    ASSERT_EQ(key.result, 0);
    // 256 bytes are 2048 bits, the full length of the key without a leading zero byte.
    EXPECT_EQ(key.modulus.size(), 256);
    // The explicit length is needed because the middle byte is zero and would end a plain C string
    // after one byte. The three bytes are 0x010001, or 65537.
    EXPECT_EQ(key.exponent, QByteArray("\x01\x00\x01", 3));

    const std::vector<ToolObject> tokenObjects = objects();
    // The worker was given the label "generated" only; the suffixes for the private and public
    // object are added on the way to the token.
    const ToolObject *privateKey = findObject(tokenObjects, "Private Key", "generated-privatekey");
    ASSERT_TRUE(privateKey && findObject(tokenObjects, "Public Key", "generated-publickey"));
    // pkcs11-tool shows the identifier in hexadecimal, so the two bytes C1 02 appear as c102.
    EXPECT_EQ(privateKey->id, "c102");

    std::string output;
    ASSERT_EQ(hsm.pkcs11Tool("--token-label 'Tolvane Test' --read-object --type pubkey --id c102 -o " +
                                 shellQuote(files.file("public.der")),
                             &output),
              0)
        << output;
    ASSERT_EQ(runCommand("openssl rsa -pubin -inform DER -in " + shellQuote(files.file("public.der")) +
                             " -noout -modulus",
                         &output),
              0)
        << output;
    // openssl prints the modulus in upper-case hexadecimal with a line end, so the reported bytes
    // are brought into that form. Equality shows that the worker returned the modulus of the key
    // stored under this identifier.
    EXPECT_EQ(output, "Modulus=" + key.modulus.toHex().toUpper().toStdString() + "\n");
}

TEST_F(TokenWorkers, StoredCertificateReadsBackFromTheToken)
{
    ASSERT_TRUE(makeSelfSignedDer(files, "stored", "rsa:2048", "/CN=Stored-Holder", "-set_serial 4242"));
    const QByteArray der = readFile(files.file("stored.der"));
    // The capture has to exist before the worker runs, since the listing is logged during the run.
    LogRecordCapture log;
    ASSERT_EQ(store(context(), QByteArray("\xd1", 1), "stored", der), 0);
    EXPECT_TRUE(log.countContaining("Number of objects found on slot") > 0) << log.dump();

    const std::vector<ToolObject> tokenObjects = objects();
    const ToolObject *certificate = findObject(tokenObjects, "Certificate", "stored-certificate");
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->id, "d1");
    std::string read;
    ASSERT_EQ(hsm.pkcs11Tool("--token-label 'Tolvane Test' --read-object --type cert --id d1", &read), 0);
    // Compares every byte: the token must return the certificate exactly as it was handed in.
    EXPECT_EQ(QByteArray::fromStdString(read), der);

    // A DER without subject, issuer and serial number is not stored.
    EXPECT_EQ(store(context(), QByteArray("\xd2", 1), "broken", QByteArray("\x30\x03\x02\x01\x01", 5)), 32);
    EXPECT_FALSE(findObject(objects(), "Certificate", "broken-certificate"));
}

TEST_F(TokenWorkers, DeletionRemovesTheCertificatesObjects)
{
    const std::string serial = hsm.signerCertificate().serialDecimal;
    ASSERT_EQ(deleteObjects(context(), QString::fromStdString(serial)), 0);
    // The signer's objects share the identifier 01, so none with it may be left, whatever its
    // kind.
    for (const ToolObject &object : objects())
        EXPECT_NE(object.id, "01") << object.kind << " " << object.label;
    // Three of the six initial objects remain, which shows that the deletion did not reach beyond
    // the chosen certificate's objects.
    EXPECT_EQ(objects().size(), 3u);

    // Nothing has that serial number any more.
    EXPECT_EQ(deleteObjects(context(), QString::fromStdString(serial)), 516);
}

// The worker's result is the operation's own, even though the object listing after it succeeds.
class TokenWorkersOnFaultyToken : public FaultModuleTokens {
protected:
    // As in TokenWorkers, but the context loads the fault-injecting module, which stands in front
    // of the same kind of token.
    p11::SignerContext *context()
    {
        contexts.push_back(std::make_unique<p11::SignerContext>());
        prepareContext(contexts.back().get(), faultModulePath(), slot, "1234");
        return contexts.back().get();
    }

    std::vector<std::unique_ptr<p11::SignerContext>> contexts;
};

TEST_F(TokenWorkersOnFaultyToken, RefusedStoreAndDeletionAreReportedAsSuch)
{
    TempDir files;
    ASSERT_TRUE(makeSelfSignedDer(files, "refused", "rsa:2048", "/CN=Refused", "-set_serial 77"));
    // Set before the worker starts. The failure is limited to certificate objects, and the worker
    // must pass on this very code rather than a general one.
    faults->createRv = CKR_TEMPLATE_INCONSISTENT;
    faults->createFailClass = CKO_CERTIFICATE;
    LogRecordCapture log;
    EXPECT_EQ(store(context(), QByteArray("\xe1", 1), "refused", readFile(files.file("refused.der"))),
              static_cast<int>(CKR_TEMPLATE_INCONSISTENT));
    // The listing ran after the refused store, so its own success must not have replaced the error
    // code.
    EXPECT_TRUE(log.countContaining("Number of objects found on slot") > 0) << log.dump();

    faults->destroyRv = CKR_ACTION_PROHIBITED;
    // Here only destroying a private key fails. The deletion handles several objects, and one
    // refusal among them has to decide the result.
    faults->destroyFailClass = CKO_PRIVATE_KEY;
    // Without clearing, the listing logged by the store above would satisfy the check for the
    // deletion.
    log.clear();
    EXPECT_EQ(deleteObjects(context(), QString::fromStdString(hsm.signerCertificate().serialDecimal)),
              static_cast<int>(CKR_ACTION_PROHIBITED));
    EXPECT_TRUE(log.countContaining("Number of objects found on slot") > 0) << log.dump();
}

} // namespace
