// CAdES-BES signatures through the facade on SoftHSM2 tokens, checked with `openssl cms -verify`
// and python3-asn1crypto; the codes the facade lets through and the refusals that come before
// any module is loaded.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>

#include <cstdlib>
#include <ctime>
#include <string>

#include "digest-info.h"
#include "cades-test-support.h"
#include "fault-module-control.h"
#include "kxsigner-facade.h"
#include "log-capture.h"
#include "softhsm-fixture.h"
#include "token-slots.h"

using namespace tolvane::test;
using velk::kxsigner::cades::SignatureProfile;

namespace {

// Signs through the facade with a key on a SoftHSM2 token and judges the result from outside:
// openssl verifies it, cmsShape takes its structure apart, and failing calls are checked by the
// code they throw and the lines they log. The fixture prepares token, key pair, certificate and
// slot in that order, and its sign and signDigest helpers stand for the two ways in, by content
// and by ready digest. Refusals that must come before any module is loaded run against the fault
// module, whose call counters have to stay at zero.
const QString MODULE = QString::fromLatin1(SoftHsmFixture::modulePath());
// A fixed offset rather than local time, so the expected UTC digits, 11:07:09, hold in any zone of
// the machine.
const QDateTime SIGNING_TIME(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::OffsetFromUTC, 3 * 3600);

const char *SHA256 = "2.16.840.1.101.3.4.2.1";
const char *ID_DATA = "1.2.840.113549.1.7.1";
const char *SIGNED_DATA = "1.2.840.113549.1.7.2";
const char *CONTENT_TYPE = "1.2.840.113549.1.9.3";
const char *MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
const char *SIGNING_TIME_OID = "1.2.840.113549.1.9.5";
const char *SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47";
const char *SIGNATURE_POLICY = "1.2.840.113549.1.9.16.2.15";

// A complete profile, of which a test replaces just the part it wants refused. The digest is that
// of a fixed text, not of what the URI names, and the notice has letters outside ASCII, so its
// UTF-8 length is larger than its character count.
SignatureProfile testPolicy()
{
    SignatureProfile profile;
    profile.policyOid = {2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1};
    profile.policyDigestAlgorithmOid = {2, 16, 840, 1, 101, 3, 4, 2, 1};
    profile.policyDigest = QCryptographicHash::hash("policy document", QCryptographicHash::Sha256);
    profile.policyUri = "http://policy.example.test/cades.pdf";
    profile.policyUserNotice = "Test politikası: imza için";
    return profile;
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Signing environment of the tests: the token, one RSA signer on it, its slot and a directory for
// the files openssl works on.
class CadesOnToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        hsm.createStandardTokens();
        HsmCertificateOptions options;
        options.commonName = "CAdES Signer";
        options.subjectSerialNumber = "12345678901";
        options.serialHex = "8A1B2C3D4E5F60718293";  // top bit set: a leading zero octet in DER
        signer = hsm.addKeyPairWithCertificate("Tolvane Test", "cades", QByteArray::fromHex("10"), options);
        // The slot is looked up by label once the token exists, since its id is not known
        // beforehand. A fatal failure here makes gtest skip the test body.
        slot = slotOfTokenLabel(MODULE, "Tolvane Test");
        ASSERT_GE(slot, 0);
    }

    // Signs by content and returns the CMS as hex text, which derOfHex turns back into bytes. An
    // empty serial means the fixture's own signer. The test policy is passed in either case, and
    // the policy flag decides whether it counts.
    std::string sign(const QByteArray &data, bool attached, bool addSigningTime, bool policy,
                     const std::string &serial = "", const std::string &pin = "1234", const QString &module = MODULE)
    {
        return velk::kxsigner::signCaDES_BES("softhsm", module, pin, serial.empty() ? signer.serialDecimal : serial,
                                             slot, addSigningTime, SIGNING_TIME, policy, testPolicy(), data,
                                             attached);
    }

