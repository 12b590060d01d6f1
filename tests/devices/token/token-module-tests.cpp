// What SoftHSM2 cannot show, on the scriptable test modules: refused logins (locked,
// expired PIN and others) and a module whose initialisation timed out. And the PIN kept
// out of every log.

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

#include "pkcs11-test-support.h"
#include "token-test-support.h"
#include "velk-pkcs11-admin.h"
#include "velk-pkcs11-slots.h"
#include "velk-pkcs11-store.h"
#include "velk-signer.h"

using namespace tolvane::test;
namespace p11 = velk::kxsigner::pkcs11;

namespace {

// "int 27", "unsigned long 162", "returned 0", ...
std::string outcome(const std::function<int()> &call)
{
    // Handlers match the exact type, as a thrown unsigned long is not converted to int. The type
    // goes into the text, so a comparison covers both the type and the value.
    try {
        return "returned " + std::to_string(call());
    } catch (int code) {
        return "int " + std::to_string(code);
    } catch (unsigned long code) {
        return "unsigned long " + std::to_string(code);
    } catch (...) {
        return "other exception";
    }
}

TEST(TokenLogin, RefusedLoginsMapToTheirCodesAndEndTheCycle)
{
    TempDir dir;
    FakeModule module;
    module.addSlot(7, "Fake Token");
    std::string serial;
    module.addCertificate(makeCertificate(dir, "Fake Signer", "0a1b", &serial), "fake", QByteArray("\x01", 1));

    // The first four refusals become a thrown int; CKR_PIN_LEN_RANGE (0xA2) keeps its PKCS#11
    // value 162 and is thrown as unsigned long. verifyPIN returns the module's code in all five
    // rows, such as 164 for CKR_PIN_LOCKED (0xA4).
    const struct {
        CK_RV login;
        const char *signing;   // signing, object listing and storing throw this
        const char *verifyPin; // verifyPIN returns the login code
    } cases[] = {
        {CKR_PIN_INCORRECT, "int 27", "returned 160"}, {CKR_PIN_INVALID, "int 27", "returned 161"},
        {CKR_PIN_EXPIRED, "int 39", "returned 163"},   {CKR_PIN_LOCKED, "int 38", "returned 164"},
        {CKR_PIN_LEN_RANGE, "unsigned long 162", "returned 162"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.login);
        module->loginRv = c.login;
        // The counters run on across the rows, so each row is measured from its own start.
        const int logins = module->loginCalls, finalized = module->finalizeCalls;

        QByteArray signature;
        EXPECT_EQ(outcome([&] {
                      return p11::signPKCS1_Padding_1_5("test", module.path(), "1111", serial, 7, QByteArray(32, 'd'),
                                                        &signature);
                  }),
                  c.signing);
        p11::SignerContext listing = contextFor(module.path());
        listing.slotId = 7;
        EXPECT_EQ(outcome([&] { return p11::listAllObjectsWithLogin(&listing); }), c.signing);
        p11::SignerContext storing = contextFor(module.path());
        storing.slotId = 7;
        EXPECT_EQ(outcome([&] {
                      // "x" is no certificate, yet the refused login must be what the caller hears
                      // about.
                      return p11::storeRsaCertificate(&storing, QByteArray("\x01", 1), "x", QByteArray("x"));
                  }),
                  c.signing);
        p11::SignerContext verifying = contextFor(module.path());
        verifying.slotId = 7;
        EXPECT_EQ(outcome([&] { return p11::verifyPIN(&verifying); }), c.verifyPin);

        // Four operations, four logins: a refused PIN is not tried a second time, which on a real
        // token would use up another attempt. Each operation also ends with its own C_Finalize.
        EXPECT_EQ(module->loginCalls, logins + 4);
        EXPECT_EQ(module->finalizeCalls, finalized + 4);
        EXPECT_EQ(module->openSessions, 0);
    }
}

// After its initialisation timed out, a module is never called again: signing ends in 516,
// administration and storing stop with 33, the token description stays empty.
TEST(TokenTimeout, AModuleThatTimedOutIsNotCalledAgain)
{
    TempDir dir;
    FakeModule module(TOLVANE_BLOCKING_MODULE);
    module.addSlot(3, "Slow Token");
    std::string serial;
    module.addCertificate(makeCertificate(dir, "Slow Signer", "0c0d", &serial), "slow", QByteArray("\x01", 1));

    QByteArray signature;
    EXPECT_EQ(outcome([&] {
                  return p11::signPKCS1_Padding_1_5("slow", module.path(), "1111", serial, 3, QByteArray(32, 'd'),
                                                    &signature);
              }),
              "int 516");
    // Taken after the call that timed out; the comparison at the end shows that nothing entered
    // the module since.
    const int calls = module->calls;

    // Each operation gets a context of its own, so none can be refused because of what an earlier
    // one left in it.
    auto context = [&] {
        p11::SignerContext c = contextFor(module.path(), "slow");
        c.slotId = 3;
        c.pin = "1111";
        return c;
    };
    p11::SignerContext verifying = context(), listing = context(), destroying = context(), storing = context(),
                       generating = context(), describing = context();
    EXPECT_EQ(outcome([&] { return p11::verifyPIN(&verifying); }), "int 33");
    EXPECT_EQ(outcome([&] { return p11::listAllObjectsWithLogin(&listing); }), "int 33");
    EXPECT_EQ(outcome([&] { return p11::destroyCertificateObjectsWithCertificateSerialNumber(&destroying, serial); }),
              "int 33");
    EXPECT_EQ(outcome([&] { return p11::storeRsaCertificate(&storing, QByteArray("\x01", 1), "x", QByteArray()); }),
              "int 33");
    QByteArray modulus, exponent;
    EXPECT_EQ(outcome([&] {
                  return p11::generateRsaKeyPair(&generating, QByteArray("\x01", 1), "x", modulus, exponent);
              }),
              "int 33");
    // Filled in advance, so that empty fields afterwards prove they were cleared. Unlike the calls
    // above, getTokenInfo returns its code and does not throw.
    p11::TokenInfo info{"a", "b", "c", "d"};
    EXPECT_EQ(p11::getTokenInfo(&describing, &info), static_cast<int>(p11::PKCS11_NOT_INITIALIZED));
    EXPECT_EQ(info.label + info.manufacturerID + info.serialNumber + info.model, "");
    EXPECT_EQ(outcome([&] {
                  return p11::signPKCS1_Padding_1_5("slow", module.path(), "1111", serial, 3, QByteArray(32, 'd'),
                                                    &signature);
              }),
              "int 516");

    EXPECT_EQ(module->calls, calls);
    // C_Finalize is left out as well, since the C_Initialize that timed out may still be running
    // inside the module.
    EXPECT_EQ(module->finalizeCalls, 0);
}

// A module slow once (a token still enumerating, a daemon starting), then fast: while its late
// C_Initialize runs, each channel answers as for a time-out; once it has returned, the next
// request tries the module again and succeeds, and the log names the module and the time.
TEST(TokenTimeout, AModuleSlowOnceIsTriedAgainOnceItsInitialisationReturned)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    TempDir dir;
    const std::string control = dir.file("control"), release = dir.file("release");
    // Set before the slot lookup, the first use of the module here. The control file does not
    // exist yet, so that lookup is not held up.
    setenv("TOLVANE_TEST_PKCS11_CONTROL", control.c_str(), 1);
    const QString module = QStringLiteral(TOLVANE_TEST_PKCS11_MODULE);
    const int32_t slot = slotOfTokenLabel(module, "Tolvane Test");
    ASSERT_GE(slot, 0);
    const std::string serial = hsm.signerCertificate().serialDecimal;

