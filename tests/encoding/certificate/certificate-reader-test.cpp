// Reading of certificates beyond the record fields: rejected input, DER elements, RSA keys,
// signature checks and unusual certificates.
#include <cstdlib>
#include <memory>

#include <QDir>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include "certificate-fixture.h"
#include "velk-certificate.h"
#include "velk-logging.h"

using namespace tolvane::test;
using namespace tolvane::test::certificates;

namespace {

// Lets unique_ptr release a certificate with X509_free, the required partner of d2i_X509 and
// X509_new.
struct X509Free {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const QByteArray &der)
{
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local one. Bytes
    // that do not parse give an empty X509Ptr, which the tests check before use.
    const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &data, der.size()));
}

// One RSA certificate issued by the test CA, shared by the tests of this process.
class CertificateReaderTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the RSA key is generated a single time. The
    // folder must exist before issue() can write below it.
    static void SetUpTestSuite()
    {
        root = new TempDir;
        rsa = new Issued(issue(*root, "rsa", Request{"", "rsa:2048", "/C=TR/O=Holder Org/CN=Ali Veli", "0x05", 365,
                                                     "", false}));
    }
    static void TearDownTestSuite()
    {
        delete rsa;
        delete root;
    }
    // Pointers rather than objects, so that the folder and certificate are made and released by
    // the two suite hooks and not during static initialisation. Tests must treat the shared
    // certificate as read-only.
    static TempDir *root;
    static Issued *rsa;
};

TempDir *CertificateReaderTest::root = nullptr;
Issued *CertificateReaderTest::rsa = nullptr;

TEST_F(CertificateReaderTest, RejectedBytesLeaveTheRecordUntouched)
{
    const QByteArray der = rsa->bytes;
    // The rows fail at different depths. "header only" keeps the tag and length of the outer
    // sequence. 3003020105 is well-formed DER, a sequence holding the integer 5, but no
    // certificate. The last row announces ffffffff bytes of content and has two.
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"text", QByteArray("not a certificate")},
        {"truncated", der.left(der.size() - 1)},
        {"header only", der.left(4)},
        {"sequence of one integer", QByteArray::fromHex("3003020105")},
        {"length beyond the data", QByteArray::fromHex("3084ffffffff3000")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        velk::x509::Certificate record;
        // Preset values make any write by the failed call visible.
        record.serialNumber = "kept";
        record.isExpired = false;
        EXPECT_EQ(velk::x509::buildCertificateFromData(c.bytes, &record), -1);
        EXPECT_EQ(record.serialNumber, "kept");
        EXPECT_FALSE(record.isExpired);
        EXPECT_TRUE(record.der.isEmpty());
    }
    // Good bytes with no record to fill must fail as well.
    EXPECT_EQ(velk::x509::buildCertificateFromData(der, nullptr), -1);
}

TEST_F(CertificateReaderTest, TrailingBytesAreIgnoredAndTokenFieldsKept)
{
    velk::x509::Certificate record;
    const unsigned char id[] = {0x01, 0x02};
    // The id and label stand for data that comes from the token and not from the certificate, so
    // parsing must keep them.
    record.setCkaId(id, sizeof id);
    record.label = "token label";
    record.ecCurveName = "earlier";
    // The length 9 is given explicitly because the tail begins with a zero byte; without it
    // QByteArray would stop there and append nothing.
    ASSERT_EQ(velk::x509::buildCertificateFromData(rsa->bytes + QByteArray("\x00trailing", 9), &record), 0);
    // The record keeps the certificate's own bytes, without the tail.
    EXPECT_EQ(record.der, rsa->bytes);
    EXPECT_EQ(record.serialNumber, "5");
    EXPECT_EQ(record.label, "token label");
    // Stops the test on a wrong length before ckaId is indexed.
    ASSERT_EQ(record.ckaIdLength, 2u);
    EXPECT_EQ(record.ckaId[1], 0x02);
    // The curve name is written for EC keys only.
    EXPECT_EQ(record.ecCurveName, "earlier");
}

