/*
 * Checks the SoftHSM2 fixture from outside, with pkcs11-tool and openssl instead of the code under
 * test. The first test creates the standard tokens and compares what the tools report with what
 * the fixture says it stored; the second shows that two fixtures cannot exist at once.
 */
#include <gtest/gtest.h>

#include "softhsm-fixture.h"

using tolvane::test::SoftHsmFixture;

// The standard layout as pkcs11-tool sees it: two tokens, the spare slot, the objects.
TEST(SoftHsmFixture, StandardTokensAreVisibleToPkcs11Tool)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();

    std::string slots;
    ASSERT_EQ(hsm.pkcs11Tool("--list-slots", &slots), 0) << slots;
    EXPECT_NE(slots.find("Tolvane Test"), std::string::npos) << slots;
    EXPECT_NE(slots.find("Second Token"), std::string::npos) << slots;
    EXPECT_NE(slots.find("uninitialized"), std::string::npos) << slots;

    std::string objects;
    ASSERT_EQ(hsm.pkcs11Tool(hsm.loginArguments("Tolvane Test") + " --list-objects", &objects), 0) << objects;
    EXPECT_NE(objects.find("label:      signer"), std::string::npos) << objects;
    EXPECT_NE(objects.find("label:      expired"), std::string::npos) << objects;

    std::string der;
    // Read without logging in, as a certificate is a public object; the bytes must equal the DER
    // the fixture kept.
    ASSERT_EQ(hsm.pkcs11Tool("--token-label 'Tolvane Test' --read-object --type cert --id 01", &der), 0);
    EXPECT_EQ(QByteArray::fromStdString(der), hsm.signerCertificate().der);

    std::string serial;
    // -checkend 0 asks whether the certificate has expired by now and exits with 1 if so, hence
    // the expected status of 1.
    ASSERT_EQ(tolvane::test::runCommand("openssl x509 -noout -serial -in " + hsm.expiredCertificate().certificatePath +
                                            " && openssl x509 -noout -checkend 0 -in " +
                                            hsm.expiredCertificate().certificatePath,
                                        &serial),
              1);
    EXPECT_TRUE(hsm.expiredCertificate().expired);
    EXPECT_FALSE(hsm.signerCertificate().serialDecimal.empty());
    EXPECT_NE(hsm.signerCertificate().serialDecimal, hsm.otherCertificate().serialDecimal);
}

TEST(SoftHsmFixture, OneFixturePerProcess)
{
    SoftHsmFixture hsm;
    // The first fixture is still alive here, so constructing another one must throw.
    EXPECT_THROW(SoftHsmFixture second, std::logic_error);
}