    // Signs by ready digest, given as hex digits. It is a C string so that a null pointer can be
    // passed too, and the profile is a parameter so that a bad one can be. There is no attached
    // choice: the result is a detached signature.
    std::string signDigest(const char *digestHex, bool addSigningTime, bool policy, const std::string &serial = "",
                           const std::string &pin = "1234", const QString &module = MODULE,
                           const SignatureProfile &profile = testPolicy())
    {
        return velk::kxsigner::signCaDES_BES_WithDigestAsBase64("softhsm", module, pin,
                                                                serial.empty() ? signer.serialDecimal : serial, slot,
                                                                addSigningTime, SIGNING_TIME, policy, profile,
                                                                digestHex);
    }

    SoftHsmFixture hsm;
    HsmCertificate signer;
    int32_t slot = -1;
    TempDir files;
};

// Puts the process's TZ back when it goes, also when an assertion returns early.
class ZoneRestorer {
public:
    // saved_ keeps an unset TZ apart from an empty one. The value is copied into a string, since
    // the environment that getenv points into is changed by setenv.
    ZoneRestorer() : saved_(std::getenv("TZ") != nullptr), previous_(saved_ ? std::getenv("TZ") : "") {}
    ~ZoneRestorer()
    {
        if (saved_)
            setenv("TZ", previous_.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library read TZ again; changing the variable alone might leave the old zone
        // in effect.
        tzset();
    }
    ZoneRestorer(const ZoneRestorer &) = delete;
    ZoneRestorer &operator=(const ZoneRestorer &) = delete;

private:
    // Declared before previous_, whose initializer reads it: members are initialized in
    // declaration order.
    bool saved_;
    std::string previous_;
};

} // namespace