    QByteArray signature;
    const auto sign = [&] {
        return outcome([&] {
            return p11::signPKCS1_Padding_1_5("slowonce", module, "1234", serial, slot, randomBytes(32), &signature);
        });
    };
    std::vector<velk::x509::Certificate> found;
    const auto list = [&] {
        // Emptied on each run, so the serials checked below come from the last listing alone.
        found.clear();
        p11::SignerContext context;
        prepareContext(&context, module, slot, "1234");
        context.library = "slowonce";
        return outcome([&] { return p11::listCertificatesOnSmartCardSlot(&context, &found); });
    };
    // Both orders are run: whichever channel meets the slow initialisation, the other finds it
    // still running. The code depends on the channel and not on who came first: 516 for signing,
    // 33 for listing.
    const struct {
        const char *firstChannel;
        std::function<std::string()> first, other;
        const char *firstRefusal, *otherRefusal;
    } cases[] = {
        {"signing", sign, list, "int 516", "int 33"},
        {"listing", list, sign, "int 33", "int 516"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.firstChannel);
        // A new capture for each round, so the wait below cannot be met by the message of the
        // round before.
        LogCapture log;
        // Holds C_Initialize until the release file appears. The file left by the previous round
        // has to go before the first call, or the second round would not be held at all.
        writeFile(control, QByteArray::fromStdString("C_Initialize hold " + release + "\n"));
        ::unlink(release.c_str());
        EXPECT_EQ(c.first(), c.firstRefusal);
        EXPECT_EQ(c.other(), c.otherRefusal) << "the late C_Initialize still runs";
        EXPECT_TRUE(p11::isModuleBlocked(module));

        // Fast from now on; the held call returns.
        writeFile(control, QByteArray());
        // The control file is emptied before this, so that the next C_Initialize finds no hold;
        // creating the release file then lets the waiting one return.
        writeFile(release, QByteArray());
        // The message marks the end of the late call. A request sent before it would still be
        // refused, so the checks below have to wait for it.
        ASSERT_TRUE(waitUntil([&] { return log.contains("Slow pkcs11 library slowonce: C_Initialize returned 0 after "); },
                              60000))
            << log.text();
        EXPECT_TRUE(log.contains(" ms, beyond the 5 s bound")) << log.text();
        EXPECT_FALSE(p11::isModuleBlocked(module));

        // Neither channel needs a reset in between: the same closures that were refused above now
        // succeed.
        EXPECT_EQ(sign(), "returned 0") << log.text();
        EXPECT_FALSE(signature.isEmpty());
        EXPECT_EQ(list(), "returned 0");
        std::string serials;
        for (const velk::x509::Certificate &certificate : found)
            serials += certificate.serialNumber + ",";
        // The comma closes each serial, so that 12 is not found in 123.
        EXPECT_NE(serials.find(serial + ","), std::string::npos) << serials;
    }
    // Keeps later tests in this process from picking up the control file of this one.
    unsetenv("TOLVANE_TEST_PKCS11_CONTROL");
}

