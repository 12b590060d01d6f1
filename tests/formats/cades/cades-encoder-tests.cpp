// The CMS and signed-attribute encoders on certificates made by openssl, read back with
// OpenSSL's own DER parsers. No card or token is used.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <QCryptographicHash>
#include <QDateTime>
#include <QTimeZone>

#include <openssl/asn1.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "cades-test-support.h"
#include "velk-asn1.h"
#include "velk-cades.h"

using namespace tolvane::test;
using velk::kxsigner::cades::SigningTask;

namespace {

// Dotted numbers rather than names, because attributeType() asks OpenSSL for the numeric form and
// the two are compared as strings.
const std::string CONTENT_TYPE = "1.2.840.113549.1.9.3";
const std::string MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
const std::string SIGNING_TIME = "1.2.840.113549.1.9.5";
const std::string SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47";
const std::string SIGNATURE_POLICY = "1.2.840.113549.1.9.16.2.15";

// The directory must stay the first member: members are initialised in declaration order, and each
// certificate is written into it.
struct Certificates {
    TempDir dir;
    TestCertificate rsa;           // serial with the top bit set, issuer Name of 128..255 bytes
    TestCertificate rsaLongIssuer; // issuer Name of more than 255 bytes
    TestCertificate p256;
    TestCertificate p384;
    TestCertificate p521;
    // Lengths are chosen for the DER length forms. An RDN with a short text costs 11 bytes plus
    // the text, so the first issuer has 13 + 71 + 61 + 17 = 162 content bytes (one length octet
    // after 81) and the second 13 + 75 + 75 + 75 + 71 = 309 (two after 82).
    Certificates()
        : rsa(makeTestCertificate(dir, "rsa", "rsa:2048", "0x8F0102030405060708",
                                  "/C=TR/O=" + std::string(60, 'o') + "/OU=" + std::string(50, 'u') + "/CN=Signer")),
          rsaLongIssuer(makeTestCertificate(dir, "rsa-long", "rsa:2048", "7",
                                            "/C=TR/O=" + std::string(64, 'o') + "/OU=" + std::string(64, 'u') +
                                                "/L=" + std::string(64, 'l') + "/CN=" + std::string(60, 'c'))),
          p256(makeTestCertificate(dir, "p256", "ec -pkeyopt ec_paramgen_curve:P-256", "4660", "/CN=P256")),
          p384(makeTestCertificate(dir, "p384", "ec -pkeyopt ec_paramgen_curve:P-384", "4661", "/CN=P384")),
          p521(makeTestCertificate(dir, "p521", "ec -pkeyopt ec_paramgen_curve:P-521", "4662", "/CN=P521"))
    {
    }
};

// Shared by the whole suite, since making the keys is slow. Tests get it only as const and put
// their changes into their own SigningTask.
std::unique_ptr<Certificates> certificates;

QByteArray bytesOf(const QString &hex)
{
    return derOfHex(hex.toStdString());
}

// The members of a DER SET OF, parsed by OpenSSL, re-encoded one by one.
std::vector<QByteArray> setMembers(const QByteArray &set)
{
    // d2i functions advance the pointer they are given, so a separate variable is passed. Members
    // come back in the order of the encoding, which the DER order check relies on. Input that does
    // not parse gives an empty vector, seen by the callers as missing attributes.
    const auto *p = reinterpret_cast<const unsigned char *>(set.constData());
    STACK_OF(ASN1_TYPE) *members = d2i_ASN1_SET_ANY(nullptr, &p, set.size());
    std::vector<QByteArray> out;
    if (!members)
        return out;
    for (int i = 0; i < sk_ASN1_TYPE_num(members); ++i) {
        // A null output pointer makes i2d allocate the buffer; the bytes are copied into the
        // vector before it is freed.
        unsigned char *der = nullptr;
        const int length = i2d_ASN1_TYPE(sk_ASN1_TYPE_value(members, i), &der);
        out.emplace_back(reinterpret_cast<const char *>(der), length);
        OPENSSL_free(der);
    }
    // Frees the members together with the stack.
    sk_ASN1_TYPE_pop_free(members, ASN1_TYPE_free);
    return out;
}

// Input that is not an attribute yields a text equal to none of the OID constants, so a comparison
// fails with a readable message instead of a crash.
std::string attributeType(const QByteArray &member)
{
    const auto *p = reinterpret_cast<const unsigned char *>(member.constData());
    X509_ATTRIBUTE *attribute = d2i_X509_ATTRIBUTE(nullptr, &p, member.size());
    if (!attribute)
        return "(not an attribute)";
    char text[128] = {};
    // The final 1 forces the dotted form even for OIDs OpenSSL knows by name. The object still
    // belongs to the attribute, so the text is written out before the attribute is freed.
    OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(attribute), 1);
    X509_ATTRIBUTE_free(attribute);
    return text;
}

