// DER encoders: exact texts (letter case included) and the structure that
// `openssl asn1parse` reads from the same bytes; INTEGERs against OpenSSL's own DER.

#include "velk-asn1.h"

#include "der-test-helpers.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <QTimeZone>

#include <climits>
#include <memory>
#include <random>

using tolvane::test::asn1parse;
using tolvane::test::bytesOf;
using tolvane::test::ParsedElement;
namespace asn1 = velk::asn1;

namespace {

// One row of the table. The encoder has already run when the row is built, so the test only
// compares results.
struct EncoderCase {
    std::string name;
    QString encoded;
    QString expected;    // exact text, letter case included
    std::string parsed;  // first line of asn1parse: "TYPE:value"
};

// GoogleTest finds this overload through the namespace of the type and prints the row's name in
// its messages instead of a dump of the object's bytes.
void PrintTo(const EncoderCase &c, std::ostream *out)
{
    *out << c.name;
}

// 5 March 2024, 07:08:09. The single-digit fields show the zero padding: 240305070809 with a
// two-digit year, 20240305070809 with four digits.
QDateTime march5(Qt::TimeSpec spec)
{
    return QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9), spec);
}

std::vector<EncoderCase> encoderCases()
{
    // The larger number comes first, so the rows built from these parts show that they are written
    // in the order given.
    const QString setParts[] = {QStringLiteral("020102"), QStringLiteral("020101")};
    const QString tagParts[] = {asn1::encodeNull(), asn1::encodeInteger(5)};
    // INTEGER content is two's complement in the fewest octets. 128 is 80 in hexadecimal, but 80
    // alone would read as -128, so a 00 goes in front; -129 needs FF7F because one octet reaches
    // only down to -128. asn1parse prints sign and magnitude instead, hence -81 for -129. String
    // content comes out in lower-case digits, while tags, lengths and numbers use upper case.
    return {
        {"null", asn1::encodeNull(), "0500", "NULL"},
        {"booleanTrue", asn1::encodeBoolean(true), "0101FF", "BOOLEAN:255"},
        {"booleanFalse", asn1::encodeBoolean(false), "010100", "BOOLEAN:0"},
        {"int0", asn1::encodeInteger(0), "020100", "INTEGER:00"},
        {"int1", asn1::encodeInteger(1), "020101", "INTEGER:01"},
        {"int127", asn1::encodeInteger(127), "02017F", "INTEGER:7F"},
        {"int128", asn1::encodeInteger(128), "02020080", "INTEGER:80"},
        {"int255", asn1::encodeInteger(255), "020200FF", "INTEGER:FF"},
        {"int256", asn1::encodeInteger(256), "02020100", "INTEGER:0100"},
        {"intMinus1", asn1::encodeInteger(-1), "0201FF", "INTEGER:-01"},
        {"intMinus128", asn1::encodeInteger(-128), "020180", "INTEGER:-80"},
        {"intMinus129", asn1::encodeInteger(-129), "0202FF7F", "INTEGER:-81"},
        {"intMinus256", asn1::encodeInteger(-256), "0202FF00", "INTEGER:-0100"},
        {"intMax", asn1::encodeInteger(INT_MAX), "02047FFFFFFF", "INTEGER:7FFFFFFF"},
        {"intMin", asn1::encodeInteger(INT_MIN), "020480000000", "INTEGER:-80000000"},
        {"decimal0", asn1::encodeInteger(std::string("0")), "020100", "INTEGER:00"},
        {"decimalMinus0", asn1::encodeInteger(std::string("-0")), "020100", "INTEGER:00"},
        {"decimal65537", asn1::encodeInteger(std::string("65537")), "0203010001", "INTEGER:010001"},
        {"decimalPlus", asn1::encodeInteger(std::string("+200")), "020200C8", "INTEGER:C8"},
        {"decimalMinus129", asn1::encodeInteger(std::string("-129")), "0202FF7F", "INTEGER:-81"},
        // 2^160 - 1: a 20-octet serial number with its top bit set gets a leading 00.
        {"serial20Octets", asn1::encodeInteger(std::string("1461501637330902918203684832716283019655932542975")),
         "021500" + QString("FF").repeated(20), "INTEGER:" + std::string(40, 'F')},
        // -2^159 is 80 followed by 19 zero octets.
        {"serialNegative", asn1::encodeInteger(std::string("-730750818665451459101842416358141509827966271488")),
         "021480" + QString("00").repeated(19), "INTEGER:-80" + std::string(38, '0')},
        {"octetBytes", asn1::encodeOctetString(QByteArray("\x2f\x11", 2)), "04022f11", "OCTET STRING      [HEX DUMP]:2F11"},
        {"octetUpperBytes", asn1::encodeOctetString(QByteArray("\xab\xcd\xef", 3)), "0403abcdef",
         "OCTET STRING      [HEX DUMP]:ABCDEF"},
        {"octetCharArray", asn1::encodeOctetString("abc"), "0403616263", "OCTET STRING:abc"},
        {"octetEmpty", asn1::encodeOctetString(QByteArray()), "0400", "OCTET STRING"},
        {"utf8", asn1::encodeUTF8String(QString(QChar(0xFC))), "0C02c3bc", "UTF8STRING:\xc3\xbc"},
        {"ia5", asn1::encodeIA5String(QStringLiteral("ab")), "16026162", "IA5STRING:ab"},
        {"printable", asn1::encodePrintableString(QStringLiteral("TR 1")), "130454522031", "PRINTABLESTRING:TR 1"},
        {"printableOutsideLatin1", asn1::encodePrintableString(QString(QChar(0x011F))), "13013f", "PRINTABLESTRING:?"},
        {"oidSha256", asn1::encodeObjectIdentifier({2, 16, 840, 1, 101, 3, 4, 2, 1}), "0609608648016503040201",
         "OBJECT:sha256"},
        {"oidSignedData", asn1::encodeObjectIdentifier({1, 2, 840, 113549, 1, 7, 2}), "06092A864886F70D010702",
         "OBJECT:pkcs7-signedData"},
        {"oidTwoArcs", asn1::encodeObjectIdentifier({1, 2}), "06012A", "OBJECT:ISO Member Body"},
        {"oidZeroArc", asn1::encodeObjectIdentifier({1, 3, 0, 128}), "06042B008100", "OBJECT:1.3.0.128"},
        {"utcTimeUtc", asn1::encodeUTCTime(march5(Qt::UTC)), "170D3234303330353037303830395a",
         "UTCTIME:240305070809Z"},
        {"utcTimeLocal", asn1::encodeUTCTime(march5(Qt::LocalTime)), "170D3234303330353037303830395a",
         "UTCTIME:240305070809Z"},
        {"utcTimeOtherZone", asn1::encodeUTCTime(QDateTime(QDate(2024, 3, 5), QTime(23, 8, 9), QTimeZone(3 * 3600))),
         "170D3234303330353233303830395a", "UTCTIME:240305230809Z"},
        {"generalizedTime", asn1::encodeGeneralizedTime(march5(Qt::UTC)), "180F32303234303330353037303830395a",
         "GENERALIZEDTIME:20240305070809Z"},
        {"tag0", asn1::encodeTag(0, QStringLiteral("0500")), "A0020500", "cont [ 0 ]"},
        {"tag16Empty", asn1::encodeTag(16, QString()), "B000", "cont [ 16 ]"},
        {"tag1List", asn1::encodeTag(1, QList<QString>{"0500", "020101"}), "A1050500020101", "cont [ 1 ]"},
        {"tag4Array", asn1::encodeTag(4, tagParts, 2), "A4050500020105", "cont [ 4 ]"},
        {"setUnsorted", asn1::encodeSet(setParts, 2), "3106020102020101", "SET"},
        {"setText", asn1::encodeSet(QStringLiteral("0500")), "31020500", "SET"},
        {"sequenceEmpty", asn1::encodeSequence(QString()), "3000", "SEQUENCE"},
        {"sequenceArray", asn1::encodeSequence(setParts, 2), "3006020102020101", "SEQUENCE"},
        // Parts are copied unchanged, so one structure mixes both letter cases.
        {"sequenceOfMixedCase",
         asn1::encodeSequenceOf({asn1::encodeOctetString(QByteArray("\xab\xcd", 2)), asn1::encodeInteger(-1)}),
         "30070402abcd0201FF", "SEQUENCE"},
    };
}

