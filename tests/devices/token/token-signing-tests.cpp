// Token signing on SoftHSM2: the signature and its DigestInfo as openssl sees them, the
// signing error codes, and the refusals that must come before any login.

#include <gtest/gtest.h>

#include <functional>

#include <QCryptographicHash>

#include "digest-info.h"
#include "pkcs11-test-support.h"
#include "token-test-support.h"
#include "velk-certificate.h"
#include "velk-pkcs11-sign.h"
#include "velk-signer.h"

using namespace tolvane::test;
namespace p11 = velk::kxsigner::pkcs11;

namespace {

// What a signing call threw: the type matters to the callers as much as the number.
struct Outcome {
    enum Kind { Returned, ThrewInt, ThrewUnsignedLong, ThrewOther } kind;
    unsigned long value;
};

Outcome run(const std::function<int()> &call)
{
    try {
        return {Outcome::Returned, static_cast<unsigned long>(call())};
    } catch (int code) {
        return {Outcome::ThrewInt, static_cast<unsigned long>(code)};
    } catch (unsigned long code) {
        return {Outcome::ThrewUnsignedLong, code};
    } catch (...) {
        return {Outcome::ThrewOther, 0};
    }
}


class TokenSigning : public ::testing::Test {
protected:
    void SetUp() override
    {
        hsm.createStandardTokens();
        slot = slotOfTokenLabel(softHsmPath(), "Tolvane Test");
        ASSERT_GE(slot, 0);
    }

    Outcome sign(const std::string &serial, const std::string &pin, QByteArray *signature,
                 const QByteArray &digest = randomBytes(32), const QString &module = softHsmPath())
    {
        return run([&] {
            return p11::signPKCS1_Padding_1_5("softhsm", module, pin, serial, slot, digest, signature);
        });
    }

    // The bytes openssl recovers from the signature with the certificate's public key.
    QByteArray recovered(const QByteArray &signature, const HsmCertificate &certificate)
    {
        writeFile(files.file("sig.bin"), signature);
        std::string output;
        const int rc = runCommand("openssl pkeyutl -verifyrecover -pubin -inkey " +
                                      shellQuote(publicKeyOf(certificate.certificatePath)) + " -in " +
                                      shellQuote(files.file("sig.bin")) + " -out " + shellQuote(files.file("rec.bin")),
                                  &output);
        EXPECT_EQ(rc, 0) << output;
        return rc == 0 ? readFile(files.file("rec.bin")) : QByteArray();
    }