// The block [0] { ... } read as the SET OF it stands for.
std::vector<QByteArray> attributesOf(const QString &block)
{
    // Implicit tagging replaces only the tag octet: A0 becomes 31 while length and content stay as
    // they are. The block must not be empty, because the first octet is read unconditionally.
    QByteArray bytes = bytesOf(block);
    EXPECT_EQ(uint8_t(bytes.at(0)), 0xA0);
    bytes[0] = char(0x31);
    return setMembers(bytes);
}

// Returns the first match, or an empty array when the type is absent, which then fails the
// caller's comparison or size check.
QByteArray memberOfType(const std::vector<QByteArray> &members, const std::string &type)
{
    for (const QByteArray &member : members) {
        if (attributeType(member) == type)
            return member;
    }
    return {};
}

// Leaves the digest unset, so the encoder hashes the data itself. Tests switch on the signing
// time, a policy or a ready digest as they need them.
SigningTask taskFor(const TestCertificate &certificate)
{
    SigningTask task;
    task.certificate = certificate.record;
    task.data = "content to sign";
    return task;
}

// Tiny values keep the lengths in the short form, so the expected policy attribute can be written
// out by hand. The OID 1.2.3 becomes 2A03, because the first two arcs share one octet: 1 * 40 + 2
// = 42 = 0x2A.
velk::kxsigner::cades::SignatureProfile smallProfile()
{
    velk::kxsigner::cades::SignatureProfile profile;
    profile.policyOid = {1, 2, 3};
    profile.policyDigestAlgorithmOid = {2, 16, 840, 1, 101, 3, 4, 2, 1};
    profile.policyDigest = QByteArray::fromHex("0102");
    profile.policyUri = "u";
    profile.policyUserNotice = "n";
    return profile;
}

class CadesEncoders : public ::testing::Test {
protected:
    // With --gtest_repeat the suite is set up again in the same process; the check then keeps the
    // existing certificates.
    static void SetUpTestSuite()
    {
        if (!certificates)
            certificates = std::make_unique<Certificates>();
    }
    const Certificates &c() const { return *certificates; }
};

} // namespace

