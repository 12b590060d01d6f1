// Token signing on the library "akisp11": the signature comes from an AKIS card in a rig
// reader (pcscd, vpcd and the card simulator), with no PKCS#11 module involved.

#include <gtest/gtest.h>

#include <functional>

#include <QCryptographicHash>

#include "akis-rig.h"
#include "card-simulator-client.h"
#include "velk-akis.h"
#include "velk-signer.h"

using namespace tolvane::test;
namespace p11 = velk::kxsigner::pkcs11;

namespace {

constexpr int READER = 1;

class TokenAkisSigning : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CardSimulator::isRunning()) << "the card simulator of the rig is not running";
        CardSimulator::resetAll();
        velk::tolvane::apdu::akis::clearCachedCertificates();
        slot = slotOfRigReader(READER);
        ASSERT_GT(slot, 0);
    }

    TempDir dir;
    int slot = 0;
};

// RSA keys get the SHA-256 DigestInfo, ECC keys the bare SHA-256 digest; openssl verifies
// each against the certificate.
TEST_F(TokenAkisSigning, SignaturesOfEveryKeyKindVerify)
{
    const Credential rsa = makeCredential(dir, "rsa", KeyKind::Rsa2048, "1001");
    const Credential p256 = makeCredential(dir, "p256", KeyKind::P256, "1002");
    const Credential p384 = makeCredential(dir, "p384", KeyKind::P384, "1003");
    CardSimulator::insert(READER, akisCard({rsa, p256, p384}));

    const QByteArray message = "signed on the card through the token signing";
    const struct {
        const Credential *credential;
        QCryptographicHash::Algorithm hash;
        std::string digest;
    } cases[] = {
        {&rsa, QCryptographicHash::Sha256, "sha256"},
        {&p256, QCryptographicHash::Sha256, "sha256"},
        {&p384, QCryptographicHash::Sha256, "sha256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.credential->serial);
        QByteArray signature;
        ASSERT_EQ(p11::signPKCS1_Padding_1_5("akisp11", QString(), "1234", c.credential->serial, slot,
                                             QCryptographicHash::hash(message, c.hash), &signature),
                  0);
        std::string output;
        EXPECT_TRUE(opensslVerifies(dir, *c.credential, c.digest, message, signature, &output)) << output;
    }
}

// A digest that is not 32 bytes is refused with 41 before the card gets a single command.
TEST_F(TokenAkisSigning, ADigestThatIsNotSha256IsRefusedBeforeAnyApdu)
{
    const Credential p384 = makeCredential(dir, "p384", KeyKind::P384, "1004");
    CardSimulator::insert(READER, akisCard({p384}));
    CardSimulator::clearLog(READER);
    for (int length : {20, 48}) {
        QByteArray signature = "untouched";
        try {
            p11::signPKCS1_Padding_1_5("akisp11", QString(), "1234", p384.serial, slot, QByteArray(length, 'd'),
                                       &signature);
            ADD_FAILURE() << "a " << length << "-byte digest was signed";
        } catch (int code) {
            EXPECT_EQ(code, 41);
        }
        EXPECT_EQ(signature, QByteArray("untouched"));
    }
    EXPECT_TRUE(loggedCommands(READER).empty());

    // The log does record what a 32-byte digest sends.
    QByteArray signature;
    ASSERT_EQ(p11::signPKCS1_Padding_1_5("akisp11", QString(), "1234", p384.serial, slot, QByteArray(32, 'd'),
                                         &signature),
              0);
    EXPECT_FALSE(loggedCommands(READER).empty());
}

TEST_F(TokenAkisSigning, CardRefusalsAreThrownAsUnsignedLong)
{
    const Credential rsa = makeCredential(dir, "rsa", KeyKind::Rsa2048, "2001");
    CardSimulator::insert(READER, akisCard({rsa}));
    QByteArray signature = "untouched";
    try {
        p11::signPKCS1_Padding_1_5("akisp11", QString(), "9999", rsa.serial, slot, QByteArray(32, 'd'), &signature);
        ADD_FAILURE() << "a wrong PIN signed";
    } catch (unsigned long code) {
        EXPECT_EQ(code, 27u);
    }
    EXPECT_EQ(signature, QByteArray("untouched"));
}

} // namespace