TEST_F(CadesOnToken, SignaturesVerifyAndHaveTheCadesBesShape)
{
    const QByteArray data = "Tolvane CAdES content\r\nwith a CR LF and \x00 a NUL byte";
    const QByteArray certificateDigest = QCryptographicHash::hash(signer.der, QCryptographicHash::Sha256);
    for (bool attached : {true, false}) {
        for (bool addSigningTime : {false, true}) {
            for (bool policy : {false, true}) {
                SCOPED_TRACE(std::string(attached ? "attached" : "detached") + (addSigningTime ? " time" : "") +
                             (policy ? " policy" : ""));
                const QByteArray der = derOfHex(sign(data, attached, addSigningTime, policy));

                std::string output;
                EXPECT_TRUE(cmsVerifies(files, der, attached ? nullptr : &data, hsm.caCertificatePath(), &output))
                    << output;
                // Changed content must not verify: other detached bytes, or a byte of the attached ones.
                const QByteArray other = data + "!";
                QByteArray changed = der;
                // For attached content one byte inside the DER is overwritten, the fourth of the
                // content: in "Tolvane" the v becomes X. The length stays the same, so the
                // structure still parses and only the digest is off. For detached content the DER
                // is left alone and other bytes are given with it.
                if (attached)
                    changed[changed.indexOf(data) + 3] = 'X';
                EXPECT_FALSE(cmsVerifies(files, changed, attached ? nullptr : &other, hsm.caCertificatePath(), &output))
                    << "changed content verifies";

                std::string error;
                const QJsonObject shape = cmsShape(files, der, &error);
                ASSERT_FALSE(shape.isEmpty()) << error;
                EXPECT_EQ(shape["contentType"].toString(), SIGNED_DATA);
                EXPECT_EQ(shape["version"].toInt(), 1);
                EXPECT_EQ(shape["digestAlgorithmsDer"].toString(), "310f300d06096086480165030402010500");
                EXPECT_EQ(shape["encapContentType"].toString(), ID_DATA);
                // A null value reads as an empty string here; whether content is absent or just
                // empty is told apart in AttachedOverEmptyDataCarriesEmptyContent.
                EXPECT_EQ(shape["eContent"].toString(), attached ? hex(data) : QString());
                EXPECT_EQ(shape["certificateCount"].toInt(), 1);
                EXPECT_EQ(shape["certificateSha256"].toString(), hex(certificateDigest));
                EXPECT_FALSE(shape["crls"].toBool());
                EXPECT_EQ(shape["signerCount"].toInt(), 1);
                EXPECT_EQ(shape["signerVersion"].toInt(), 1);
                EXPECT_EQ(shape["sidIssuer"].toString(), shape["certificateIssuer"].toString());
                EXPECT_EQ(shape["sidSerial"].toString(), shape["certificateSerial"].toString());
                EXPECT_EQ(shape["sidSerial"].toString().toStdString(), signer.serialDecimal);
                EXPECT_EQ(shape["digestAlgorithm"].toObject()["der"].toString(), "300d06096086480165030402010500");
                EXPECT_EQ(shape["signatureAlgorithm"].toObject()["der"].toString(), "300d06092a864886f70d01010b0500");
                EXPECT_FALSE(shape["unsignedAttributes"].toBool());
                // Verifiers hash the signed attributes as a DER set, whose elements are sorted, so
                // the order in the message has to agree with it.
                EXPECT_TRUE(shape["attributesInDerOrder"].toBool()) << shape["signedAttributesDer"].toString().toStdString();

                const QJsonObject attributes = shape["attributes"].toObject();
                EXPECT_EQ(attributes[CONTENT_TYPE].toObject()["value"].toString(), ID_DATA);
                EXPECT_EQ(attributes[MESSAGE_DIGEST].toObject()["value"].toString(),
                          hex(QCryptographicHash::hash(data, QCryptographicHash::Sha256)));
                const QJsonObject signingCertificate = attributes[SIGNING_CERTIFICATE_V2].toObject();
                EXPECT_EQ(signingCertificate["certCount"].toInt(), 1);
                EXPECT_EQ(signingCertificate["certHash"].toString(), hex(certificateDigest));
                EXPECT_EQ(signingCertificate["hashAlgorithm"].toString(), SHA256);
                const QJsonArray issuerNames = signingCertificate["issuerNames"].toArray();
                ASSERT_EQ(issuerNames.size(), 1);
                EXPECT_TRUE(issuerNames[0].toString().startsWith("a4")) << "a directoryName";
                EXPECT_TRUE(issuerNames[0].toString().endsWith(shape["certificateIssuer"].toString()));
                EXPECT_EQ(signingCertificate["serial"].toString().toStdString(), signer.serialDecimal);
                EXPECT_FALSE(signingCertificate["policies"].toBool());

                // A policy brings the signing time with it even when the time was not asked for.
                const bool timePresent = addSigningTime || policy;
                ASSERT_EQ(attributes.contains(SIGNING_TIME_OID), timePresent);
                if (timePresent) {
                    EXPECT_EQ(attributes[SIGNING_TIME_OID].toObject()["tag"].toInt(), 23);
                    // 14:07:09 at +03:00.
                    EXPECT_EQ(attributes[SIGNING_TIME_OID].toObject()["value"].toString(), "240305110709Z");
                }
                ASSERT_EQ(attributes.contains(SIGNATURE_POLICY), policy);
                // Content type, message digest and signing certificate make up the 3. The total is
                // 3 with neither option, 4 with time alone and 5 with a policy, whether or not
                // time was asked for.
                EXPECT_EQ(shape["attributeTypes"].toArray().size(), 3 + (timePresent ? 1 : 0) + (policy ? 1 : 0));
                if (policy) {
                    const QJsonObject p = attributes[SIGNATURE_POLICY].toObject();
                    const SignatureProfile expected = testPolicy();
                    EXPECT_EQ(p["policyOid"].toString(), "2.16.792.1.61.0.1.5070.3.1.1");
                    EXPECT_EQ(p["hashAlgorithm"].toString(), SHA256);
                    EXPECT_TRUE(p["hashParameters"].isNull());
                    EXPECT_EQ(p["hash"].toString(), hex(expected.policyDigest));
                    const QJsonArray qualifiers = p["qualifiers"].toArray();
                    ASSERT_EQ(qualifiers.size(), 2);
                    EXPECT_EQ(qualifiers[0].toArray()[0].toString(), "1.2.840.113549.1.9.16.5.1");
                    // An IA5String: tag 16, one length octet, then the text. The URI has 36
                    // characters, so the value starts with 1624. One length octet is enough below
                    // 128.
                    EXPECT_EQ(qualifiers[0].toArray()[1].toString(),
                              "16" + QString::number(expected.policyUri.size(), 16).rightJustified(2, '0') +
                                  hex(QByteArray::fromStdString(expected.policyUri)));
                    EXPECT_EQ(qualifiers[1].toArray()[0].toString(), "1.2.840.113549.1.9.16.5.2");
                    // The size is taken in UTF-8 bytes, which is what the length octet counts: 26
                    // characters, 28 bytes, so 0c1c. Only the end of the qualifier is compared, as
                    // the notice is nested in it.
                    const QByteArray notice = QByteArray::fromStdString(expected.policyUserNotice);
                    EXPECT_TRUE(qualifiers[1].toArray()[1].toString().endsWith(
                        "0c" + QString::number(notice.size(), 16).rightJustified(2, '0') + hex(notice)));
                }
            }
        }
    }
}