TEST_F(CadesEncoders, SignedAttributesHoldWhatIsAskedForInDerOrder)
{
    // The third row is the one to notice: a policy brings the signing time with it even when the
    // time was not asked for.
    const struct {
        bool addSigningTime;
        bool policy;
        std::vector<std::string> types;  // the attributes present
    } cases[] = {
        {false, false, {CONTENT_TYPE, MESSAGE_DIGEST, SIGNING_CERTIFICATE_V2}},
        {true, false, {CONTENT_TYPE, SIGNING_TIME, MESSAGE_DIGEST, SIGNING_CERTIFICATE_V2}},
        {false, true, {CONTENT_TYPE, SIGNING_TIME, MESSAGE_DIGEST, SIGNING_CERTIFICATE_V2, SIGNATURE_POLICY}},
        {true, true, {CONTENT_TYPE, SIGNING_TIME, MESSAGE_DIGEST, SIGNING_CERTIFICATE_V2, SIGNATURE_POLICY}},
    };
    // Two signers vary the sizes that decide the order: the P-384 message digest is 16 bytes
    // longer, and the RSA issuer is much longer than the P-384 one.
    for (const TestCertificate *certificate : {&c().rsa, &c().p384}) {
        for (const auto &k : cases) {
            SCOPED_TRACE(certificate->certificatePath + (k.addSigningTime ? " time" : "") + (k.policy ? " policy" : ""));
            SigningTask task = taskFor(*certificate);
            task.addSigningTime = k.addSigningTime;
            task.signingTime = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
            task.hasSignatureProfile = k.policy;
            task.signatureProfile = smallProfile();
            const std::vector<QByteArray> members = attributesOf(encodeSignedAttributes(nullptr, &task));

            std::vector<std::string> types;
            for (const QByteArray &member : members)
                types.push_back(attributeType(member));
            // Sorted copies compare the attributes as a multiset, so a missing, extra or doubled
            // one fails here whatever its position. Order is checked separately below.
            std::vector<std::string> present = types, expected = k.types;
            std::sort(present.begin(), present.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(present, expected);
            EXPECT_TRUE(std::is_sorted(members.begin(), members.end(), [](const QByteArray &a, const QByteArray &b) {
                // Octets must compare as unsigned. With a signed char, 0x81, the start of a long
                // length, would sort before 0x30 and a correct encoding would be rejected.
                return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                    return uint8_t(x) < uint8_t(y);
                });
            })) << "not in DER SET OF order";
            // A policy can change the order: the small one starts with 3050, while the RSA
            // signer's certificate attribute is over 127 bytes long and starts with 3081, so the
            // policy sorts ahead of it although the table lists it last.
            if (!k.policy) {
                EXPECT_EQ(types, k.types) << "without a policy DER order is the table order";
            }
            // The value is the OID 1.2.840.113549.1.7.1, plain data. Lengths add up as 11 for the
            // type and 13 for the SET, 24 = 0x18.
            EXPECT_EQ(memberOfType(members, CONTENT_TYPE).toHex().toUpper(),
                      "301806092A864886F70D010903310B06092A864886F70D010701");
        }
    }
}

// The time is stated in UTC, whatever zone it was given in.
TEST_F(CadesEncoders, SigningTimeIsStatedInUtc)
{
    const QDate date(2024, 3, 5);
    const QTime time(14, 7, 9);
    // Tag 17 is UTCTime with a two-digit year, for 1950 to 2049; tag 18 is GeneralizedTime with
    // four digits, for years outside that range. The choice follows the converted time: 01:00 on 1
    // January 2050 at +02:00 is 23:00 on 31 December 2049 in UTC, so it still takes tag 17. New
    // York is five hours behind on that March day, before daylight saving starts.
    const struct {
        const char *name;
        QDateTime time;
        uint8_t tag;
        QByteArray text;
    } cases[] = {
        {"UTC", QDateTime(date, time, Qt::UTC), 0x17, "240305140709Z"},
        {"offset +03:00", QDateTime(date, time, Qt::OffsetFromUTC, 3 * 3600), 0x17, "240305110709Z"},
        {"zone", QDateTime(date, time, QTimeZone("America/New_York")), 0x17, "240305190709Z"},
        {"offset crossing the year", QDateTime(QDate(2050, 1, 1), QTime(1, 0, 0), Qt::OffsetFromUTC, 7200), 0x17,
         "491231230000Z"},
        {"last UTCTime year", QDateTime(QDate(2049, 12, 31), QTime(23, 59, 59), Qt::UTC), 0x17, "491231235959Z"},
        {"first UTCTime year", QDateTime(QDate(1950, 1, 1), QTime(0, 0, 0), Qt::UTC), 0x17, "500101000000Z"},
        {"after 2049", QDateTime(QDate(2050, 1, 1), QTime(0, 0, 0), Qt::UTC), 0x18, "20500101000000Z"},
        {"before 1950", QDateTime(QDate(1949, 12, 31), QTime(8, 0, 0), Qt::UTC), 0x18, "19491231080000Z"},
    };
    for (const auto &k : cases) {
        SigningTask task = taskFor(c().rsa);
        task.addSigningTime = true;
        task.signingTime = k.time;
        const QByteArray attribute = memberOfType(attributesOf(encodeSignedAttributes(nullptr, &task)), SIGNING_TIME);
        // Tag, one length octet and text: 17 0D and 13 characters, or 18 0F and 15. The SET around
        // it then has the length 0F or 11.
        const QByteArray value = QByteArray(1, char(k.tag)) + char(k.text.size()) + k.text;
        EXPECT_TRUE(attribute.endsWith(QByteArray(1, char(0x31)) + char(value.size()) + value))
            << k.name << ": " << attribute.toHex().toStdString();
    }
}