// The PIN, right or wrong, reaches neither the log nor a toolkit message.
TEST(TokenSecrets, ThePinIsNeverLogged)
{
    // Long enough not to turn up in a log by chance, as a short PIN such as 1234 could within some
    // other number.
    const std::string pin = "73194628", wrongPin = "86421357";
    SoftHsmFixture hsm;
    hsm.addToken("Pin Token", "12345678", pin);
    const HsmCertificate certificate = hsm.addKeyPairWithCertificate("Pin Token", "k", QByteArray("\x01", 1));
    const int32_t slot = slotOfTokenLabel(softHsmPath(), "Pin Token");
    ASSERT_GE(slot, 0);

    // Capturing starts after the token is set up, so only the calls under test are searched.
    LogCapture log;
    QtMessageCapture messages;
    for (const std::string &tried : {pin, wrongPin}) {
        p11::SignerContext verifying, listing;
        prepareContext(&verifying, softHsmPath(), slot, tried);
        prepareContext(&listing, softHsmPath(), slot, tried);
        // The results are dropped on purpose: outcome() swallows what the wrong PIN throws, so the
        // loop goes on to the next call.
        outcome([&] { return p11::verifyPIN(&verifying); });
        outcome([&] { return p11::listAllObjectsWithLogin(&listing); });
        QByteArray signature;
        outcome([&] {
            return p11::signPKCS1_Padding_1_5("softhsm", softHsmPath(), tried, certificate.serialDecimal, slot,
                                              QByteArray(32, 'd'), &signature);
        });
    }
    // Both messages must be there first. They show that the capture works and that a login
    // succeeded and another was refused; with an empty log the checks below would pass without
    // proving anything.
    ASSERT_TRUE(log.contains("Successfully logged in to the smartcard"));
    ASSERT_TRUE(log.contains("Provided PIN is incorrect"));
    for (const std::string &secret : {pin, wrongPin}) {
        EXPECT_FALSE(log.contains(secret)) << log.text();
        EXPECT_FALSE(messages.contains(QString::fromStdString(secret)));
    }
}

} // namespace