TEST_F(CadesOnToken, LargeAttachedContentVerifies)
{
    QByteArray data(3 * 1024 * 1024 + 17, '\0');
    // Unsigned arithmetic, because the product passes 32 bits well before the end and must wrap
    // rather than overflow an int. For i = 1 it is 7919 >> 3 = 989, stored as its low byte, 221.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((uint32_t(i) * 7919u) >> 3);
    const QByteArray der = derOfHex(sign(data, true, true, false));
    std::string output;
    EXPECT_TRUE(cmsVerifies(files, der, nullptr, hsm.caCertificatePath(), &output)) << output;
    EXPECT_NE(output.find("[content: " + std::to_string(data.size()) + " bytes]"), std::string::npos) << output;
}

TEST_F(CadesOnToken, DataAndDigestModesSignTheSameBytes)
{
    const QByteArray data = "the same content, signed twice";
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    for (bool policy : {false, true}) {
        // Both modes are compared as whole messages. That works because the signing time is fixed;
        // a clock reading could differ between the two calls.
        const std::string fromData = sign(data, false, true, policy);
        const std::string fromDigest = signDigest(digest.toHex().constData(), true, policy);
        // Same signed attributes, and PKCS#1 v1.5 signatures are deterministic.
        EXPECT_EQ(fromData, fromDigest) << (policy ? "with policy" : "without policy");
        EXPECT_EQ(signDigest(digest.toHex().toUpper().constData(), true, policy), fromData)
            << "upper-case digits are the same digest";
    }
    std::string output;
    EXPECT_TRUE(cmsVerifies(files, derOfHex(signDigest(digest.toHex().constData(), false, false)), &data,
                            hsm.caCertificatePath(), &output))
        << output;
}

TEST_F(CadesOnToken, TokenAndLookupCodesPassThroughTheFacade)
{
    const QByteArray digest = QCryptographicHash::hash("x", QCryptographicHash::Sha256).toHex();
    // An empty serial falls back to the fixture's signer, so each row has one thing wrong. Code
    // 516 covers a certificate not found as well as a module not loaded, because both end in the
    // same failed certificate lookup. An empty logged text means no line is looked for.
    const struct {
        const char *name;
        std::string serial;
        std::string pin;
        QString module;
        long long code;
        std::string logged;
    } cases[] = {
        {"unknown serial", "999999999", "1234", MODULE, 516, "PKCS11 : Cannot retrieve signing certificate - cancelling task"},
        {"module that cannot be loaded", "", "1234", "/nonexistent/libpkcs11.so", 516,
         "PKCS11 : Cannot retrieve signing certificate - cancelling task"},
        {"wrong PIN", "", "975318", MODULE, 27, ""},
        {"expired certificate", hsm.expiredCertificate().serialDecimal, "1234", MODULE, 23, ""},
    };
    for (const auto &k : cases) {
        for (bool digestMode : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (digestMode ? " (digest)" : " (data)"));
            PcscLogCapture log;
            const long long code = thrownCode([&] {
                if (digestMode)
                    signDigest(digest.constData(), false, false, k.serial, k.pin, k.module);
                else
                    sign("data", true, false, false, k.serial, k.pin, k.module);
            });
            EXPECT_EQ(code, k.code);
            if (!k.logged.empty()) {
                EXPECT_TRUE(log.has(k.logged)) << log.dump();
            }
            // The first letter is left out so that either case of it matches.
            EXPECT_EQ(log.countContaining("ompleted signing in"), 0);
            // A PIN no time stamp or serial of the log is likely to hold.
            EXPECT_EQ(log.countContaining("975318"), 0) << "a PIN never reaches the log";
        }
    }
    // The token is still usable afterwards.
    std::string output;
    EXPECT_TRUE(cmsVerifies(files, derOfHex(sign("after", true, false, false)), nullptr, hsm.caCertificatePath(),
                            &output))
        << output;
}