TEST_F(CadesEncoders, SigningTimeWithoutAValidTimeIsTheCurrentUtcTime)
{
    // A null time and a date that does not exist, 30 February, are both invalid in Qt and must be
    // treated alike.
    for (const QDateTime &requested : {QDateTime(), QDateTime(QDate(2024, 2, 30), QTime(1, 2, 3))}) {
        SigningTask task = taskFor(c().rsa);
        task.addSigningTime = true;
        task.signingTime = requested;
        // One second of slack on both sides. The stated time has whole seconds, so the lower bound
        // is also cut to its full second in the comparison below.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const QByteArray attribute = memberOfType(attributesOf(encodeSignedAttributes(nullptr, &task)), SIGNING_TIME);
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
        // An absent attribute is empty, so this stops the test before text is taken from it.
        // Thirteen is the length of YYMMDDhhmmssZ.
        ASSERT_GE(attribute.size(), 13);
        const QByteArray text = attribute.right(13);
        ASSERT_EQ(text.right(1), "Z");
        // The century is put in front because Qt reads a two-digit year as 19xx. Parsing gives a
        // local time; setTimeSpec() then relabels the same digits as UTC without shifting them.
        QDateTime stated = QDateTime::fromString(QString::fromLatin1("20" + text.left(12)), "yyyyMMddhhmmss");
        stated.setTimeSpec(Qt::UTC);
        EXPECT_TRUE(stated >= before.addMSecs(-before.time().msec()) && stated <= after)
            << text.toStdString();
    }
}

TEST_F(CadesEncoders, MessageDigestFollowsTheSignerKeyInDataModeAndIsKeptInDigestMode)
{
    const QByteArray content = "content to sign";
    // The prefix holds all bytes up to the digest. For SHA-256 it is 11 for the type, 2 for the
    // SET header, 2 for the OCTET STRING header and 32, 47 = 0x2F in all; SHA-384 adds 16 and
    // gives 0x3F. The last row sets data as well, and its digest must win over a hash of that
    // data.
    const struct {
        const char *name;
        const TestCertificate *certificate;
        QByteArray digest;  // the task's digest before encoding (empty: data mode)
        QByteArray expected;
        const char *prefix;
    } cases[] = {
        {"RSA data", &c().rsa, {}, QCryptographicHash::hash(content, QCryptographicHash::Sha256),
         "302F06092A864886F70D01090431220420"},
        {"P-256 data", &c().p256, {}, QCryptographicHash::hash(content, QCryptographicHash::Sha256),
         "302F06092A864886F70D01090431220420"},
        {"P-384 data", &c().p384, {}, QCryptographicHash::hash(content, QCryptographicHash::Sha384),
         "303F06092A864886F70D01090431320430"},
        {"RSA digest", &c().rsa, QByteArray(32, '\x5a'), QByteArray(32, '\x5a'), "302F06092A864886F70D01090431220420"},
    };
    for (const auto &k : cases) {
        SigningTask task = taskFor(*k.certificate);
        task.data = content;
        task.digest = k.digest;
        const QByteArray attribute =
            memberOfType(attributesOf(encodeSignedAttributes(nullptr, &task)), MESSAGE_DIGEST);
        EXPECT_EQ(attribute.toHex().toUpper().toStdString(),
                  (QByteArray(k.prefix) + k.expected.toHex().toUpper()).toStdString())
            << k.name;
        // Encoding writes the computed digest back into the task, so each case starts from a fresh
        // one; a digest left from an earlier case would be taken as given.
        EXPECT_EQ(task.digest, k.expected) << k.name << ": the task keeps the digest";
    }
}

