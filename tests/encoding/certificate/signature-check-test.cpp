// The signature check against signatures python3-cryptography made: PKCS#1 v1.5 over the
// DigestInfo, PSS with the salt length it was made with, ECDSA from the raw r||s a token gives or
// as DER (the AKIS card's path).

#include <gtest/gtest.h>

#include "test-support.h"
#include "velk-signature-check.h"

using namespace tolvane::test;
using velk::x509::SignatureScheme;
using velk::x509::SignedValue;

namespace {

// Checks signature verification against certificates, a digest and signatures that a Python script
// writes into a temporary folder before the first test. The tests read those files by name, put
// the digest into a SignedValue with its scheme and salt length, and compare the answer with the
// expected one. The bytes here go in front of the digest for the cases that sign a DigestInfo.
const QByteArray DIGEST_INFO_PREFIX = QByteArray::fromHex("3031300d060960864801650304020105000420");

class SignatureCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string output;
        // The folder is passed as the script's argument. The script's output is kept so that a
        // failure shows why it stopped.
        ASSERT_EQ(runCommand("/usr/bin/python3 " +
                                 shellQuote(sourcePath("tests/encoding/certificate/signature-reference.py")) + " " +
                                 shellQuote(files().path()),
                             &output),
                  0)
            << output;
    }
    static TempDir &files()
    {
        // Created on first use and then shared, so the setup and the later reads see the same
        // folder.
        static TempDir folder;
        return folder;
    }
    static QByteArray read(const char *name) { return readFile(files().file(name)); }
};

// One row is one check. The salt matters for PSS only, and flip must lie within the signature, as
// it is used as an index unchecked.
struct Case {
    const char *what;
    const char *certificate;
    SignatureScheme scheme;
    bool digestInfo; // the value is the DigestInfo, else the digest
    int salt;
    const char *signature;
    int flip; // index of a byte XOR 0x5a, -1 for none
    bool verifies;
};

} // namespace

TEST_F(SignatureCheck, EachSchemeAcceptsItsOwnSignatureOnly)
{
    // Rows that verify stand beside rows that change one thing: the key, scheme, salt, curve or a
    // byte. In the raw P-256 form r takes bytes 0 to 31 and s 32 to 63, so flips at 5 and 40 hit
    // one number each. In DER the headers push s back by a few bytes, and 60 still falls inside
    // it.
    const std::vector<Case> cases = {
        {"PKCS#1", "rsa.der", SignatureScheme::Pkcs1, true, 0, "pkcs1.sig", -1, true},
        {"PKCS#1 a byte flipped", "rsa.der", SignatureScheme::Pkcs1, true, 0, "pkcs1.sig", 100, false},
        {"PKCS#1 over the bare digest", "rsa.der", SignatureScheme::Pkcs1, false, 0, "pkcs1.sig", -1, false},
        {"PKCS#1 of another key", "rsa.der", SignatureScheme::Pkcs1, true, 0, "other.sig", -1, false},
        {"PKCS#1 read as PSS", "rsa.der", SignatureScheme::Pss, false, 32, "pkcs1.sig", -1, false},
        {"PSS salt 32", "rsa.der", SignatureScheme::Pss, false, 32, "pss32.sig", -1, true},
        {"PSS salt 32 checked with 20", "rsa.der", SignatureScheme::Pss, false, 20, "pss32.sig", -1, false},
        {"PSS a byte flipped", "rsa.der", SignatureScheme::Pss, false, 32, "pss32.sig", 0, false},
        {"ECDSA P-256 r||s", "ec256.der", SignatureScheme::Ecdsa, false, 0, "ec256.sig", -1, true},
        {"ECDSA P-256 r flipped", "ec256.der", SignatureScheme::Ecdsa, false, 0, "ec256.sig", 5, false},
        {"ECDSA P-256 s flipped", "ec256.der", SignatureScheme::Ecdsa, false, 0, "ec256.sig", 40, false},
        {"ECDSA P-256 as DER", "ec256.der", SignatureScheme::Ecdsa, false, 0, "ec256-der.sig", -1, true},
        {"ECDSA P-256 as DER, s flipped", "ec256.der", SignatureScheme::Ecdsa, false, 0, "ec256-der.sig", 60, false},
        {"ECDSA P-384 r||s", "ec384.der", SignatureScheme::Ecdsa, false, 0, "ec384.sig", -1, true},
        {"ECDSA P-256 under P-384", "ec384.der", SignatureScheme::Ecdsa, false, 0, "ec256.sig", -1, false},
        {"ECDSA under RSA", "rsa.der", SignatureScheme::Ecdsa, false, 0, "ec256.sig", -1, false},
        {"PKCS#1 under EC", "ec256.der", SignatureScheme::Pkcs1, true, 0, "pkcs1.sig", -1, false},
    };
    const QByteArray digest = read("digest.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SignedValue value;
        value.scheme = c.scheme;
        // PKCS#1 v1.5 signs the DigestInfo, while PSS and ECDSA take the bare digest.
        value.value = c.digestInfo ? DIGEST_INFO_PREFIX + digest : digest;
        value.pssSaltLength = c.salt;
        QByteArray signature = read(c.signature);
        // XOR with a value other than zero always changes the byte, so the altered signature
        // cannot equal the original.
        if (c.flip >= 0)
            signature[c.flip] = char(signature[c.flip] ^ 0x5a);
        EXPECT_EQ(velk::x509::signatureVerifies(read(c.certificate), value, signature), c.verifies);
        // A byte more or less never verifies.
        EXPECT_FALSE(velk::x509::signatureVerifies(read(c.certificate), value, signature + QByteArray(1, '\0')));
        EXPECT_FALSE(velk::x509::signatureVerifies(read(c.certificate), value, signature.left(signature.size() - 1)));
    }
    // A certificate that cannot be read makes the check answer false.
    EXPECT_FALSE(velk::x509::signatureVerifies("not a certificate", {SignatureScheme::Pkcs1, digest, 0},
                                               read("pkcs1.sig")));
}

TEST_F(SignatureCheck, TheSignatureLengthIsTheModulusOrTwiceTheField)
{
    // A 2048-bit modulus is 256 bytes; r and s take 32 bytes each for P-256 and 48 each for P-384.
    // For ECDSA this is the raw length, not that of the DER form.
    EXPECT_EQ(velk::x509::signatureLengthOf(read("rsa.der")), 256);
    EXPECT_EQ(velk::x509::signatureLengthOf(read("ec256.der")), 64);
    EXPECT_EQ(velk::x509::signatureLengthOf(read("ec384.der")), 96);
    // 0 marks a certificate that cannot be read, so callers must test for it before using the
    // length.
    EXPECT_EQ(velk::x509::signatureLengthOf("not a certificate"), 0);
}