TEST_F(CertificateReaderTest, LogRecordsOfReading)
{
    const TempDir logs;
    const std::string log = logs.file("reader.log");
    // The log path is a setting of the whole process, so the test points it at a file of its own
    // and must set it back afterwards.
    velk::logging::configureWithPath(log);
    velk::x509::Certificate record;
    velk::x509::buildCertificateFromData(QByteArray("no certificate"), &record);
    const QByteArray rejected = readFile(log);
    velk::x509::buildCertificateFromData(rsa->bytes, &record);
    // The log file grows, so skipping the length of the first reading leaves just the lines of the
    // second.
    const QByteArray accepted = readFile(log).mid(rejected.size());
    // Restored before the checks, so that the log no longer points into this test's folder
    // whatever they find.
    velk::logging::configureWithPath(QDir::tempPath().toStdString() + "/tolvane-test-core-certificate-tests.log");

    // A rejected certificate writes the starting line and nothing more.
    EXPECT_EQ(rejected.count('\n'), 1);
    EXPECT_TRUE(rejected.contains("Certificate : Parsing certificate data"));
    // Most entries end in a newline, which pins the end of the message: extra text after the value
    // would fail.
    for (const char *line : {"Certificate : Parsing certificate data\n",
                             "Certificate : ------------    Certificate Information     -------------\n",
                             "Certificate : Serial number: 5\n", "Certificate : Issuer: CN=Issuing CA,O=Org,C=TR\n",
                             "Certificate : Subject in one line: TR Holder Org Ali Veli \n",
                             "Certificate : Public Key Type: RSA\n", "Certificate : Certificate is expired: false\n",
                             "Certificate : Completed parsing of the certificate with result code 0\n"}) {
        EXPECT_TRUE(accepted.contains(line)) << line;
    }
    // The curve line belongs to EC keys, and this certificate has an RSA key.
    EXPECT_FALSE(accepted.contains("EC Curve Name"));
}

// A name read from a card is written escaped: a line break in it makes no record of its own.
TEST_F(CertificateReaderTest, ALineBreakInANameReadFromACardStaysInsideItsRecord)
{
    // Shaped like the start of a log record, so an unescaped line break before it would put a
    // believable record on a line of its own.
    const std::string forged = "2026-01-01 00:00:00,000 INFO [default] forged";
    const TempDir folder;
    const Issued named = issue(folder, "named", Request{"", "rsa:2048", "/C=TR/CN=Ali\n" + forged, "0x06", 365, "", false});
    const TempDir logs;
    const std::string log = logs.file("reader.log");
    velk::logging::configureWithPath(log);
    velk::x509::Certificate record;
    velk::x509::buildCertificateFromData(named.bytes, &record);
    const QByteArray written = readFile(log);
    velk::logging::configureWithPath(QDir::tempPath().toStdString() + "/tolvane-test-core-certificate-tests.log");

    // Escaping is for the log alone; the record holds the name with its real line break.
    EXPECT_EQ(record.subjectNameSurname, "Ali\n" + forged);
    for (const QByteArray &line : written.split('\n'))
        EXPECT_FALSE(line.startsWith("2026-01-01")) << written.toStdString();
    // In the log the line break becomes the four characters \x0A, and the rest of the name follows
    // on the same line.
    EXPECT_TRUE(written.contains(("Certificate : Subject Name Surname: Ali\\x0A" + forged + "\n").c_str()))
        << written.toStdString();
}