    SoftHsmFixture hsm;
    TempDir files;
    int32_t slot = -1;
};

TEST_F(TokenSigning, OpensslRecoversTheSha256DigestInfoByteForByte)
{
    {
        const QByteArray digest = randomBytes(32);
        QByteArray signature = "stale";
        const Outcome outcome = sign(hsm.signerCertificate().serialDecimal, "1234", &signature, digest);
        ASSERT_EQ(outcome.kind, Outcome::Returned);
        EXPECT_EQ(outcome.value, 0u);
        EXPECT_EQ(signature.size(), 256);
        EXPECT_EQ(recovered(signature, hsm.signerCertificate()), SHA256_DIGEST_INFO_PREFIX + digest);
    }
}

TEST_F(TokenSigning, TheThreeStepsOfTheSignatureBuildersMakeAVerifiableSignature)
{
    const QByteArray content = "content signed through the three steps";
    writeFile(files.file("content.bin"), content);

    p11::SignerContext context;
    prepareContext(&context, softHsmPath(), slot, "1234");
    ASSERT_EQ(p11::initializeSigningContextForSigning(&context), 0);
    LogCapture log;
    velk::x509::Certificate certificate =
        p11::getCertificateWithProvidedSerialNumber(&context, hsm.signerCertificate().serialDecimal);
    // pkcs11-tool stores CKA_SERIAL_NUMBER: the search answers, the slot is not listed.
    EXPECT_FALSE(log.contains("Number of certificates found on slot")) << log.text();
    EXPECT_EQ(certificate.der, hsm.signerCertificate().der);
    EXPECT_EQ(certificate.label, "signer");
    context.certificate = &certificate;

    velk::kxsigner::Signature signature;
    signature.data = p11::sha256DigestInfo(QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    EXPECT_EQ(p11::signDigestWithProvidedSlotAndCertificate(&context, &signature), 0);
    writeFile(files.file("sig.bin"), signature.signature);

    std::string output;
    EXPECT_EQ(runCommand("openssl dgst -sha256 -verify " + shellQuote(publicKeyOf(hsm.signerCertificate().certificatePath)) +
                             " -signature " + shellQuote(files.file("sig.bin")) + " " +
                             shellQuote(files.file("content.bin")),
                         &output),
              0)
        << output;
}

TEST_F(TokenSigning, FailuresAreThrownWithTheirResponseCodes)
{
    const std::string serial = hsm.signerCertificate().serialDecimal;
    const struct {
        const char *name;
        std::string serial;
        std::string pin;
        QString module;
        Outcome::Kind kind;
        unsigned long code;
    } cases[] = {
        {"wrong PIN", serial, "9999", softHsmPath(), Outcome::ThrewInt, 27},
        {"empty PIN", serial, "", softHsmPath(), Outcome::ThrewInt, 27},
        {"serial no certificate has", "98765432109876543210", "1234", softHsmPath(), Outcome::ThrewInt, 516},
        {"serial written with a leading zero", "0" + serial, "1234", softHsmPath(), Outcome::ThrewInt, 516},
        {"module that cannot be loaded", serial, "1234", QStringLiteral("/nonexistent/module.so"), Outcome::ThrewInt,
         516},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray signature = "untouched";
        const Outcome outcome = sign(c.serial, c.pin, &signature, randomBytes(32), c.module);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.value, c.code);
        EXPECT_EQ(signature, QByteArray("untouched"));
    }
    // After all these failures the token still signs: every path ended its cycle.
    QByteArray signature;
    EXPECT_EQ(sign(serial, "1234", &signature).kind, Outcome::Returned);
    EXPECT_EQ(signature.size(), 256);
}

// A wrong PIN with an expired certificate gives 23, not 27, and SoftHSM2's own record of
// failed logins (the token flag "user PIN count low") stays clear: C_Login never ran.
TEST_F(TokenSigning, ExpiredCertificateIsRefusedWithoutLogin)
{
    ASSERT_FALSE(hsm.pinCountLow("Tolvane Test"));
    QByteArray signature;
    Outcome outcome = sign(hsm.expiredCertificate().serialDecimal, "9999", &signature);
    EXPECT_EQ(outcome.kind, Outcome::ThrewInt);
    EXPECT_EQ(outcome.value, 23u);
    EXPECT_FALSE(hsm.pinCountLow("Tolvane Test"));

    // The probe itself: a login with the wrong PIN does set the flag.
    outcome = sign(hsm.signerCertificate().serialDecimal, "9999", &signature);
    EXPECT_EQ(outcome.value, 27u);
    EXPECT_TRUE(hsm.pinCountLow("Tolvane Test"));
}

// A certificate whose key is neither RSA nor ECC is refused with 12 before the PIN is tried.
TEST_F(TokenSigning, KeyNeitherRsaNorEccIsRefusedBeforeLogin)
{
    ASSERT_TRUE(makeSelfSignedDer(files, "ed", "ed25519", "/CN=Edwards"));
    ASSERT_TRUE(writeObject(hsm, "Tolvane Test", files.file("ed.der"), "--type cert --id 07 --label edwards"));
    velk::x509::Certificate edwards;
    ASSERT_EQ(velk::x509::buildCertificateFromData(readFile(files.file("ed.der")), &edwards), 0);
    ASSERT_TRUE(edwards.publicKeyType.empty());

    QByteArray signature;
    const Outcome outcome = sign(edwards.serialNumber, "9999", &signature);
    EXPECT_EQ(outcome.kind, Outcome::ThrewInt);
    EXPECT_EQ(outcome.value, 12u);
    EXPECT_FALSE(hsm.pinCountLow("Tolvane Test"));
}

// One signature of the standard signer certificate through the fault module.
class TokenSigningFaults : public FaultModuleTokens {
protected:
    Outcome sign(QByteArray *signature)
    {
        return run([&] {
            return p11::signPKCS1_Padding_1_5("softhsm", faultModulePath(), "1234",
                                              hsm.signerCertificate().serialDecimal, slot, randomBytes(32), signature);
        });
    }
};

// A digest that is not 32 bytes would be signed as a SHA-256 DigestInfo no verifier accepts:
// it is refused with 41 before the module sees a single call.
TEST_F(TokenSigningFaults, ADigestThatIsNotSha256IsRefusedBeforeTheModuleIsCalled)
{
    for (int length : {0, 20, 31, 33, 48, 64}) {
        SCOPED_TRACE(length);
        const int functionLists = faults->functionListCalls;
        const int initializations = faults->initializeCalls;
        QByteArray signature = "untouched";
        const Outcome outcome = run([&] {
            return p11::signPKCS1_Padding_1_5("softhsm", faultModulePath(), "1234",
                                              hsm.signerCertificate().serialDecimal, slot, randomBytes(length),
                                              &signature);
        });
        EXPECT_EQ(outcome.kind, Outcome::ThrewInt);
        EXPECT_EQ(outcome.value, 41u);
        EXPECT_EQ(faults->functionListCalls, functionLists);
        EXPECT_EQ(faults->initializeCalls, initializations);
        EXPECT_EQ(faults->loginCalls, 0);
        EXPECT_EQ(signature, QByteArray("untouched"));
    }
}

TEST_F(TokenSigningFaults, ASignAnswerWithoutBytesIsAFailedSignAndTheCycleEnds)
{
    faults->emptySignature = true;
    const int finalized = faults->finalizeCalls;

    QByteArray signature = "untouched";
    const Outcome outcome = sign(&signature);
    EXPECT_EQ(outcome.kind, Outcome::ThrewUnsignedLong);
    EXPECT_EQ(outcome.value, p11::PKCS11_EMPTY_SIGNATURE);
    EXPECT_EQ(faults->signCalls, 1);
    EXPECT_EQ(faults->openSessions, 0);
    EXPECT_EQ(faults->finalizeCalls, finalized + 1);
    EXPECT_EQ(signature, QByteArray("untouched"));
}

TEST_F(TokenSigningFaults, AFailingLogoutStillEndsTheCycleAndReturnsTheSignature)
{
    faults->logoutRv = CKR_DEVICE_ERROR;
    const int finalized = faults->finalizeCalls;

    QByteArray signature;
    const Outcome outcome = sign(&signature);
    EXPECT_EQ(outcome.kind, Outcome::Returned);
    EXPECT_EQ(signature.size(), 256);
    EXPECT_EQ(faults->openSessions, 0);
    EXPECT_EQ(faults->finalizeCalls, finalized + 1);
}

} // namespace