TEST_F(CadesOnToken, BadDigestsAreRefusedBeforeAnyModuleIsLoaded)
{
    // Named strings, because the rows keep pointers into them. Two digits make a byte, so 96
    // characters are 48 bytes, a SHA-384 length that is refused all the same, and notHex has the
    // right 64 characters, leaving its last two as the only thing wrong.
    const std::string digest48(96, 'a');
    const std::string digest31(62, 'b');
    const std::string odd(65, 'c');
    const std::string notHex = std::string(62, 'd') + "zz";
    const std::string digest2048(4096, 'e');
    const struct {
        const char *name;
        const char *text;
        std::string logged;
    } cases[] = {
        {"empty", "", "KXSigner : No digest is provided to be signed"},
        {"null", nullptr, "KXSigner : No digest is provided to be signed"},
        {"48 bytes", digest48.c_str(), "KXSigner : The data digest to be signed is invalid 48"},
        {"31 bytes", digest31.c_str(), "KXSigner : The data digest to be signed is invalid 31"},
        {"2048 bytes", digest2048.c_str(), "KXSigner : The data digest to be signed is invalid 2048"},
        {"odd length", odd.c_str(), "KXSigner : The data digest to be signed is not hexadecimal"},
        {"not hexadecimal", notHex.c_str(), "KXSigner : The data digest to be signed is not hexadecimal"},
    };
    // The module records every call it gets: none.
    FaultModuleConfig *module = resetFaultModule();
    // The counters are reset once before the loop, so a zero after a row covers the rows before it
    // too.
    for (const auto &k : cases) {
        PcscLogCapture log;
        // The fault module is given so that a load would be counted. The code is 41 for each row;
        // the logged text tells the reasons apart.
        EXPECT_EQ(thrownCode([&] { signDigest(k.text, true, false, "", "1234", faultModulePath()); }), 41) << k.name;
        EXPECT_TRUE(log.has(k.logged)) << k.name << "\n" << log.dump();
        EXPECT_EQ(module->functionListCalls, 0) << k.name;
        EXPECT_EQ(module->initializeCalls, 0) << k.name;
    }
}