TEST_F(CertificateReaderTest, IssuerNameInAllItsForms)
{
    const X509Ptr certificate = parse(rsa->bytes);
    ASSERT_TRUE(certificate);
    // The formatted form runs from the last attribute to the first with names and commas; the
    // plain one-line forms below keep certificate order, values alone, each followed by a space.
    EXPECT_EQ(velk::x509::getIssuerAsOneLineFormatted(certificate.get()), "CN=Issuing CA,O=Org,C=TR");
    EXPECT_EQ(velk::x509::getIssuerAsOneLine(certificate.get()), "TR Org Issuing CA ");
    EXPECT_EQ(velk::x509::getSubjectAsOneLine(certificate.get()), "TR Holder Org Ali Veli ");
    EXPECT_EQ(velk::x509::getIssuerCommonName(certificate.get()), "Issuing CA");
    EXPECT_EQ(velk::x509::getIssuerCountryName(certificate.get()), "TR");
    EXPECT_EQ(velk::x509::getIssuerOrganizationName(certificate.get()), "Org");
    // The test CA has no organizational unit and the subject no serialNumber; a missing attribute
    // reads as an empty string.
    EXPECT_EQ(velk::x509::getIssuerOrganizationalUnitName(certificate.get()), "");
    EXPECT_EQ(velk::x509::getSubjectIdentityNumber(certificate.get()), "");
    const std::string printed =
        run(rsa->folder, "openssl x509 -in leaf.der -inform DER -noout -issuer -nameopt RFC2253");
    // getIssuer returns the bare RFC 2253 text, so the prefix and newline that openssl prints are
    // added before comparing.
    EXPECT_EQ("issuer=" + velk::x509::getIssuer(certificate.get()) + "\n", printed);

    unsigned char *der = nullptr;
    int length = 0;
    velk::x509::getIssuerAttributesDataAsHex(certificate.get(), &der, &length);
    ASSERT_NE(der, nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(der), length).toHex().toStdString(),
              velk::x509::getIssuerAttributesDataAsHexString(certificate.get()));
    // This buffer goes back through OPENSSL_free, whereas the one from getSHA256Digest below is
    // released with std::free; the two must not be swapped.
    OPENSSL_free(der);
}