TEST_F(CadesEncoders, SigningCertificateV2NamesTheSignerCertificate)
{
    for (const TestCertificate *certificate : {&c().rsa, &c().rsaLongIssuer, &c().p384}) {
        SCOPED_TRACE(certificate->certificatePath);
        SigningTask task = taskFor(*certificate);
        const QByteArray attribute = bytesOf(encodeSigningCertificateV2(nullptr, &task));
        // A failed parse leaves the vector empty, and the size check below reports it. The same
        // check requires the attribute to hold exactly one value.
        const std::vector<QByteArray> values = [&] {
            const auto *p = reinterpret_cast<const unsigned char *>(attribute.constData());
            X509_ATTRIBUTE *parsed = d2i_X509_ATTRIBUTE(nullptr, &p, attribute.size());
            std::vector<QByteArray> out;
            for (int i = 0; parsed && i < X509_ATTRIBUTE_count(parsed); ++i) {
                unsigned char *der = nullptr;
                const int length = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(parsed, i), &der);
                out.emplace_back(reinterpret_cast<const char *>(der), length);
                OPENSSL_free(der);
            }
            X509_ATTRIBUTE_free(parsed);
            return out;
        }();
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(attributeType(attribute), SIGNING_CERTIFICATE_V2);

        const auto *p = reinterpret_cast<const unsigned char *>(values[0].constData());
        ESS_SIGNING_CERT_V2 *signingCertificate = d2i_ESS_SIGNING_CERT_V2(nullptr, &p, values[0].size());
        ASSERT_NE(signingCertificate, nullptr);
        // OpenSSL checks the ESSCertIDv2 against the certificate: hash, issuer and serial number.
        const auto *d = reinterpret_cast<const unsigned char *>(certificate->der.constData());
        X509 *x509 = d2i_X509(nullptr, &d, certificate->der.size());
        ASSERT_NE(x509, nullptr);
        // The stack takes over the certificate, so the pop_free below releases both and x509 must
        // not be freed on its own.
        STACK_OF(X509) *chain = sk_X509_new_null();
        sk_X509_push(chain, x509);
        // The first argument is the older SHA-1 form of the attribute, absent here. The last one
        // demands that a signing certificate attribute is present, and only 1 means a match.
        EXPECT_EQ(OSSL_ESS_check_signing_certs(nullptr, signingCertificate, chain, 1), 1)
            << attribute.toHex().toStdString();
        sk_X509_pop_free(chain, X509_free);
        ESS_SIGNING_CERT_V2_free(signingCertificate);
    }
    // Issuer Names of 128..255 and of more than 255 bytes need the long length forms.
    SigningTask task = taskFor(c().rsa);
    // A4 is the directoryName choice of GeneralName, and the octet after it shows the length form:
    // 81 for one length octet, 82 for two. The search is case-sensitive and relies on the
    // encoder's upper-case hex.
    EXPECT_TRUE(encodeSigningCertificateV2(nullptr, &task).contains("A481"));
    task = taskFor(c().rsaLongIssuer);
    EXPECT_TRUE(encodeSigningCertificateV2(nullptr, &task).contains("A482"));
}

TEST_F(CadesEncoders, SignaturePolicyAttribute)
{
    SigningTask task = taskFor(c().rsa);
    task.hasSignatureProfile = true;
    task.signatureProfile = smallProfile();
    // Reading inwards, 0x50 = 13 for the type + 67 for the SET, and 0x3F = 4 for the policy OID +
    // 19 for algorithm and digest + 40 for the qualifiers. Unlike the signer's algorithms, the
    // digest algorithm here has no NULL parameter. The URI is an IA5String (16), the notice a
    // UTF8String (0C).
    EXPECT_EQ(encodeSignaturePolicy(&task).toUpper().toStdString(),
              "3050"
              "060B2A864886F70D010910020F"
              "3141"
              "303F"
              "06022A03"
              "3011300B0609608648016503040201" "04020102"
              "3026"
              "3010060B2A864886F70D0109100501160175"
              "3012060B2A864886F70D010910050230030C016E");

    // Empty texts keep both qualifiers; an empty digest is an empty OCTET STRING.
    task.signatureProfile.policyUri.clear();
    task.signatureProfile.policyUserNotice.clear();
    task.signatureProfile.policyDigest.clear();
    const QString empty = encodeSignaturePolicy(&task).toUpper();
    // With the text gone only its header remains: 13 for the qualifier OID + 2 = 0x0F. The notice
    // below keeps its inner SEQUENCE too, giving 13 + 4 = 0x11.
    EXPECT_TRUE(empty.contains("300F060B2A864886F70D01091005011600")) << empty.toStdString();
    EXPECT_TRUE(empty.contains("3011060B2A864886F70D010910050230020C00")) << empty.toStdString();
    EXPECT_TRUE(empty.contains("0400")) << empty.toStdString();
}

