// Storing keys and certificates and generating key pairs on SoftHSM2: read back with
// pkcs11-tool, and the stored key's signatures checked with openssl.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <QCryptographicHash>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "token-test-support.h"
#include "velk-certificate.h"
#include "velk-pkcs11-admin.h"
#include "velk-pkcs11-store.h"
#include "velk-signer.h"
#include "key-pool.h"

using namespace tolvane::test;
namespace p11 = velk::kxsigner::pkcs11;

namespace {

// An RSA key made with openssl, its parts, and a certificate for it.
struct ImportedKey {
    // Unsigned big-endian bytes without leading zeros, as BN_bn2bin writes them. The parts depend
    // on order: dp belongs to p, dq to q, and qinv is the inverse of q modulo p, so exchanging any
    // two breaks the set.
    QByteArray n, e, d, p, q, dp, dq, qinv;
    QByteArray certificateDer;
    std::string certificatePath;
    // The serial as buildCertificateFromData writes it, which is the form that signing and
    // deletion by serial number are given.
    std::string serialDecimal;
};

// Reads one key component by its OpenSSL parameter name and throws if the key has none, so a
// missing part ends the test instead of turning into an empty array.
QByteArray bignumParameter(EVP_PKEY *key, const char *name)
{
    // Starts as null so that EVP_PKEY_get_bn_param allocates the number; this function then owns
    // it and must free it.
    BIGNUM *value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1)
        throw std::runtime_error(std::string("no key parameter ") + name);
    // BN_num_bytes is the shortest length that holds the value: 65537 takes three bytes, 01 00 01.
    QByteArray bytes(BN_num_bytes(value), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char *>(bytes.data()));
    // Clears the memory before freeing it, since the same path carries the private parts.
    BN_clear_free(value);
    return bytes;
}

