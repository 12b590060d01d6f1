/*
 * Checks the SoftHSM2 fixture and the pool of RSA keys from outside, by running pkcs11-tool and
 * openssl and comparing their answers with what the fixture recorded. The fixture tests build the
 * standard tokens, then look at slots, objects, signatures and PIN state through the module. Since
 * a process may hold one fixture at a time, a test that needs two ends the first one's scope
 * before it builds the second. The command output is streamed into most assertions, because the
 * exit status alone says little.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "key-pool.h"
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
    // SoftHSM2 keeps one free slot behind the initialised tokens, and the tool lists it with this
    // word.
    EXPECT_NE(slots.find("uninitialized"), std::string::npos) << slots;

    std::string objects;
    ASSERT_EQ(hsm.pkcs11Tool(hsm.loginArguments("Tolvane Test") + " --list-objects", &objects), 0) << objects;
    EXPECT_NE(objects.find("label:      signer"), std::string::npos) << objects;
    EXPECT_NE(objects.find("label:      expired"), std::string::npos) << objects;

    std::string der;
    // No login here: the certificate has to be readable as a public object.
    ASSERT_EQ(hsm.pkcs11Tool("--token-label 'Tolvane Test' --read-object --type cert --id 01", &der), 0);
    EXPECT_EQ(QByteArray::fromStdString(der), hsm.signerCertificate().der);

    std::string serial;
    // With -checkend 0 openssl exits with 1 when the certificate has already expired, hence the 1
    // expected here instead of 0.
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
    // The refused constructor takes back its own count, so the fixtures of later tests can still
    // be built.
    EXPECT_THROW(SoftHsmFixture second, std::logic_error);
}

// A later fixture of the program gets the stored layout: the same certificates, in a token folder
// of its own whose keys sign for them, and a CA that still issues new ones.
TEST(SoftHsmFixture, ALaterFixtureGetsTheSameObjectsInTokensOfItsOwn)
{
    QByteArray signerDer;
    std::string firstFolder;
    {
        SoftHsmFixture first;
        first.createStandardTokens();
        signerDer = first.signerCertificate().der;
        // Copied out because the folder name is needed after the first fixture is gone.
        firstFolder = first.directory();
    }
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    ASSERT_NE(hsm.directory(), firstFolder);
    EXPECT_EQ(hsm.signerCertificate().der, signerDer);
    for (const auto &certificate : hsm.certificates()) {
        // rfind with position 0 matches only at the start, so this is a prefix test: the paths
        // must lie in the new fixture's folder and not in the stored layout.
        EXPECT_EQ(certificate.certificatePath.rfind(hsm.directory() + "/", 0), 0u) << certificate.certificatePath;
        EXPECT_EQ(certificate.keyPath.rfind(hsm.directory() + "/", 0), 0u) << certificate.keyPath;
    }

    std::string der;
    ASSERT_EQ(hsm.pkcs11Tool("--token-label 'Tolvane Test' --read-object --type cert --id 01", &der), 0);
    EXPECT_EQ(QByteArray::fromStdString(der), signerDer);

    // The token's key signs what the certificate's public key verifies.
    const std::string data = hsm.directory() + "/data", signature = hsm.directory() + "/data.sig";
    tolvane::test::writeFile(data, "signed by the stored layout's key");
    std::string output;
    // The token both hashes and signs here, so openssl gets the plain data file and does the
    // SHA-256 itself when it verifies.
    ASSERT_EQ(hsm.pkcs11Tool(hsm.loginArguments("Tolvane Test") + " --sign --id 01 -m SHA256-RSA-PKCS -i " + data +
                                 " -o " + signature,
                             &output),
              0)
        << output;
    ASSERT_EQ(tolvane::test::runCommand("openssl x509 -in " + hsm.signerCertificate().certificatePath +
                                            " -pubkey -noout > " + hsm.directory() + "/signer.pub && openssl dgst "
                                            "-sha256 -verify " + hsm.directory() + "/signer.pub -signature " +
                                            signature + " " + data,
                                        &output),
              0)
        << output;

    // A wrong PIN is counted on this fixture's token alone; a new certificate is issued by the CA.
    EXPECT_NE(hsm.pkcs11Tool("--token-label 'Tolvane Test' --login --pin 9999 --list-objects"), 0);
    // SoftHSM2 raises this flag after a failed login and drops it after a good one, so it must be
    // read before the next login to this token.
    EXPECT_TRUE(hsm.pinCountLow("Tolvane Test"));
    const auto added = hsm.addKeyPairWithCertificate("Second Token", "added", QByteArray::fromHex("07"));
    ASSERT_EQ(tolvane::test::runCommand("openssl verify -CAfile " + hsm.caCertificatePath() + " " +
                                            added.certificatePath,
                                        &output),
              0)
        << output;
    // The new certificate is the last in the list, so the loop stops one short of it. The serials
    // differ because the counter continues from the stored layout.
    for (std::size_t i = 0; i + 1 < hsm.certificates().size(); ++i)
        EXPECT_NE(hsm.certificates()[i].serialDecimal, added.serialDecimal);
}

// The pooled keys a process takes are whole RSA keys of the size asked for, each a key of its own.
TEST(KeyPool, AProcessGetsDistinctWholeKeysOfTheSizeItAsks)
{
    using namespace tolvane::test;
    // Two RSA keys with the same modulus are the same key, so a failed insert shows a repeat.
    std::set<std::string> moduli;
    for (int taken = 0; taken < 3; ++taken) {
        const std::string key = shellQuote(nextPooledRsaKey(1024));
        std::string output;
        ASSERT_EQ(runCommand("openssl pkey -in " + key + " -check -noout", &output), 0) << output;
        output.clear();
        ASSERT_EQ(runCommand("openssl pkey -in " + key + " -text -noout", &output), 0) << output;
        // The bracket is left open because openssl versions differ in what follows "bit".
        EXPECT_NE(output.find("Private-Key: (1024 bit"), std::string::npos) << output;
        output.clear();
        ASSERT_EQ(runCommand("openssl rsa -in " + key + " -modulus -noout", &output), 0) << output;
        EXPECT_TRUE(moduli.insert(output).second) << "taken twice: " << output;
    }
}