// The signer certificate is taken from a CKA_SERIAL_NUMBER search when the token answers it,
// without reading the slot's other certificates; the whole listing decides otherwise, and its
// rules hold either way: the first match in the slot's order, and no certificate at all when
// the slot's last certificate object cannot be read.
TEST(SignerCertificateLookup, BySerialNumberSearchWithTheListingsRules)
{
    TempDir dir;
    std::string serial21, serial22, serial23;
    const QByteArray one = makeCertificate(dir, "One", "21", &serial21);
    const QByteArray two = makeCertificate(dir, "Two", "22", &serial22);
    const QByteArray twin = makeCertificate(dir, "Twin", "22");
    const QByteArray three = makeCertificate(dir, "Three", "23", &serial23);
    const QByteArray der21 = QByteArray::fromHex("020121"), der22 = QByteArray::fromHex("020122");
    struct Object {
        const QByteArray *der;
        const char *label;
        QByteArray serialAttribute; // empty: no CKA_SERIAL_NUMBER
        bool unreadableId;
    };
    const struct {
        const char *what;
        std::vector<Object> objects;
        std::string serial;
        const char *expectedLabel; // nullptr: 516 thrown
        bool searched;             // answered by the search alone, no whole listing
    } cases[] = {
        {"found by the search", {{&one, "one", der21, false}, {&two, "two", der22, false}, {&three, "three", {}, false}},
         serial22, "two", true},
        {"no attribute: the listing finds it",
         {{&one, "one", der21, false}, {&three, "three", {}, false}}, serial23, "three", false},
        {"two with the serial: the first in the slot's order",
         {{&two, "two", der22, false}, {&twin, "twin", der22, false}}, serial22, "two", true},
        {"an attribute that belies the value is not taken",
         {{&one, "one", der22, false}, {&two, "two", der22, false}}, serial22, "two", true},
        {"the last object unreadable fails as the listing does",
         {{&two, "two", der22, false}, {&three, "three", {}, true}}, serial22, nullptr, true},
        {"a serial with a leading zero matches nothing", {{&two, "two", der22, false}}, "0" + serial22, nullptr, false},
        {"a serial on no object", {{&one, "one", der21, false}}, serial22, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeModule fake;
        fake.reset();
        fake.addSlot(1, "Fake Token");
        for (const Object &object : c.objects) {
            FakeObject &added = fake.addCertificate(*object.der, object.label, object.label, object.serialAttribute);
            if (object.unreadableId)
                added.id.reportedLength = CK_UNAVAILABLE_INFORMATION;
        }
        p11::SignerContext context = contextFor(fake.path());
        context.slotId = 1;
        ASSERT_TRUE(openSessionOn(&context));
        LogCapture log;
        std::string label;
        const Outcome outcome = run([&] {
            label = p11::getCertificateWithProvidedSerialNumber(&context, c.serial).label;
            return 0;
        });
        if (c.expectedLabel) {
            EXPECT_EQ(outcome.kind, Outcome::Returned);
            EXPECT_EQ(label, c.expectedLabel);
            p11::endModuleCycle(&context);
        } else {
            EXPECT_EQ(outcome.kind, Outcome::ThrewInt);
            EXPECT_EQ(outcome.value, 516u);
            EXPECT_TRUE(log.contains("Cannot retrieve signing certificate - cancelling task")) << log.text();
        }
        EXPECT_EQ(log.contains("Number of certificates found on slot"), !c.searched) << log.text();
        if (c.searched) {
            // Records of certificates other than the one taken are gone with the listing.
            EXPECT_LE(log.count("Checking certificate object"), 2) << log.text();
        }
    }
}