TEST_F(CadesEncoders, PolicyObjectIdentifiersAreCheckedBeforeUse)
{
    // A valid OID has at least two arcs, none negative, with a first arc of 0 to 2. Under 0 and 1
    // the second arc stops at 39, since both are packed as first * 40 + second and 0.40 would read
    // back as 1.0. Under 2 it has no such limit.
    const struct {
        QList<int32_t> arcs;
        bool valid;
    } cases[] = {
        {{}, false},        {{1}, false},          {{1, 2}, true},        {{0, 39}, true},
        {{0, 40}, false},   {{1, 40}, false},      {{2, 40}, true},       {{2, 999, 3}, true},
        {{3, 1}, false},    {{-1, 2}, false},      {{1, 2, -5}, false},   {{2, 16, 792, 1, 61, 0, 1, 5070}, true},
    };
    for (const auto &k : cases) {
        SigningTask task = taskFor(c().rsa);
        task.hasSignatureProfile = true;
        task.signatureProfile = smallProfile();
        task.signatureProfile.policyOid = k.arcs;
        EXPECT_EQ(velk::kxsigner::cades::checkSignaturePolicy(task), k.valid ? 0 : 12);
        // The good profile is restored first, so that only the digest algorithm OID can cause the
        // refusal.
        task.signatureProfile = smallProfile();
        task.signatureProfile.policyDigestAlgorithmOid = k.arcs;
        EXPECT_EQ(velk::kxsigner::cades::checkSignaturePolicy(task), k.valid ? 0 : 12);
        // The bad arcs may still be in the profile; with the flag off they must not matter.
        task.hasSignatureProfile = false;
        EXPECT_EQ(velk::kxsigner::cades::checkSignaturePolicy(task), 0) << "no policy, nothing to check";
    }

    // The first subidentifier of 2.999.3 takes two base-128 octets; OpenSSL reads it back.
    SigningTask task = taskFor(c().rsa);
    task.hasSignatureProfile = true;
    task.signatureProfile = smallProfile();
    task.signatureProfile.policyOid = {2, 999, 3};
    const QString attribute = encodeSignaturePolicy(&task).toUpper();
    // 2 * 40 + 999 = 1079 = 8 * 128 + 55, so the octets are 88 (8 with the continuation bit) and
    // 37, followed by 03. With tag and length that is five octets, the ten hex digits cut out
    // below.
    const int at = attribute.indexOf("0603883703");
    ASSERT_GE(at, 0) << attribute.toStdString();
    const QByteArray oid = bytesOf(attribute.mid(at, 10));
    const auto *p = reinterpret_cast<const unsigned char *>(oid.constData());
    ASN1_OBJECT *object = d2i_ASN1_OBJECT(nullptr, &p, oid.size());
    ASSERT_NE(object, nullptr);
    char text[64] = {};
    OBJ_obj2txt(text, sizeof text, object, 1);
    ASN1_OBJECT_free(object);
    EXPECT_STREQ(text, "2.999.3");
}

