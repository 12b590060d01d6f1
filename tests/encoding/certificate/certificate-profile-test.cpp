// Records read from certificates made by openssl, field by field against what openssl prints.
#include <QDate>
#include <QDateTime>
#include <gtest/gtest.h>

#include "certificate-fixture.h"
#include "velk-certificate.h"

using namespace tolvane::test;
using namespace tolvane::test::certificates;

namespace {

// The request describes how to make the certificate; the last three fields are what the record
// must say about its key. Size 0 and an empty curve are the expected values for DSA.
struct Profile {
    std::string name;
    Request request;
    std::string keyType;
    int keySize;
    std::string curve;
};

// The caIssuers address sits between two OCSP ones, so a reader that takes every
// authorityInfoAccess entry fails. The CRL line mixes an http and an ldap address in one
// extension.
const char *const ocspAndCrl =
    "authorityInfoAccess=OCSP;URI:http://ocsp.example.test/a,caIssuers;URI:http://ca.example.test/ca.crt,"
    "OCSP;URI:http://ocsp2.example.test\n"
    "crlDistributionPoints=URI:http://crl.example.test/a.crl,URI:ldap://crl.example.test/b\n";

Request leaf(const std::string &key, const std::string &subject, const std::string &serial = "0x05", int days = 365,
             const std::string &extensions = "")
{
    return Request{"", key, subject, serial, days, extensions, false};
}

Request selfSigned(const std::string &prepare, const std::string &key, const std::string &subject)
{
    return Request{prepare, key, subject, "0x05", 365, "", true};
}

// Must stay above profiles: objects in one file are initialised from top to bottom, and the table
// copies this string.
const std::string p256 = "ec -pkeyopt ec_paramgen_curve:P-256";

// Each name is used as a folder name and as the test's name, so it must be unique and hold just
// letters, digits and underscores. The 12000 days are almost 33 years, which takes notAfter past
// 2049, where X.509 changes from UTCTime to GeneralizedTime. A serial without 0x is decimal. The
// 20-octet serial starts with 7f, so its top bit is clear and DER adds no zero byte in front. The
// bmp_names row passes its -config option along with the key arguments.
const Profile profiles[] = {
    {"rsa_2048", leaf("rsa:2048", "/C=TR/O=Org/CN=Ali Veli"), "RSA", 2048, ""},
    {"ec_p256", leaf(p256, "/C=TR/CN=EC Holder", "0x0100"), "ECC", 256, "prime256v1"},
    {"ec_p384", leaf("ec -pkeyopt ec_paramgen_curve:P-384", "/CN=EC Holder 384", "1234567"), "ECC", 384,
     "secp384r1"},
    {"ec_p521", leaf("ec -pkeyopt ec_paramgen_curve:P-521", "/CN=EC Holder 521"), "ECC", 521, "secp521r1"},
    {"generalized_time_after_2049", leaf(p256, "/CN=Long Lived", "0x05", 12000), "ECC", 256, "prime256v1"},
    {"two_cns_and_identity_number", leaf(p256, "/C=TR/serialNumber=12345678901/CN=First Name/CN=Ali Veli"), "ECC",
     256, "prime256v1"},
    {"serial_of_20_octets", leaf("rsa:2048", "/CN=Big Serial", "0x7f112233445566778899aabbccddeeff00112233"), "RSA",
     2048, ""},
    {"ocsp_and_crl", leaf(p256, "/CN=With Addresses", "0x05", 365, ocspAndCrl), "ECC", 256, "prime256v1"},
    {"dsa",
     selfSigned("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.param",
                "dsa:dsa.param", "/C=TR/CN=DSA Holder"),
     "DSA", 0, ""},
    {"utf8_names", selfSigned("", p256, "/C=TR/O=Çağrı Şirketi/CN=İsmail Öztürk"), "ECC", 256, "prime256v1"},
    // Without the UTF-8 mask, openssl writes these names as BMPString.
    {"bmp_names",
     selfSigned("printf '[req]\\ndistinguished_name=dn\\nstring_mask=default\\n[dn]\\n' > req.cnf",
                p256 + " -config req.cnf", "/O=Ağaç/CN=Gülşen Doğan"),
     "ECC", 256, "prime256v1"},
};

// Name attributes in certificate order, as openssl prints them one per line.
std::vector<std::pair<std::string, std::string>> nameAttributes(const std::string &folder, const char *which)
{
    const std::string output =
        run(folder, std::string("openssl x509 -inform DER -in leaf.der -noout -") + which +
                        " -nameopt sep_multiline,sname,utf8");
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const std::string &line : lines(output)) {
        // Attributes are indented by four spaces; this drops the heading line that openssl prints
        // before them.
        if (line.rfind("    ", 0) != 0)
            continue;
        // Splits at the first '=', so a value may contain more of them. In "    CN=Ali Veli" it is
        // at 6, which gives the name 2 characters and starts the value at 7.
        const size_t equals = line.find('=');
        attributes.emplace_back(line.substr(4, equals - 4), line.substr(equals + 1));
    }
    return attributes;
}