TEST_F(CertificateReaderTest, DigestBuffersMatchTheDigest)
{
    const X509Ptr certificate = parse(rsa->bytes);
    unsigned char *digest = nullptr;
    unsigned int length = 0;
    velk::x509::getSHA256Digest(certificate.get(), &digest, &length);
    // Has to hold before the next line reads 32 bytes from the buffer.
    ASSERT_EQ(length, 32u);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(digest), 32), velk::x509::calculateDigestSHA256(certificate.get()));
    std::free(digest);
    // digest still holds the freed address here, so the call must overwrite it with null, not
    // merely return early.
    velk::x509::getSHA256Digest(nullptr, &digest, &length);
    EXPECT_EQ(digest, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(CertificateReaderTest, SubjectIssuerAndSerialDerMatchAsn1crypto)
{
    QByteArray subject, issuer, serial;
    ASSERT_TRUE(velk::x509::extractSubjectIssuerSerialDerFromCertDer(rsa->bytes, subject, issuer, serial));
    // The script prints key=value lines with hex values, which gives a second decoding of the same
    // file to compare with.
    const std::string parts = run(rsa->folder, "/usr/bin/python3 " +
                                                   shellQuote(sourcePath("tests/encoding/certificate/der-parts.py")) +
                                                   " leaf.der");
    EXPECT_EQ(subject.toHex().toStdString(), valueOf(parts, "subject"));
    EXPECT_EQ(issuer.toHex().toStdString(), valueOf(parts, "issuer"));
    EXPECT_EQ(serial.toHex().toStdString(), valueOf(parts, "serial"));

    // The three arrays are still filled from the successful call, so the checks below show that a
    // failure clears them.
    EXPECT_FALSE(velk::x509::extractSubjectIssuerSerialDerFromCertDer(rsa->bytes.left(100), subject, issuer, serial));
    EXPECT_TRUE(subject.isEmpty());
    EXPECT_TRUE(issuer.isEmpty());
    EXPECT_TRUE(serial.isEmpty());
}

TEST_F(CertificateReaderTest, RsaPublicKeyFromModulusAndExponent)
{
    const std::string folder = rsa->folder;
    const std::string modulus = valueOf(run(folder, "openssl rsa -in leaf.key -noout -modulus"), "Modulus");
    const QByteArray modulusBytes = hexBytes(modulus);
    // 256 bytes are the 2048 bits of the key; a failed openssl call or a wrong label would stop
    // the test here.
    ASSERT_EQ(modulusBytes.size(), 256);
    run(folder, "openssl pkey -in leaf.key -pubout -outform DER -out expected.der");

    // Starts with content to show that the result replaces what was there and is not appended to
    // it.
    QByteArray der("stale");
    ASSERT_TRUE(velk::x509::rsaPublicKeyDerFromModExp(modulusBytes, QByteArray::fromHex("010001"), der));
    // Compares byte for byte with the public key openssl exports from the same private key, so the
    // encoding must match and not just the numbers.
    EXPECT_EQ(der, readFile(folder + "/expected.der"));
    writeFile(folder + "/built.der", der);
    const std::string printed = run(folder, "openssl pkey -pubin -inform DER -in built.der -noout -text_pub");
    EXPECT_NE(printed.find("Exponent: 65537 (0x10001)"), std::string::npos) << printed;

    // A leading zero byte does not change the number.
    QByteArray padded;
    ASSERT_TRUE(velk::x509::rsaPublicKeyDerFromModExp(QByteArray(1, '\0') + modulusBytes, QByteArray::fromHex("010001"),
                                                      padded));
    EXPECT_EQ(padded, der);

    // No modulus, no exponent, and a modulus of four zero bytes, which is present but has the
    // value zero. Each must return false and empty the output.
    for (const auto &[m, e] : {std::pair<QByteArray, QByteArray>{QByteArray(), QByteArray::fromHex("010001")},
                               {modulusBytes, QByteArray()},
                               {QByteArray(4, '\0'), QByteArray::fromHex("03")}}) {
        QByteArray out("stale");
        EXPECT_FALSE(velk::x509::rsaPublicKeyDerFromModExp(m, e, out));
        EXPECT_TRUE(out.isEmpty());
    }
}

TEST_F(CertificateReaderTest, SignatureCheckAgainstTheIssuer)
{
    const QByteArray leafPem = readFile(rsa->pem);
    const QByteArray caPem = readFile(authority().cert);
    // Self-signed with a key of its own, so it can serve both as a wrong issuer for the leaf and
    // as its own issuer.
    const Issued other = issue(*root, "other", Request{"", "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=Other", "0x06",
                                                       365, "", true});
    const QByteArray otherPem = readFile(other.pem);

    // 1 means the issuer's key signed the certificate and 0 that it did not. Missing or broken PEM
    // text also gives 0, while the overload taking X509 pointers answers null with a negative
    // number.
    EXPECT_EQ(checkCertWithIssuerCert(leafPem.constData(), caPem.constData()), 1);
    EXPECT_EQ(checkCertWithIssuerCert(leafPem.constData(), otherPem.constData()), 0);
    EXPECT_EQ(checkCertWithIssuerCert(otherPem.constData(), otherPem.constData()), 1);
    EXPECT_EQ(checkCertWithIssuerCert(nullptr, caPem.constData()), 0);
    EXPECT_EQ(checkCertWithIssuerCert(leafPem.constData(), "-----BEGIN CERTIFICATE-----\nAAAA\n"), 0);
    // The cast picks the X509 overload; a bare nullptr would not say which one is meant.
    EXPECT_LT(checkCertWithIssuerCert(static_cast<X509 *>(nullptr), nullptr), 0);

    // X509Ptr takes over the certificate that fromPEM returns and frees it at the end of the test.
    const X509Ptr fromText(velk::x509::fromPEM(leafPem.constData()));
    ASSERT_TRUE(fromText);
    EXPECT_EQ(velk::x509::toByteArray(fromText.get()), rsa->bytes);
    EXPECT_EQ(velk::x509::fromPEM(nullptr), nullptr);
    EXPECT_EQ(velk::x509::fromPEM("no certificate here"), nullptr);
}

// An explicit EC curve and an attribute type that OpenSSL does not know.
TEST_F(CertificateReaderTest, ExplicitCurveAndUnknownAttribute)
{
    const Issued odd = issue(
        *root, "odd",
        Request{"openssl ecparam -name prime256v1 -param_enc explicit -out explicit.pem && "
                "printf 'oid_section=oids\\n[oids]\\ntestAttribute=1.2.3.4\\n[req]\\ndistinguished_name=dn\\n[dn]\\n' "
                "> req.cnf",
                "ec:explicit.pem -config req.cnf", "/testAttribute=value/CN=Odd", "0x05", 365, "", true});
    velk::x509::Certificate record;
    ASSERT_EQ(velk::x509::buildCertificateFromData(odd.bytes, &record), 0);
    // Self-signed, so the issuer equals the subject. The unknown type shows as UNDEF in the issuer
    // text, while its value still appears in the subject.
    EXPECT_EQ(record.issuer, "CN=Odd,UNDEF=value");
    EXPECT_EQ(record.subject, "value Odd ");
    EXPECT_EQ(record.publicKeyType, "ECC");
    EXPECT_EQ(record.publicKeySize, 256);
    // Explicit parameters carry no curve identifier, so there is no name to report, although the
    // size is still known.
    EXPECT_EQ(record.ecCurveName, "");
}

TEST(CertificateSerialTest, SignAndSizeOfTheSerialNumber)
{
    // ff has its top bit set and must still read as positive. Twenty ff bytes do not fit in 64
    // bits, and minus 8000000000000000 is -2^63, the lowest signed 64-bit value.
    const struct {
        const char *hex; // big-endian magnitude
        bool negative;
        std::string expected;
    } cases[] = {
        {"00", false, "0"},
        {"05", true, "-5"},
        {"ff", false, "255"},
        {"ffffffffffffffffffffffffffffffffffffffff", false, hexToDecimal("ffffffffffffffffffffffffffffffffffffffff")},
        {"8000000000000000", true, "-9223372036854775808"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        const QByteArray magnitude = QByteArray::fromHex(c.hex);
        BIGNUM *number = BN_bin2bn(reinterpret_cast<const unsigned char *>(magnitude.constData()), magnitude.size(),
                                   nullptr);
        // BN_bin2bn reads an unsigned big-endian number, so the sign is set in a separate step.
        BN_set_negative(number, c.negative);
        ASN1_INTEGER *serial = BN_to_ASN1_INTEGER(number, nullptr);
        const X509Ptr certificate(X509_new());
        // The certificate stores a copy, so serial still belongs to the test and is freed below.
        X509_set_serialNumber(certificate.get(), serial);
        EXPECT_EQ(velk::x509::getSerialNumber(certificate.get()), c.expected);
        ASN1_INTEGER_free(serial);
        BN_free(number);
    }
}

TEST(CertificateAccessorTest, AbsentCertificateGivesEmptyValues)
{
    // Accessors answer a null certificate with an empty or zero value, and the conversion with -1,
    // so callers can tell it from a certificate that lacks a field.
    EXPECT_EQ(velk::x509::getSerialNumber(nullptr), "");
    EXPECT_EQ(velk::x509::getIssuer(nullptr), "");
    EXPECT_EQ(velk::x509::getPublicKeyType(nullptr), "");
    EXPECT_EQ(velk::x509::getPublicKeySize(nullptr), 0);
    EXPECT_TRUE(velk::x509::getOCSP_Urls(nullptr).empty());
    EXPECT_TRUE(velk::x509::toByteArray(nullptr).isEmpty());
    EXPECT_EQ(velk::x509::pkcs11CertToX509Cert(nullptr, nullptr), -1);
    EXPECT_EQ(velk::x509::verify(nullptr), 0);
    EXPECT_EQ(checkRootCertificates(), 0);

    // A bare certificate object: no names, times or key.
    const X509Ptr empty(X509_new());
    velk::x509::Certificate record;
    EXPECT_EQ(velk::x509::pkcs11CertToX509Cert(empty.get(), &record), 0);
    EXPECT_EQ(record.notBefore, "");
    EXPECT_EQ(record.notAfterMs, 0);
    EXPECT_EQ(record.publicKeyType, "");
    EXPECT_EQ(record.issuer, "");
    // With no end date to go by, the certificate counts as expired.
    EXPECT_TRUE(record.isExpired);
}

} // namespace