TEST_F(CadesOnToken, InvalidPolicyIdentifiersAreRefusedBeforeAnyModuleIsLoaded)
{
    const QByteArray digest = QCryptographicHash::hash("x", QCryptographicHash::Sha256).toHex();
    // The first two arcs are encoded together as 40 * first + second, so {1, 40} would come out as
    // 80, the same as {2, 0}, and {3, 1} as 121, the same as {2, 41}. Fewer than two arcs cannot
    // be encoded, and neither can a negative one.
    const struct {
        const char *name;
        QList<int32_t> policyOid;
        QList<int32_t> digestAlgorithmOid;
    } cases[] = {
        {"no policy arcs", {}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
        {"one arc", {2}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
        {"first arc 3", {3, 1, 2}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
        {"second arc 40 under 1", {1, 40, 2}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
        {"negative arc", {2, 16, -792}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
        {"no digest algorithm arcs", {2, 16, 792}, {}},
    };
    FaultModuleConfig *module = resetFaultModule();
    for (const auto &k : cases) {
        SignatureProfile profile = testPolicy();
        profile.policyOid = k.policyOid;
        profile.policyDigestAlgorithmOid = k.digestAlgorithmOid;
        for (bool digestMode : {false, true}) {
            // The data mode calls the facade directly because the sign helper has no parameter for
            // a profile.
            const long long code = thrownCode([&] {
                if (digestMode)
                    signDigest(digest.constData(), false, true, "", "1234", faultModulePath(), profile);
                else
                    velk::kxsigner::signCaDES_BES("softhsm", faultModulePath(), "1234", signer.serialDecimal, slot,
                                                  false, SIGNING_TIME, true, profile, "data", true);
            });
            EXPECT_EQ(code, 12) << k.name;
            EXPECT_EQ(module->functionListCalls, 0) << k.name;
            EXPECT_EQ(module->initializeCalls, 0) << k.name;
        }
        // Without the policy flag the profile is not used, so it is not checked either.
        EXPECT_NO_THROW(velk::kxsigner::signCaDES_BES("softhsm", MODULE, "1234", signer.serialDecimal, slot, false,
                                                      SIGNING_TIME, false, profile, "data", true))
            << k.name;
    }
}

TEST_F(CadesOnToken, SignerKeysOutsideTheAlgorithmTableAreRefusedBeforeLogin)
{
    // Certificates for EC keys the table does not cover (P-521) and for P-384, whose digest is
    // SHA-384: the token holds only the certificates, which is all the refusals need.
    const auto ecCertificate = [&](const std::string &curve, const std::string &label, const char *id) {
        const std::string key = files.file(label + ".key.pem");
        std::string output;
        EXPECT_EQ(runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " +
                                 shellQuote(key),
                             &output),
                  0)
            << output;
        HsmCertificateOptions options;
        options.commonName = label;
        return hsm.addCertificate("Tolvane Test", key, label, QByteArray::fromHex(id), options);
    };
    // The ids differ from each other and from the signer's 10, so that neither certificate is
    // paired with the key already on the token.
    const HsmCertificate p521 = ecCertificate("P-521", "P521 Signer", "21");
    const HsmCertificate p384 = ecCertificate("P-384", "P384 Signer", "22");
    const QByteArray digest = QCryptographicHash::hash("x", QCryptographicHash::Sha256).toHex();

    {
        PcscLogCapture log;
        // A wrong PIN: a login would answer 27 first.
        EXPECT_EQ(thrownCode([&] { sign("data", true, false, false, p521.serialDecimal, "9999"); }), 12);
        EXPECT_EQ(thrownCode([&] { signDigest(digest.constData(), false, false, p521.serialDecimal, "9999"); }), 12);
        // One line for each of the two modes: the key is judged by its certificate, after the
        // module is loaded but before login.
        EXPECT_EQ(log.countContaining("CAdES : Cannot sign with a key of type 'ECC' of 521 bits"), 2) << log.dump();
        EXPECT_EQ(log.countContaining("PKCS11 : Trying to unload pkcs11 library"), 2)
            << "the module cycle is ended\n" << log.dump();
    }
    {
        PcscLogCapture log;
        // 32 bytes pass the facade's own length check, but P-384 goes with SHA-384 and needs 48.
        // The refusal therefore comes later, once the certificate is known, and its line starts
        // with CAdES instead of KXSigner.
        EXPECT_EQ(thrownCode([&] { signDigest(digest.constData(), false, false, p384.serialDecimal, "9999"); }), 41);
        EXPECT_TRUE(log.has("CAdES : The data digest to be signed is invalid 32")) << log.dump();
    }
    std::string output;
    EXPECT_TRUE(cmsVerifies(files, derOfHex(sign("after", true, false, false)), nullptr, hsm.caCertificatePath(),
                            &output))
        << output;
}

TEST_F(CadesOnToken, Pkcs1SignatureOfADigest)
{
    const QByteArray digest = QCryptographicHash::hash("pkcs1", QCryptographicHash::Sha256);
    QByteArray signature;
    // The digest goes in bare, 32 bytes; the DigestInfo prefix is added on the way to the
    // signature.
    EXPECT_EQ(velk::kxsigner::signPKCS1("softhsm", MODULE, "1234", signer.serialDecimal, slot, digest, &signature), 0);

    // openssl recovers the SHA-256 DigestInfo with the certificate's public key.
    const std::string stem = files.file("pkcs1");
    writeFile(stem + ".sig", signature);
    std::string output;
    ASSERT_EQ(runCommand("openssl x509 -in " + shellQuote(signer.certificatePath) + " -pubkey -noout > " +
                             shellQuote(stem + ".pub") + " && openssl pkeyutl -verifyrecover -pubin -inkey " +
                             shellQuote(stem + ".pub") + " -in " + shellQuote(stem + ".sig") + " -out " +
                             shellQuote(stem + ".rec"),
                         &output),
              0)
        << output;
    // Recovering strips the padding, so what is left is the prefix followed by the digest. Without
    // the prefix the 32 bytes alone would come back.
    EXPECT_EQ(readFile(stem + ".rec").toHex().toStdString(),
              (SHA256_DIGEST_INFO_PREFIX + digest).toHex().toStdString());

    // Success is returned as 0, whereas a failed certificate lookup is thrown.
    EXPECT_EQ(thrownCode([&] {
                  velk::kxsigner::signPKCS1("softhsm", MODULE, "1234", "424242", slot, digest, &signature);
              }),
              516);
}

// Attached over no data is still attached: the content is there, empty, and openssl verifies
// the signature without being given any, as it does its own "-nodetach" over an empty file.
TEST_F(CadesOnToken, AttachedOverEmptyDataCarriesEmptyContent)
{
    const QByteArray der = derOfHex(sign(QByteArray(), true, true, false));
    writeFile(files.file("empty.der"), der);
    std::string output;
    // No content file is passed, so openssl can only take the content from the message itself. The
    // -noverify switch leaves the certificate chain out; cmsVerifies below gets the CA certificate
    // for it.
    EXPECT_EQ(runCommand("openssl cms -verify -noverify -binary -inform DER -in " + shellQuote(files.file("empty.der")) +
                             " -out " + shellQuote(files.file("empty.out")),
                         &output),
              0)
        << output;
    EXPECT_TRUE(readFile(files.file("empty.out")).isEmpty());
    EXPECT_TRUE(cmsVerifies(files, der, nullptr, hsm.caCertificatePath(), &output)) << output;

    std::string error;
    const QJsonObject shape = cmsShape(files, der, &error);
    ASSERT_FALSE(shape.isEmpty()) << error;
    // An empty string and a null both read as "", so the type is checked first.
    EXPECT_TRUE(shape["eContent"].isString());
    EXPECT_EQ(shape["eContent"].toString(), "");
    const QJsonObject attributes = shape["attributes"].toObject();
    EXPECT_EQ(attributes[MESSAGE_DIGEST].toObject()["value"].toString(),
              hex(QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256)));

    // Detached over no data stays without content.
    const QJsonObject detached = cmsShape(files, derOfHex(sign(QByteArray(), false, true, false)), &error);
    ASSERT_FALSE(detached.isEmpty()) << error;
    EXPECT_TRUE(detached["eContent"].isNull());
}

// A request gives the local clock digits; the signature states that moment in UTC, under any
// zone of the machine, as openssl reads it back.
TEST_F(CadesOnToken, SigningTimeOfLocalDigitsIsStatedInUtc)
{
    // Must be constructed before the first setenv, so that it saves the zone the process came
    // with.
    const ZoneRestorer zoneRestorer;
    // 14:07:09 local is 11:07:09 UTC at Istanbul's +3 hours and 19:07:09 at New York's -5, as
    // daylight saving has not begun there on 5 March. openssl pads the day to two places, hence
    // the double space.
    const struct {
        const char *zone;
        const char *stated;
    } zones[] = {{"Europe/Istanbul", "UTCTIME:Mar  5 11:07:09 2024 GMT"},
                 {"America/New_York", "UTCTIME:Mar  5 19:07:09 2024 GMT"}};
    for (const auto &zone : zones) {
        setenv("TZ", zone.zone, 1);
        tzset();
        // Built after tzset, since its digits are resolved in the zone then in force.
        const QDateTime local(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::LocalTime);
        const std::string hexText =
            velk::kxsigner::signCaDES_BES("softhsm", MODULE, "1234", signer.serialDecimal, slot, true, local, false,
                                          testPolicy(), "data", true);
        const QByteArray der = derOfHex(hexText);
        ASSERT_TRUE(cmsVerifies(files, der, nullptr, hsm.caCertificatePath(), nullptr)) << zone.zone;
        writeFile(files.file("time.der"), der);
        std::string printed;
        ASSERT_EQ(runCommand("openssl cms -cmsout -print -inform DER -in " + shellQuote(files.file("time.der")),
                             &printed),
                  0);
        // The search starts at the attribute's name, so that a UTCTIME printed before it, for
        // something else, is not taken.
        const size_t object = printed.find("object: signingTime");
        ASSERT_NE(object, std::string::npos) << printed;
        const size_t at = printed.find("UTCTIME:", object);
        ASSERT_NE(at, std::string::npos) << printed;
        EXPECT_EQ(printed.substr(at, printed.find('\n', at) - at), zone.stated) << zone.zone;
    }
}