std::string lastValue(const std::vector<std::pair<std::string, std::string>> &attributes, const std::string &name)
{
    std::string value;
    // Runs to the end without a break, so the last match wins: CN=First Name followed by CN=Ali
    // Veli gives "Ali Veli". No match gives an empty string.
    for (const auto &attribute : attributes) {
        if (attribute.first == name)
            value = attribute.second;
    }
    return value;
}

std::string textAfter(const std::string &output, const std::string &label)
{
    // Takes the first occurrence, which matters for labels that openssl prints twice, such as
    // "Signature Algorithm: ".
    const size_t at = output.find(label);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + label.size();
    return output.substr(start, output.find('\n', start) - start);
}

std::string base64(const QByteArray &bytes)
{
    return bytes.toBase64().toStdString();
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Profile.
void PrintTo(const Profile &profile, std::ostream *out)
{
    *out << profile.name;
}

class CertificateProfileTest : public ::testing::TestWithParam<Profile> {
protected:
    TempDir root;
};

TEST_P(CertificateProfileTest, RecordMatchesOpenssl)
{
    const Profile &profile = GetParam();
    const Issued issued = issue(root, profile.name, profile.request);
    const std::string &folder = issued.folder;

    velk::x509::Certificate record;
    // Set before parsing to show that reading a certificate leaves the label alone; ckaId must
    // likewise stay null.
    record.label = "kept";
    ASSERT_EQ(velk::x509::buildCertificateFromData(issued.bytes, &record), 0);
    EXPECT_EQ(record.label, "kept");
    EXPECT_EQ(record.ckaId, nullptr);

    const std::string x509 = "openssl x509 -inform DER -in leaf.der -noout ";
    const std::string fields = run(folder, x509 + "-serial -dates");
    const std::string text = run(folder, x509 + "-text");
    const std::string sha1 = run(folder, x509 + "-fingerprint -sha1");
    const std::string sha256 = run(folder, x509 + "-fingerprint -sha256");
    const std::string parts =
        run(folder, "/usr/bin/python3 " + shellQuote(sourcePath("tests/encoding/certificate/der-parts.py")) + " leaf.der");

    // Encodings and digests of the whole certificate.
    EXPECT_EQ(record.der, issued.bytes);
    EXPECT_EQ(record.certificateHex, issued.bytes.toHex().toStdString());
    EXPECT_EQ(record.certificateBase64, base64(issued.bytes));
    // valueOf compares case, so the label must be spelled as openssl prints it. hexBytes drops the
    // colons between the bytes.
    EXPECT_EQ(record.sha1DigestBase64, base64(hexBytes(valueOf(sha1, "sha1 Fingerprint"))));
    EXPECT_EQ(record.sha256Digest, hexBytes(valueOf(sha256, "sha256 Fingerprint")));
    EXPECT_EQ(record.sha256DigestBase64, base64(record.sha256Digest));
    EXPECT_EQ(record.issuerDerHex, valueOf(parts, "issuer"));
    EXPECT_EQ(record.signatureBase64, base64(hexBytes(valueOf(parts, "signature"))));
    EXPECT_EQ(record.signatureAlgorithm, textAfter(text, "Signature Algorithm: "));

    // Version and serial number.
    EXPECT_EQ(std::to_string(record.version), textAfter(text, "Version: ").substr(0, 1));
    // openssl prints the serial in hex and the record holds decimal: 12D687 must become 1234567.
    EXPECT_EQ(record.serialNumber, hexToDecimal(valueOf(fields, "serial")));

    // Names.
    const auto issuer = nameAttributes(folder, "issuer");
    const auto subject = nameAttributes(folder, "subject");
    std::string issuerText, subjectText;
    // The issuer is built from the last attribute to the first, so C, O, CN in the certificate
    // reads "CN=Issuing CA,O=Org,C=TR".
    for (auto it = issuer.rbegin(); it != issuer.rend(); ++it)
        issuerText += (issuerText.empty() ? "" : ",") + it->first + "=" + it->second;
    // The subject keeps certificate order, drops the attribute names and ends with a space, as in
    // "TR Org Ali Veli ".
    for (const auto &attribute : subject)
        subjectText += attribute.second + " ";
    EXPECT_EQ(record.issuer, issuerText);
    EXPECT_EQ(record.issuerCommonName, lastValue(issuer, "CN"));
    EXPECT_EQ(record.subject, subjectText);
    EXPECT_EQ(record.subjectNameSurname, lastValue(subject, "CN"));
    // This serialNumber is an attribute of the subject's name, unrelated to the certificate's
    // serial; most profiles have none and expect an empty string.
    EXPECT_EQ(record.subjectIdentityNumber, lastValue(subject, "serialNumber"));

    // Validity.
    const std::string notBefore = opensslDateToText(valueOf(fields, "notBefore"));
    const std::string notAfter = opensslDateToText(valueOf(fields, "notAfter"));
    EXPECT_EQ(record.notBefore, notBefore);
    EXPECT_EQ(record.notAfter, notAfter);
    const auto milliseconds = [](const std::string &text) {
        QDateTime time = QDateTime::fromString(QString::fromStdString(text.substr(0, 19)), "yyyy-MM-dd HH:mm:ss");
        // The text is parsed without a zone, as local time. Setting the spec to UTC keeps the
        // clock fields and changes the instant they stand for.
        time.setTimeSpec(Qt::UTC);
        return time.toMSecsSinceEpoch();
    };
    EXPECT_EQ(record.notBeforeMs, milliseconds(notBefore));
    EXPECT_EQ(record.notAfterMs, milliseconds(notAfter));
    EXPECT_FALSE(record.isExpired);
    const QDate lastDay = QDate::fromString(QString::fromStdString(notAfter.substr(0, 10)), "yyyy-MM-dd");
    // The remaining days are a difference of UTC calendar dates, so the hour of expiry plays no
    // part.
    EXPECT_EQ(velk::x509::calculateRemainingDaysToExpiration(record),
              QDateTime::currentDateTimeUtc().date().daysTo(lastDay));

    // Public key.
    EXPECT_EQ(record.publicKeyType, profile.keyType);
    EXPECT_EQ(record.publicKeySize, profile.keySize);
    EXPECT_EQ(record.ecCurveName, profile.curve);
    if (record.publicKeyType == "RSA") {
        const std::string modulus = run(folder, x509 + "-modulus");
        EXPECT_EQ(record.publicKeyModulus, base64(hexBytes(valueOf(modulus, "Modulus"))));
        // Confirms that openssl used exponent 65537, which the next check relies on: its bytes 01
        // 00 01 are "AQAB" in base64.
        EXPECT_EQ(textAfter(text, "Exponent: "), "65537 (0x10001)");
        EXPECT_EQ(record.publicKeyExponent, "AQAB");
        EXPECT_NE(text.find("Public-Key: (" + std::to_string(profile.keySize) + " bit)"), std::string::npos);
    } else {
        EXPECT_EQ(record.publicKeyModulus, "");
        EXPECT_EQ(record.publicKeyExponent, "");
    }
    if (record.publicKeyType == "ECC") {
        EXPECT_EQ(textAfter(text, "ASN1 OID: "), profile.curve);
    }

    // Revocation addresses.
    const std::vector<std::string> ocsp = lines(run(folder, x509 + "-ocsp_uri"));
    EXPECT_EQ(record.ocspUrls, ocsp);
    std::vector<std::string> crl;
    // Profiles that ask for no distribution points expect an empty list, without a question to
    // openssl.
    if (std::string(profile.request.extensions).find("crlDistributionPoints") != std::string::npos) {
        for (const std::string &line : lines(run(folder, x509 + "-ext crlDistributionPoints"))) {
            const size_t uri = line.find("URI:");
            if (uri != std::string::npos)
                crl.push_back(line.substr(uri + 4));
        }
    }
    EXPECT_EQ(record.crlUrls, crl);
}

INSTANTIATE_TEST_SUITE_P(Profiles, CertificateProfileTest, ::testing::ValuesIn(profiles),
                         [](const ::testing::TestParamInfo<Profile> &info) { return info.param.name; });

} // namespace