// Has no state of its own; it only hands a table row to the test body.
class EncoderVectors : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(EncoderVectors, ExactTextAndOpensslStructure)
{
    const EncoderCase &c = GetParam();
    // A mismatch here does not end the test, so the OpenSSL check below still runs and helps to
    // tell a wrong letter case from a wrong structure.
    EXPECT_EQ(c.encoded.toStdString(), c.expected.toStdString());

    // asn1parse works on raw bytes, so the hexadecimal text is converted first and differences in
    // letter case vanish from here on.
    const QByteArray der = bytesOf(c.encoded);
    std::vector<ParsedElement> elements;
    std::string diagnostic;
    ASSERT_TRUE(asn1parse(der, &elements, &diagnostic)) << diagnostic;
    const ParsedElement &top = elements.front();
    EXPECT_EQ(top.summary(), c.parsed);
    EXPECT_EQ(top.depth, 0);
    // One element, and it covers every byte.
    EXPECT_EQ(top.headerLength + top.length, der.size()) << diagnostic;
    // Any further element has to be nested in the first. One at depth 0 would mean that the
    // encoder wrote a second element after it.
    for (size_t i = 1; i < elements.size(); ++i)
        EXPECT_GT(elements[i].depth, 0) << diagnostic;
}

// The row name becomes part of the test name, so names must be unique and use only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Der, EncoderVectors, ::testing::ValuesIn(encoderCases()),
                         [](const ::testing::TestParamInfo<EncoderCase> &info) { return info.param.name; });