// Has openssl certify a pooled key, then reads the certificate and key files back for their bytes.
// The name and serial go into the shell command unquoted, so both must be plain words; the serial
// may be decimal or hex with 0x.
ImportedKey makeKey(const TempDir &files, const std::string &name, const std::string &serial)
{
    const std::string key = files.file(name + ".key"), certificate = files.file(name + ".pem");
    std::string output;
    // With -key given, -keyout writes that key to the test's own directory, and -nodes leaves it
    // unencrypted so that it can be read below without a passphrase.
    if (runCommand("openssl req -x509 -key " + shellQuote(nextPooledRsaKey(2048)) + " -nodes -keyout " +
                       shellQuote(key) + " -subj /CN=" + name + " -days 30 -set_serial " + serial + " -out " +
                       shellQuote(certificate),
                   &output) != 0)
        throw std::runtime_error(output);

    ImportedKey imported;
    imported.certificatePath = certificate;
    if (runCommand("openssl x509 -outform DER -in " + shellQuote(certificate) + " -out " +
                       shellQuote(certificate + ".der"),
                   &output) != 0)
        throw std::runtime_error(output);
    imported.certificateDer = readFile(certificate + ".der");
    velk::x509::Certificate record;
    // The product's own parser supplies the serial, so later lookups by serial compare text of the
    // same form.
    if (velk::x509::buildCertificateFromData(imported.certificateDer, &record) != 0)
        throw std::runtime_error("certificate does not parse");
    imported.serialDecimal = record.serialNumber;

    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(key.c_str(), "r"), fclose);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> pkey(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
    if (!pkey)
        throw std::runtime_error("key does not parse");
    imported.n = bignumParameter(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    imported.e = bignumParameter(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    imported.d = bignumParameter(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
    imported.p = bignumParameter(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    imported.q = bignumParameter(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    imported.dp = bignumParameter(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    imported.dq = bignumParameter(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    imported.qinv = bignumParameter(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return imported;
}

class TokenStoring : public ::testing::Test {
protected:
    // The slot is looked up by label because SoftHSM2 chooses the slot number when the token is
    // initialized. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        hsm.addToken("Store Token", "12345678", "1234");
        slot = slotOfTokenLabel(softHsmPath(), "Store Token");
        ASSERT_GE(slot, 0);
    }

    // Gives each operation a fresh context, so no session state carries over from the one before.
    // The fixture keeps ownership; the pointer stays valid until the test ends, even when the
    // vector grows, because the vector holds pointers.
    p11::SignerContext *context(const std::string &pin = "1234")
    {
        contexts.emplace_back(new p11::SignerContext);
        prepareContext(contexts.back().get(), softHsmPath(), slot, pin);
        return contexts.back().get();
    }

    // Returns the first object whose kind starts with the prefix and whose label is equal, or
    // null. Labels are compared whole, so "solo" does not match "solo-certificate". The result
    // points into the given vector, which must outlive it.
    const ToolObject *find(const std::vector<ToolObject> &objects, const std::string &kindPrefix,
                           const std::string &label)
    {
        for (const auto &object : objects) {
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            if (object.kind.rfind(kindPrefix, 0) == 0 && object.label == label)
                return &object;
        }
        return nullptr;
    }

    // Signs a content's digest with the certificate's key through the signing operation and
    // checks it with openssl against the certificate.
    void expectVerifiableSignature(const ImportedKey &key)
    {
        const QByteArray content = "content signed with a stored key";
        writeFile(files.file("content.bin"), content);
        QByteArray signature;
        // The token gets a digest while openssl hashes the content file itself, so the two agree
        // only if the digest was signed as SHA-256. A failed assertion leaves this helper only;
        // the calling test goes on.
        ASSERT_EQ(p11::signPKCS1_Padding_1_5("softhsm", softHsmPath(), "1234", key.serialDecimal, slot,
                                             QCryptographicHash::hash(content, QCryptographicHash::Sha256),
                                             &signature),
                  0);
        writeFile(files.file("sig.bin"), signature);
        std::string output;
        // The public key comes from the certificate file, not from the token, so success shows
        // that the private key used on the token belongs to this certificate.
        EXPECT_EQ(runCommand("openssl dgst -sha256 -verify " + shellQuote(publicKeyOf(key.certificatePath)) +
                                 " -signature " + shellQuote(files.file("sig.bin")) + " " +
                                 shellQuote(files.file("content.bin")),
                             &output),
                  0)
            << output;
    }

    SoftHsmFixture hsm;
    TempDir files;
    int32_t slot = -1;
    std::vector<std::unique_ptr<p11::SignerContext>> contexts;
};

TEST_F(TokenStoring, GeneratedKeyPairIsReadBackByPkcs11Tool)
{
    QByteArray modulus, exponent;
    // The CKA_ID is raw bytes with an explicit length; pkcs11-tool shows these two as "a1b2".
    ASSERT_EQ(p11::generateRsaKeyPair(context(), QByteArray("\xa1\xb2", 2), QStringLiteral("gen"), modulus, exponent),
              0);
    EXPECT_EQ(modulus.size(), 256);
    EXPECT_EQ(exponent.toHex(), QByteArray("010001"));

    const std::vector<ToolObject> objects = toolObjects(hsm, "Store Token");
    const ToolObject *publicKey = find(objects, "Public Key", "gen-publickey");
    const ToolObject *privateKey = find(objects, "Private Key", "gen-privatekey");
    ASSERT_TRUE(publicKey && privateKey);
    EXPECT_EQ(publicKey->id, "a1b2");
    EXPECT_EQ(privateKey->id, "a1b2");
    // This flag holds only for a key generated on the token whose CKA_EXTRACTABLE was never true;
    // an imported key cannot have it.
    EXPECT_NE(privateKey->access.find("never extractable"), std::string::npos) << privateKey->access;
    EXPECT_NE(privateKey->access.find("sensitive"), std::string::npos) << privateKey->access;

    std::string output;
    ASSERT_EQ(hsm.pkcs11Tool("--token-label 'Store Token' --read-object --type pubkey --id a1b2 -o " +
                                 shellQuote(files.file("pub.der")),
                             &output),
              0)
        << output;
    // Compares the modulus handed back by the generation with the one in the stored public key.
    // openssl prints it in upper-case hex, hence toUpper below.
    ASSERT_EQ(runCommand("openssl rsa -pubin -inform DER -in " + shellQuote(files.file("pub.der")) + " -noout -modulus",
                         &output),
              0)
        << output;
    EXPECT_NE(output.find("Modulus=" + modulus.toHex().toUpper().toStdString()), std::string::npos) << output;

    // An empty base label leaves the bare suffixes.
    QByteArray secondModulus, secondExponent;
    ASSERT_EQ(p11::generateRsaKeyPair(context(), QByteArray("\xa3", 1), QString(), secondModulus, secondExponent), 0);
    const std::vector<ToolObject> after = toolObjects(hsm, "Store Token");
    EXPECT_TRUE(find(after, "Public Key", "-publickey"));
    EXPECT_TRUE(find(after, "Private Key", "-privatekey"));
    // A second call must make a new key, not hand back the first.
    EXPECT_NE(secondModulus, modulus);
}

// The key pair as the wizard imports it, and a private key stored alone without its public
// exponent: both sign verifiably once their certificate is stored under the same CKA_ID.
TEST_F(TokenStoring, StoredKeysAndCertificateSignVerifiably)
{
    const ImportedKey pair = makeKey(files, "pair", "0x5a5a01");
    // Modulus and exponent are passed twice: the first pair is for the public key object, the last
    // for the private one. The private exponent d is not passed; the primes and CRT values stand
    // for it.
    ASSERT_EQ(p11::storeRsaKeyPair(context(), QByteArray("\x10\x20", 2), QStringLiteral("imp"), pair.n, pair.e, pair.p,
                                   pair.q, pair.dp, pair.dq, pair.qinv, pair.n, pair.e),
              0);
    ASSERT_EQ(p11::storeRsaCertificate(context(), QByteArray("\x10\x20", 2), QStringLiteral("imp"), pair.certificateDer),
              0);

    const ImportedKey solo = makeKey(files, "solo", "0x5a5a02");
    // The empty last argument is the public exponent left out.
    ASSERT_EQ(p11::storeRsaPrivateKey(context(), QByteArray("\x30", 1), QStringLiteral("solo"), solo.p, solo.q,
                                      solo.dp, solo.dq, solo.qinv, solo.n, QByteArray()),
              0);
    ASSERT_EQ(p11::storeRsaCertificate(context(), QByteArray("\x30", 1), QStringLiteral("solo"), solo.certificateDer),
              0);

    const std::vector<ToolObject> objects = toolObjects(hsm, "Store Token");
    // Three objects for the pair and two for the private key stored alone, which has no public key
    // object.
    EXPECT_EQ(objects.size(), 5u);
    const ToolObject *publicKey = find(objects, "Public Key", "imp-public");
    const ToolObject *privateKey = find(objects, "Private Key", "imp-private");
    const ToolObject *certificate = find(objects, "Certificate", "imp-certificate");
    ASSERT_TRUE(publicKey && privateKey && certificate);
    // The three IDs joined: 1020 three times over, so one comparison covers them all.
    EXPECT_EQ(publicKey->id + privateKey->id + certificate->id, "102010201020");
    // pkcs11-tool writes "extractable" for a key whose CKA_EXTRACTABLE is true.
    EXPECT_EQ(privateKey->access, "sensitive");
    // A private key stored alone keeps the bare label, while the one stored as part of a pair gets
    // "-private".
    EXPECT_TRUE(find(objects, "Private Key", "solo"));
    EXPECT_TRUE(find(objects, "Certificate", "solo-certificate"));

    std::string der;
    ASSERT_EQ(hsm.pkcs11Tool("--token-label 'Store Token' --read-object --type cert --id 1020", &der), 0);
    EXPECT_EQ(QByteArray::fromStdString(der), pair.certificateDer);

    expectVerifiableSignature(pair);
    expectVerifiableSignature(solo);

    // The three objects share the CKA_ID, so deletion by the serial number takes all of them.
    EXPECT_EQ(p11::destroyCertificateObjectsWithCertificateSerialNumber(context(), pair.serialDecimal), 0);
    const std::vector<ToolObject> left = toolObjects(hsm, "Store Token");
    EXPECT_EQ(left.size(), 2u);
    EXPECT_FALSE(find(left, "Private Key", "imp-private"));
}

TEST_F(TokenStoring, RefusedInputCreatesNothing)
{
    const ImportedKey key = makeKey(files, "k", "0x77");
    const QByteArray id("\x44", 1);
    QByteArray otherModulus = key.n;
    // An RSA modulus is odd, and flipping bit 1 keeps it odd and equally long (a last byte of 01
    // becomes 03), so neither length nor parity gives the change away; only comparing it with p *
    // q does.
    otherModulus[otherModulus.size() - 1] = static_cast<char>(otherModulus.at(otherModulus.size() - 1) ^ 0x02);

    EXPECT_EQ(p11::storeRsaCertificate(context(), id, QStringLiteral("bad"), QByteArray("not a certificate")), 32);
    // The first 100 bytes start like a certificate, but the outer DER length announces more than
    // is there.
    EXPECT_EQ(p11::storeRsaCertificate(context(), id, QStringLiteral("bad"), key.certificateDer.left(100)), 32);
    // CRT exponents swapped, a modulus that is not p * q, a public exponent that does not
    // invert d, a missing prime: refused before the module is loaded.
    EXPECT_EQ(p11::storeRsaKeyPair(context(), id, QStringLiteral("bad"), key.n, key.e, key.p, key.q, key.dq, key.dp,
                                   key.qinv, key.n, key.e),
              p11::PKCS11_KEY_PARTS_INVALID);
    // Only the private key's modulus is wrong here and the public one is right, so checking just
    // the first of the two would miss it.
    EXPECT_EQ(p11::storeRsaKeyPair(context(), id, QStringLiteral("bad"), key.n, key.e, key.p, key.q, key.dp, key.dq,
                                   key.qinv, otherModulus, key.e),
              p11::PKCS11_KEY_PARTS_INVALID);
    // The reverse case: the public key's exponent is 3 while the private key's is right.
    EXPECT_EQ(p11::storeRsaKeyPair(context(), id, QStringLiteral("bad"), key.n, QByteArray("\x03", 1), key.p, key.q,
                                   key.dp, key.dq, key.qinv, key.n, key.e),
              p11::PKCS11_KEY_PARTS_INVALID);
    EXPECT_EQ(p11::storeRsaPrivateKey(context(), id, QStringLiteral("bad"), QByteArray(), key.q, key.dp, key.dq,
                                      key.qinv, key.n, key.e),
              p11::PKCS11_KEY_PARTS_INVALID);
    // A wrong PIN is thrown as an int, unlike the codes returned above. The inner catch checks the
    // number and rethrows, so that EXPECT_THROW can check the type and also fail if nothing was
    // thrown.
    EXPECT_THROW(
        {
            try {
                p11::storeRsaCertificate(context("9999"), id, QStringLiteral("bad"), key.certificateDer);
            } catch (int code) {
                EXPECT_EQ(code, 27);
                throw;
            }
        },
        int);
    // The token starts empty in each test, so one listing at the end covers every refusal above.
    EXPECT_TRUE(toolObjects(hsm, "Store Token").empty());
}

// The fault module reaches the same SoftHSM2 token, and only private key creation is made to fail.
// The store is not rolled back: the public key stays, and the caller gets the token's error code.
TEST(TokenStoringFaults, APrivateKeyTheTokenRefusesLeavesThePublicKey)
{
    SoftHsmFixture hsm;
    TempDir files;
    hsm.addToken("Store Token", "12345678", "1234");
    FaultModuleConfig *faults = resetFaultModule();
    const int32_t slot = slotOfTokenLabel(faultModulePath(), "Store Token");
    ASSERT_GE(slot, 0);
    // Set after the slot lookup and limited to one object class, so creating the public key still
    // succeeds.
    faults->createFailClass = CKO_PRIVATE_KEY;
    faults->createRv = CKR_TEMPLATE_INCONSISTENT;

    const ImportedKey key = makeKey(files, "k", "0x78");
    p11::SignerContext context;
    prepareContext(&context, faultModulePath(), slot, "1234");
    // The module's CKR code comes back as the return value here; it is not thrown.
    EXPECT_EQ(p11::storeRsaKeyPair(&context, QByteArray("\x55", 1), QStringLiteral("half"), key.n, key.e, key.p, key.q,
                                   key.dp, key.dq, key.qinv, key.n, key.e),
              static_cast<int>(CKR_TEMPLATE_INCONSISTENT));
    const std::vector<ToolObject> objects = toolObjects(hsm, "Store Token");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].label, "half-public");
    // The session must be closed on the failing path too.
    EXPECT_EQ(faults->openSessions, 0);
}

} // namespace
