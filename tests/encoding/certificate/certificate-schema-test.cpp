// Certificate schema JSON: input checks, the holder hash against openssl mac, and the
// records against openssl's view of the certificates.
#include <QJsonObject>
#include <gtest/gtest.h>

#include "certificate-fixture.h"
#include "velk-certificate-schema.h"

using namespace tolvane::test;
using namespace tolvane::test::certificates;

namespace {

// Calls the schema builder with bad inputs, differently written holder numbers and freshly issued
// certificates, and checks the JSON array and error text it hands back through reference
// parameters. Expected hashes, serials and dates come from the openssl command line, and the
// helpers below bring its output into the form the JSON uses. The number and key here are the
// valid inputs shared by several tests, so that a failing case fails only for the field it
// changes.
const QString tckn = QStringLiteral("12345678901");
const QByteArray key("holder-hash-key");

// Cuts the date and the clock out by position: "2031-06-30 23:59:59 GMT" gives "2031-06-30" and
// "23:59:59", joined as "2031-06-30T23:59:59Z".
std::string isoDate(const std::string &opensslDate)
{
    std::string text = opensslDateToText(opensslDate); // yyyy-MM-dd HH:mm:ss GMT
    return text.substr(0, 10) + "T" + text.substr(11, 8) + "Z";
}

// HMAC-SHA256 of the text under the key, by openssl mac.
std::string opensslHmac(const TempDir &folder, const QByteArray &hmacKey, const QByteArray &text)
{
    // The message goes through a file, so its exact bytes are hashed with no line end added by a
    // shell.
    writeFile(folder.file("message"), text);
    // The key is passed as hex, so bytes that are not printable reach openssl unchanged.
    const std::string output = run(folder.path(), "openssl mac -digest SHA256 -macopt hexkey:" +
                                                      hmacKey.toHex().toStdString() + " -in message HMAC");
    // Drops the line end and lowers the hex digits, since the comparison with tcknHolderId is
    // exact.
    return QByteArray::fromStdString(output).trimmed().toLower().toStdString();
}

TEST(CertificateSchemaTest, InputChecksInTheirOrder)
{
    // Several cases are wrong in more than one way, and the message shows which check comes first:
    // number, key, computer, then token. The first has ten digits and everything else empty, yet
    // must report the number; the fifth has a blank computer and an empty token, and must report
    // the computer.
    const struct {
        QString tckn;
        QByteArray key;
        QString computer;
        QString token;
        const char *error;
    } cases[] = {
        {"1234567890", QByteArray(), "", "", "TCKN must be 11 digits (after normalization)."},
        {"123456789012", key, "pc", "token", "TCKN must be 11 digits (after normalization)."},
        {"abc", key, "pc", "token", "TCKN must be 11 digits (after normalization)."},
        {tckn, QByteArray(), "", "", "HMAC secret key is empty."},
        {tckn, key, " \t ", "", "computerID is empty."},
        {tckn, key, "pc", "   ", "tokenSerial (deviceID) is empty."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        // Both outputs start with old content, so a refused call has to clear the array and
        // replace the message, not merely leave them alone.
        QJsonArray out{QJsonObject{{"stale", "entry"}}};
        QString error = "stale";
        EXPECT_FALSE(velk::x509::buildCertificateSchemaJson({QByteArray("x")}, c.token, c.computer, c.tckn, c.key, out,
                                                            error));
        EXPECT_EQ(error.toStdString(), c.error);
        EXPECT_TRUE(out.isEmpty());
    }
}

TEST(CertificateSchemaTest, NormalisationKeepsDecimalDigitsOnly)
{
    // Decimal digits of any script stay as they are and are not turned into ASCII; the rest is
    // dropped. "1²3½" becomes "13" because superscripts and fractions are numbers in Unicode but
    // not decimal digits.
    const std::pair<QString, QString> cases[] = {
        {" 123 456-789.01 ", "12345678901"},
        {"\t12345678901\n", "12345678901"},
        {"TR12345678901x", "12345678901"},
        {QString::fromUtf8("١٢٣-45"), QString::fromUtf8("١٢٣45")},          // Arabic-Indic digits kept as they are
        {QString::fromUtf8("１２3"), QString::fromUtf8("１２3")},            // full-width digits
        {QString::fromUtf8("1²3½"), "13"},                                   // other numbers are no decimal digits
        {QString::fromUtf8("4\U0001D7D9"), QString::fromUtf8("4\U0001D7D9")}, // outside the basic plane
        {"", ""},
    };
    for (const auto &[input, expected] : cases) {
        SCOPED_TRACE(input.toStdString());
        EXPECT_EQ(velk::x509::normalizeTcknDigitsOnly(input), expected);
    }

    // Eleven digits outside the basic plane are eleven characters.
    QJsonArray out;
    QString error;
    // Such a digit takes two UTF-16 units in a QString, so the text has size 22; a length check on
    // units would refuse it. The certificate list is empty, which is no error either.
    EXPECT_TRUE(velk::x509::buildCertificateSchemaJson({}, "token", "pc", QString::fromUtf8("\U0001D7D9").repeated(11),
                                                       key, out, error))
        << error.toStdString();
}

TEST(CertificateSchemaTest, HolderHashMatchesOpensslMac)
{
    TempDir folder;
    const TempDir certificates;
    const Issued issued =
        issue(certificates, "one", Request{"", "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=Holder", "0x05", 30, "", false});
    // HMAC with SHA-256 works on 64-byte blocks: keys of 1 and 16 bytes are padded, one of 64 is
    // used as it is, and one of 65 is hashed first. The lengths cover both sides of that limit.
    const QByteArray keys[] = {QByteArray(1, 'k'), QByteArray(64, '\x5a'), QByteArray(65, '\xa5'),
                               QByteArray::fromHex("00112233445566778899aabbccddeeff")};
    for (const QByteArray &hmacKey : keys) {
        SCOPED_TRACE(hmacKey.size());
        QJsonArray out;
        QString error;
        // The number is passed with blanks and a hyphen while openssl hashes plain "12345678901",
        // so the digest matches only if the text is normalised before hashing.
        ASSERT_TRUE(velk::x509::buildCertificateSchemaJson({issued.bytes}, "token", "pc", " 123-456 789 01 ", hmacKey,
                                                           out, error));
        // Fatal, because the next line reads the first element.
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(out[0].toObject()["tcknHolderId"].toString().toStdString(),
                  opensslHmac(folder, hmacKey, "12345678901"));
    }
}

TEST(CertificateSchemaTest, OneRecordPerReadableCertificate)
{
    const TempDir root;
    const Issued small =
        issue(root, "small", Request{"", "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=Holder", "0x05", 30, "", false});
    // A serial of 20 bytes does not fit any built-in integer, so it must be carried as bytes or a
    // big number.
    const Issued big = issue(root, "big", Request{"", "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=Holder",
                                                  "0x7f112233445566778899aabbccddeeff00112233", 12000, "", false});
    const Issued nameless =
        issue(root, "nameless", Request{"", "ec -pkeyopt ec_paramgen_curve:P-256", "/O=No Common Name", "0x0a0b", 30,
                                        "", true});

    QJsonArray out;
    QString error;
    const QString computer = " PC-1 ";
    // The garbage and the empty entry are skipped without failing the call. Five inputs give three
    // records, in the order of the readable ones.
    ASSERT_TRUE(velk::x509::buildCertificateSchemaJson({small.bytes, QByteArray("garbage"), big.bytes, QByteArray(),
                                                        nameless.bytes},
                                                       "TOKEN-9", computer, tckn, key, out, error));
    EXPECT_TRUE(error.isEmpty());
    ASSERT_EQ(out.size(), 3);

    // Same order as the readable inputs above, so index i means the same certificate here, in
    // caNames and in the output.
    const Issued *issued[] = {&small, &big, &nameless};
    const char *caNames[] = {"Issuing CA", "Issuing CA", ""};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject record = out[i].toObject();
        const std::string fields =
            run(issued[i]->folder, "openssl x509 -in leaf.der -inform DER -noout -serial -dates");
        const std::string serial = valueOf(fields, "serial");
        // Counts the fields so that an added one is noticed; the nine are those compared below.
        EXPECT_EQ(record.size(), 9);
        EXPECT_EQ(record["caName"].toString().toStdString(), caNames[i]);
        EXPECT_EQ(record["serialNumber"].toString().toStdString(), serial);
        // Serial and CA name joined by a bar, such as "05|Issuing CA". With an empty CA name the
        // bar stays at the end.
        EXPECT_EQ(record["certKey"].toString().toStdString(), serial + "|" + caNames[i]);
        EXPECT_EQ(record["notBeforeUtc"].toString().toStdString(), isoDate(valueOf(fields, "notBefore")));
        EXPECT_EQ(record["notAfterUtc"].toString().toStdString(), isoDate(valueOf(fields, "notAfter")));
        // The hash depends on the holder number and the key, not on the certificate, so the
        // records of one call share it.
        EXPECT_EQ(record["tcknHolderId"], out[0].toObject()["tcknHolderId"]);
        // The outer blanks of " PC-1 " must survive: blanks alone are refused as empty, but an
        // accepted name is written untrimmed.
        EXPECT_EQ(record["computerID"].toString(), computer);
        EXPECT_EQ(record["deviceID"].toString(), "TOKEN-9");
        EXPECT_EQ(record["tokenSerial"].toString(), "TOKEN-9");
    }
    // Pins the leading zero: serials are written as whole bytes, so 5 is "05" and not "5".
    EXPECT_EQ(out[0].toObject()["serialNumber"].toString(), "05");

    // With nothing readable the call still succeeds. The array holds three records from the call
    // before, so this also shows that it is cleared on success.
    ASSERT_TRUE(velk::x509::buildCertificateSchemaJson({QByteArray("garbage")}, "t", "c", tckn, key, out, error));
    EXPECT_TRUE(out.isEmpty());
}

} // namespace