// Every encoder writes its content count by the same shortest-form rule.
struct LengthCase {
    // Number of content octets, not of hexadecimal digits.
    uint64_t count;
    const char *lengthOctets;
};

// Pairs on both sides of each step: 127 is the last count that fits one octet, 128 needs 81 80,
// and after 255 and 65535 the count itself takes one more octet.
const LengthCase lengthCases[] = {
    {0, "00"}, {127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"}, {65535, "82FFFF"}, {65536, "83010000"},
};

TEST(DerLengths, EveryEncoderUsesTheShortestForm)
{
    for (const LengthCase &length : lengthCases) {
        const int n = int(length.count);
        SCOPED_TRACE(n);
        // The constructed encoders take content that is already hexadecimal text, so n octets are
        // 2 * n digits here. The string encoders below get n raw bytes or characters instead.
        const QString content = QString("ab").repeated(n);
        // The first two arcs share one octet, 1 * 40 + 2 = 42 or 2A, and each further arc of 1
        // takes one more. With n - 1 of them added, the content is n octets long.
        QList<int> arcs{1, 2};
        for (int i = 1; i < n; ++i)
            arcs.append(1);
        struct Encoded {
            const char *name;
            QString text;
            int identifierDigits;
        } encoded[] = {
            {"octet", asn1::encodeOctetString(QByteArray(n, '\xab')), 2},
            {"utf8", asn1::encodeUTF8String(QString(n, QLatin1Char('a'))), 2},
            {"ia5", asn1::encodeIA5String(QString(n, QLatin1Char('a'))), 2},
            {"printable", asn1::encodePrintableString(QString(n, QLatin1Char('a'))), 2},
            {"sequence", asn1::encodeSequence(content), 2},
            {"set", asn1::encodeSet(content), 2},
            {"tag", asn1::encodeTag(3, content), 2},
        };
        for (const Encoded &e : encoded) {
            SCOPED_TRACE(e.name);
            // Skips the two identifier digits and compares as many digits as the expected length
            // field has.
            EXPECT_EQ(e.text.mid(2, int(strlen(length.lengthOctets))).toStdString(), length.lengthOctets);
            // The total size rules out anything extra between header and content or after it: for
            // 128 octets it is 2 + 4 + 256 = 262 digits.
            EXPECT_EQ(e.text.size(), 2 + int(strlen(length.lengthOctets)) + 2 * n);
        }
        // An object identifier cannot be empty here, since even the arcs 1 and 2 alone fill one
        // octet, so the row for 0 is left out.
        if (n > 0) {
            const QString oid = asn1::encodeObjectIdentifier(arcs);
            EXPECT_EQ(oid.mid(2, int(strlen(length.lengthOctets))).toStdString(), length.lengthOctets);
            EXPECT_EQ(oid.size(), 2 + int(strlen(length.lengthOctets)) + 2 * n);
        }
    }
}

TEST(DerLengths, OpensslReadsLongFormsOfStringsAndConstructedElements)
{
    for (const LengthCase &length : lengthCases) {
        const int n = int(length.count);
        SCOPED_TRACE(n);
        // The identifier octet plus the length field in octets: 820100 has six digits, which gives
        // 1 + 3 = 4.
        const int headerLength = 1 + int(strlen(length.lengthOctets)) / 2;
        const QString octets = asn1::encodeOctetString(QByteArray(n, 'x'));
        // In the last text the two wrappers have their own lengths, which cross the steps at other
        // counts. With n = 127 the string takes 129 octets, so the set around it already needs the
        // long form 8181.
        const QString texts[] = {octets, asn1::encodeUTF8String(QString(n, QLatin1Char('y'))),
                                 asn1::encodeSequence(asn1::encodeSet(octets))};
        for (const QString &text : texts) {
            const QByteArray der = bytesOf(text);
            std::vector<ParsedElement> parsed;
            std::string diagnostic;
            ASSERT_TRUE(asn1parse(der, &parsed, &diagnostic)) << diagnostic.substr(0, 500);
            EXPECT_EQ(parsed.front().headerLength + parsed.front().length, der.size());
            // The innermost element is the one of n content octets.
            EXPECT_EQ(parsed.back().depth, int(parsed.size()) - 1);
            EXPECT_EQ(parsed.back().length, n);
            EXPECT_EQ(parsed.back().headerLength, headerLength);
        }
    }
}

TEST(DerLengths, CountsAboveSixteenMegabytesUseFourOctets)
{
    // Calls the length function directly, which checks these counts without building contents of
    // 16 megabytes or more. 16777215 is the largest count that fits three octets.
    EXPECT_EQ(asn1::integerTo7Bit(16777215).toStdString(), "83FFFFFF");
    EXPECT_EQ(asn1::integerTo7Bit(16777216).toStdString(), "8401000000");
    EXPECT_EQ(asn1::integerTo7Bit(0xFFFFFFFFull).toStdString(), "84FFFFFFFF");
}

TEST(DerHelpers, SubidentifiersAndHexDigits)
{
    // An arc is split into groups of seven bits, highest first, and every octet but the last has
    // its top bit set. 840 is 6 * 128 + 72, so it becomes 86 48. Zero still takes one octet, and
    // the 64 bits of UINT64_MAX need ten: a single bit in the first, then nine full groups.
    EXPECT_EQ(asn1::integerToOIDFormat(0).toStdString(), "00");
    EXPECT_EQ(asn1::integerToOIDFormat(127).toStdString(), "7F");
    EXPECT_EQ(asn1::integerToOIDFormat(128).toStdString(), "8100");
    EXPECT_EQ(asn1::integerToOIDFormat(840).toStdString(), "8648");
    EXPECT_EQ(asn1::integerToOIDFormat(113549).toStdString(), "86F70D");
    EXPECT_EQ(asn1::integerToOIDFormat(UINT64_MAX).toStdString(), "81FFFFFFFFFFFFFFFF7F");
    EXPECT_EQ(velk::encoding::intToHexStr(49), "31");
    // Only the lowest eight bits are written: of 0x1AB the AB remains, always as two digits.
    EXPECT_EQ(velk::encoding::intToHexStr(0x1AB), "AB");
    EXPECT_EQ(velk::encoding::intToHexStr(0), "00");
    // The size is given explicitly because the first byte is zero and would otherwise end the
    // string at once.
    EXPECT_EQ(velk::encoding::binToHexStr(std::string("\x00\x0a\xff", 3)), "000AFF");
    EXPECT_EQ(velk::encoding::binToHexStr(std::string()), "");
}

TEST(DerTimes, InvalidDateTimeGivesTheZoneLetterOnly)
{
    // A default-constructed QDateTime is invalid and contributes no digits. What remains is one
    // content octet, 5a, the letter Z.
    EXPECT_EQ(asn1::encodeUTCTime(QDateTime()).toStdString(), "17015a");
    EXPECT_EQ(asn1::encodeGeneralizedTime(QDateTime()).toStdString(), "18015a");
}

TEST(DerInteger, EmptyDecimalTextThrowsOutOfRange)
{
    // The explicit std::string selects the decimal overload and not the one that takes an int.
    EXPECT_THROW(asn1::encodeInteger(std::string()), std::out_of_range);
}

// OpenSSL's own DER of the same number: DER is unique, so the bytes must match exactly.
std::string opensslIntegerDer(const std::string &decimal)
{
    // A null pointer tells BN_dec2bn to allocate the number, which the smart pointer below then
    // owns.
    BIGNUM *bn = nullptr;
    // An ASSERT macro cannot be used here because it returns without a value, and this function
    // returns a string.
    EXPECT_GT(BN_dec2bn(&bn, decimal.c_str()), 0);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> owned(bn, BN_free);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> integer(BN_to_ASN1_INTEGER(bn, nullptr),
                                                                         ASN1_INTEGER_free);
    // With a null pointer, i2d_ASN1_INTEGER allocates the buffer itself and leaves freeing it to
    // the caller. The digits are copied into the result string before that happens.
    unsigned char *der = nullptr;
    const int size = i2d_ASN1_INTEGER(integer.get(), &der);
    std::string hex = QByteArray(reinterpret_cast<const char *>(der), size).toHex().toUpper().toStdString();
    OPENSSL_free(der);
    return hex;
}

// The first digit is 1 to 9, so the text has no leading zeros and is never 0 or -0. About half of
// the results are negative.
std::string randomDecimal(std::mt19937_64 &random, int maxDigits)
{
    const int digits = std::uniform_int_distribution<int>(1, maxDigits)(random);
    std::string text(1, char('1' + random() % 9));
    for (int i = 1; i < digits; ++i)
        text.push_back(char('0' + random() % 10));
    return (random() % 2) ? "-" + text : text;
}

TEST(DerInteger, DecimalFormMatchesOpensslOnRandomNumbers)
{
    // The seed makes runs repeatable with one standard library; uniform_int_distribution may give
    // other numbers with another.
    std::mt19937_64 random(20240305);
    // Fixed values sit where the octet count or the leading octet changes. The last ones go past
    // 64 bits on both sides: 18446744073709551616 is 2^64, and -9223372036854775809 is one below
    // the smallest signed 64-bit value.
    std::vector<std::string> numbers = {"0", "127", "128", "-128", "-129", "255", "256", "-256", "-32768", "32768",
                                        "4294967296", "-4294967296", "18446744073709551615", "18446744073709551616",
                                        "-9223372036854775808", "-9223372036854775809"};
    for (int i = 0; i < 2000; ++i)
        numbers.push_back(randomDecimal(random, 60));
    for (const std::string &decimal : numbers) {
        SCOPED_TRACE(decimal);
        // Stops at the first mismatch, so one error does not repeat itself for thousands of
        // numbers.
        ASSERT_EQ(asn1::encodeInteger(decimal).toUpper().toStdString(), opensslIntegerDer(decimal));
    }
}

TEST(DerInteger, IntFormMatchesOpenssl)
{
    std::mt19937 random(7);
    std::vector<int> values = {0, 1, -1, 127, 128, -128, -129, 255, 256, -256, 32767, 32768, -32768, -32769,
                               8388607, 8388608, -8388608, -8388609, INT_MAX, INT_MIN};
    // The shift by 0 to 30 places spreads the sizes. Unshifted, nearly all values would need four
    // octets and the shorter forms would hardly be tried.
    for (int i = 0; i < 2000; ++i)
        values.push_back(int(random()) >> (random() % 31));
    for (int value : values) {
        SCOPED_TRACE(value);
        ASSERT_EQ(asn1::encodeInteger(value).toStdString(), opensslIntegerDer(std::to_string(value)));
        // The int and the decimal overload have to agree as well, digit for digit.
        ASSERT_EQ(asn1::encodeInteger(std::to_string(value)).toStdString(), asn1::encodeInteger(value).toStdString());
    }
}

TEST(DerInteger, OpensslReadsASequenceOfRandomIntegers)
{
    std::mt19937_64 random(99);
    QList<QString> parts;
    std::vector<std::string> numbers;
    for (int i = 0; i < 200; ++i) {
        numbers.push_back(randomDecimal(random, 50));
        parts.append(asn1::encodeInteger(numbers.back()));
    }
    std::vector<ParsedElement> parsed;
    std::string diagnostic;
    ASSERT_TRUE(asn1parse(bytesOf(asn1::encodeSequenceOf(parts)), &parsed, &diagnostic)) << diagnostic;
    // One more than the numbers, because the enclosing SEQUENCE is listed first. The loop
    // therefore reads element i + 1 for number i.
    ASSERT_EQ(parsed.size(), numbers.size() + 1);
    for (size_t i = 0; i < numbers.size(); ++i) {
        const ParsedElement &element = parsed[i + 1];
        ASSERT_EQ(element.type, "INTEGER");
        // The input is decimal and asn1parse prints signed hexadecimal, so both are turned into
        // numbers before comparing. Null pointers let OpenSSL allocate them.
        BIGNUM *expected = nullptr;
        BIGNUM *actual = nullptr;
        BN_dec2bn(&expected, numbers[i].c_str());
        BN_hex2bn(&actual, element.value.c_str());
        // A failure here does not leave the function, so both numbers are still freed below. The
        // ASSERT on the type comes before anything is allocated.
        EXPECT_EQ(BN_cmp(expected, actual), 0) << numbers[i] << " read back as " << element.value;
        BN_free(expected);
        BN_free(actual);
    }
}

} // namespace
