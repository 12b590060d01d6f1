// What SoftHSM2 cannot show, on the scriptable test modules: refused logins (locked,
// expired PIN and others) and a module whose initialisation timed out. And the PIN kept
// out of every log.

#include <gtest/gtest.h>

#include <functional>

#include "pkcs11-test-support.h"
#include "token-test-support.h"
#include "velk-pkcs11-admin.h"
#include "velk-pkcs11-store.h"
#include "velk-signer.h"

using namespace tolvane::test;
namespace p11 = velk::kxsigner::pkcs11;

namespace {

// "int 27", "unsigned long 162", "returned 0", ...
std::string outcome(const std::function<int()> &call)
{
    // A catch clause does not convert between number types, so the text shows the thrown type as
    // well as the value: a code that changed from int to unsigned long would fail the comparison.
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
    // The certificate's serial comes back through the pointer; signing uses it below to name the
    // certificate.
    module.addCertificate(makeCertificate(dir, "Fake Signer", "0a1b", &serial), "fake", QByteArray("\x01", 1));

    // An incorrect and an invalid PIN share int 27, while expired and locked have codes of their
    // own. The length error is thrown unmapped, as the PKCS #11 value: CKR_PIN_LEN_RANGE is 0xA2,
    // or 162. verifyPIN returns the raw value in all five cases.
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
        // The counters run on across the cases, so each case compares with its own starting point:
        // one that begins at 4 logins must end at 8.
        const int logins = module->loginCalls, finalized = module->finalizeCalls;

        QByteArray signature;
        EXPECT_EQ(outcome([&] {
                      return p11::signPKCS1_Padding_1_5("test", module.path(), "1111", serial, 7, QByteArray(32, 'd'),
                                                        &signature);
                  }),
                  c.signing);
        // Each operation gets a context of its own, so nothing an earlier refusal left in one can
        // affect the next.
        p11::SignerContext listing = contextFor(module.path());
        listing.slotId = 7;
        EXPECT_EQ(outcome([&] { return p11::listAllObjectsWithLogin(&listing); }), c.signing);
        p11::SignerContext storing = contextFor(module.path());
        storing.slotId = 7;
        EXPECT_EQ(outcome([&] {
                      return p11::storeRsaCertificate(&storing, QByteArray("\x01", 1), "x", QByteArray("x"));
                  }),
                  c.signing);
        p11::SignerContext verifying = contextFor(module.path());
        verifying.slotId = 7;
        EXPECT_EQ(outcome([&] { return p11::verifyPIN(&verifying); }), c.verifyPin);

        // Signing, listing, storing and verifying make one login each. A higher count would mean
        // that a refused PIN was tried again, which on a real card can use up the remaining tries.
        EXPECT_EQ(module->loginCalls, logins + 4);
        EXPECT_EQ(module->finalizeCalls, finalized + 4);
        // Sessions must be closed on the throwing paths too.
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
    // This call has to come first: it runs into the initialisation timeout that the rest of the
    // test depends on.
    EXPECT_EQ(outcome([&] {
                  return p11::signPKCS1_Padding_1_5("slow", module.path(), "1111", serial, 3, QByteArray(32, 'd'),
                                                    &signature);
              }),
              "int 516");
    // Taken after the timeout, so that any later call into the module shows up as a difference at
    // the end.
    const int calls = module->calls;

    // Uses the same module path and the name "slow" as the signing call, so the operations address
    // the module that timed out.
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
    // Filled with text beforehand, so that empty fields afterwards prove they were cleared and not
    // merely left alone.
    p11::TokenInfo info{"a", "b", "c", "d"};
    // Reports the state by its return value, unlike the operations above, which throw.
    EXPECT_EQ(p11::getTokenInfo(&describing, &info), static_cast<int>(p11::PKCS11_NOT_INITIALIZED));
    // Joined into one string, which is empty only if all four fields are.
    EXPECT_EQ(info.label + info.manufacturerID + info.serialNumber + info.model, "");
    // Signing keeps its own code, 516, on the second attempt as well, although this time the
    // module is not entered.
    EXPECT_EQ(outcome([&] {
                  return p11::signPKCS1_Padding_1_5("slow", module.path(), "1111", serial, 3, QByteArray(32, 'd'),
                                                    &signature);
              }),
              "int 516");

    EXPECT_EQ(module->calls, calls);
    // Not even finalisation may reach the module after the timeout.
    EXPECT_EQ(module->finalizeCalls, 0);
}

// The PIN, right or wrong, reaches neither the log nor a toolkit message.
TEST(TokenSecrets, ThePinIsNeverLogged)
{
    // Long, irregular digits, so that a hit in the log is not a chance match with a slot number, a
    // size or a time.
    const std::string pin = "73194628", wrongPin = "86421357";
    SoftHsmFixture hsm;
    hsm.addToken("Pin Token", "12345678", pin);
    const HsmCertificate certificate = hsm.addKeyPairWithCertificate("Pin Token", "k", QByteArray("\x01", 1));
    const int32_t slot = slotOfTokenLabel(softHsmPath(), "Pin Token");
    ASSERT_GE(slot, 0);

    // Capturing starts after the token is set up, so the searched text comes from the operations
    // below and not from the fixture.
    LogCapture log;
    QtMessageCapture messages;
    // The right PIN goes first and the wrong one second, so both the accepted and the refused
    // login write their messages.
    for (const std::string &tried : {pin, wrongPin}) {
        p11::SignerContext verifying, listing;
        prepareContext(&verifying, softHsmPath(), slot, tried);
        prepareContext(&listing, softHsmPath(), slot, tried);
        // The results are dropped on purpose. outcome() also catches what a refused login throws,
        // which lets the loop reach the remaining operations.
        outcome([&] { return p11::verifyPIN(&verifying); });
        outcome([&] { return p11::listAllObjectsWithLogin(&listing); });
        QByteArray signature;
        outcome([&] {
            return p11::signPKCS1_Padding_1_5("softhsm", softHsmPath(), tried, certificate.serialDecimal, slot,
                                              QByteArray(32, 'd'), &signature);
        });
    }
    // These two messages show that the log was really captured and that both kinds of login took
    // place; an empty log would pass the checks below without proving anything.
    ASSERT_TRUE(log.contains("Successfully logged in to the smartcard"));
    ASSERT_TRUE(log.contains("Provided PIN is incorrect"));
    for (const std::string &secret : {pin, wrongPin}) {
        EXPECT_FALSE(log.contains(secret)) << log.text();
        EXPECT_FALSE(messages.contains(QString::fromStdString(secret)));
    }
}

} // namespace