TEST_F(CadesEncoders, AlgorithmIdentifiersByTheSignerKey)
{
    const struct {
        const TestCertificate *certificate;
        const char *digestAlgorithms;
        const char *signatureAlgorithm;
    } cases[] = {
        {&c().rsa, "310F300D06096086480165030402010500", "300D06092A864886F70D01010B0500"},
        {&c().p256, "310F300D06096086480165030402010500", "300C06082A8648CE3D0403020500"},
        {&c().p384, "310F300D06096086480165030402020500", "300C06082A8648CE3D0403030500"},
    };
    for (const auto &k : cases) {
        SigningTask task = taskFor(*k.certificate);
        EXPECT_TRUE(velk::kxsigner::cades::signerAlgorithms(task.certificate).supported);
        EXPECT_EQ(encodeDigestAlgorithm(nullptr, &task).toStdString(), k.digestAlgorithms);
        EXPECT_EQ(encodeSignatureAlgorithm(nullptr, &task).toStdString(), k.signatureAlgorithm);
    }

    // Only the key type and size change on an otherwise valid RSA record, so these two fields
    // decide the support. Type names are case-sensitive: "rsa" is refused.
    velk::x509::Certificate other = c().rsa.record;
    for (const auto &[type, size] : std::vector<std::pair<std::string, int>>{
             {"ECC", 521}, {"ECC", 224}, {"DSA", 2048}, {"", 0}, {"rsa", 2048}}) {
        other.publicKeyType = type;
        other.publicKeySize = size;
        EXPECT_FALSE(velk::kxsigner::cades::signerAlgorithms(other).supported) << type << " " << size;
    }
    // The same refusal for a record read from a real P-521 certificate, not one with its fields
    // set by hand.
    EXPECT_FALSE(velk::kxsigner::cades::signerAlgorithms(c().p521.record).supported);
}

TEST_F(CadesEncoders, EncapsulatedContentAndSignerIdentifier)
{
    SigningTask task = taskFor(c().rsa);
    task.attached = false;
    // Detached content leaves only the type OID, 11 bytes; the [0] element is left out, not
    // written empty.
    EXPECT_EQ(encodeEncapContentInfo(nullptr, &task).toStdString(), "300B06092A864886F70D010701");
    // Attached over no data: an empty content, as "openssl cms -sign -nodetach" writes it for an
    // empty file.
    task.attached = true;
    task.data.clear();
    EXPECT_EQ(encodeEncapContentInfo(nullptr, &task).toStdString(), "300F06092A864886F70D010701A0020400");
    task.data = "abc";
    EXPECT_EQ(encodeEncapContentInfo(nullptr, &task).toStdString(), "301206092A864886F70D010701A0050403616263");
    // 300 = 0x012C needs two length octets at each level: 4 + 300 = 0x130 inside [0], then 11 + 4
    // + 304 = 319 = 0x13F outside. The 46 digits compared are the 23 octets before the content.
    task.data = QByteArray(300, '\x01');
    EXPECT_EQ(encodeEncapContentInfo(nullptr, &task).left(46).toStdString(),
              "3082013F06092A864886F70D010701A08201300482012C");

    // The serial 8F0102030405060708 needs a leading zero octet to stay positive.
    EXPECT_EQ(encodeSignerIdentifier(nullptr, &task).toStdString(),
              velk::asn1::encodeSequence(QString::fromStdString(c().rsa.record.issuerDerHex) +
                                         "020A008F0102030405060708")
                  .toStdString());
    // Both sides are lowered because QByteArray::toHex() writes lower-case digits and the encoder
    // need not.
    EXPECT_EQ(encodeCertificates(nullptr, &task).toLower().toStdString(),
              velk::asn1::encodeTag(0, QString::fromLatin1(c().rsa.der.toHex())).toLower().toStdString());
}

// CMS signs the attributes under the SET OF tag 31, although the message carries them under A0.
// Hashing the block as sent would give a signature that verifiers reject.
TEST_F(CadesEncoders, TheHashCoversTheBlockTaggedAsASet)
{
    for (const TestCertificate *certificate : {&c().rsa, &c().p256, &c().p384}) {
        SigningTask task = taskFor(*certificate);
        task.addSigningTime = true;
        // Encoded once and used for both hashes, since a second encoding could state a later
        // signing time.
        const QString block = encodeSignedAttributes(nullptr, &task);
        QByteArray set = bytesOf(block);
        set[0] = char(0x31);
        const auto algorithm =
            certificate == &c().p384 ? QCryptographicHash::Sha384 : QCryptographicHash::Sha256;
        // The block goes in with its A0 tag, so the function has to change the tag itself and pick
        // the hash from the certificate's key.
        EXPECT_EQ(velk::kxsigner::cades::signedAttributesHash(task.certificate, block),
                  QCryptographicHash::hash(set, algorithm));
    }
}
