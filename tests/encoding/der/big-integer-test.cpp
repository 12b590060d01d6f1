// Decimal big integer, checked against OpenSSL's BIGNUM.

#include "BigInteger.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <climits>
#include <memory>
#include <random>
#include <stdexcept>

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// BN_dec2bn allocates the BIGNUM because the pointer starts out null, and the returned holder owns
// it. A return of 0 means failure, which is recorded without ending the test, since ASSERT macros
// need a void function.
Bn bnFromDecimal(const std::string &text)
{
    BIGNUM *bn = nullptr;
    if (BN_dec2bn(&bn, text.c_str()) == 0)
        ADD_FAILURE() << "BN_dec2bn rejected " << text;
    return Bn(bn, BN_free);
}

Bn newBn()
{
    return Bn(BN_new(), BN_free);
}

std::string decimal(const BIGNUM *bn)
{
    // The buffer comes from OpenSSL's allocator and belongs to the caller, so the digits are
    // copied out before it goes back through OPENSSL_free.
    char *text = BN_bn2dec(bn);
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

std::string text(const BigInteger &value)
{
    return std::string(value);
}

TEST(BigIntegerText, ConstructionAndConversion)
{
    // Digits and sign are kept apart, so "-0" has digits "0" with the sign set, and the minus
    // comes back in the text. A leading plus or blank is dropped.
    struct Case {
        std::string input;
        const char *number;
        bool sign;
        const char *back;
    } cases[] = {
        {"-123", "123", true, "-123"},
        {"+5", "5", false, "5"},
        {" 5", "5", false, "5"},
        {"0", "0", false, "0"},
        {"-0", "0", true, "-0"},
        {"98765432109876543210987654321", "98765432109876543210987654321", false, "98765432109876543210987654321"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        const BigInteger value(c.input);
        EXPECT_EQ(value.getNumber(), c.number);
        EXPECT_EQ(value.getSign(), c.sign);
        EXPECT_EQ(text(value), c.back);
    }
    EXPECT_THROW(BigInteger(std::string()), std::out_of_range);

    EXPECT_EQ(BigInteger(-42).getNumber(), "42");
    EXPECT_TRUE(BigInteger(-42).getSign());
    EXPECT_EQ(text(BigInteger(0)), "0");
    EXPECT_FALSE(BigInteger(0).getSign());
    // The magnitude 2147483648 is one more than INT_MAX, so negating the value as an int would
    // overflow.
    EXPECT_EQ(text(BigInteger(INT_MIN)), "-2147483648");
    EXPECT_EQ(text(BigInteger()), "0");
    EXPECT_EQ(text(BigInteger("17", true)), "-17");
    EXPECT_EQ(text(BigInteger(-9).absolute()), "9");

    BigInteger changed;
    changed.setNumber("77");
    changed.setSign(true);
    EXPECT_EQ(text(changed), "-77");
}

TEST(BigIntegerArithmetic, SignRulesAndZero)
{
    const BigInteger zero(0);
    // The results are computed while the table is built, so an exception from an operator ends the
    // test before a row is traced. The remainder rows fix the sign rule: 1000 = 142 * 7 + 6, and
    // the 6 turns negative when just one operand is negative, while -7 % -2 gives 1.
    struct Case {
        const char *name;
        BigInteger result;
        const char *expected;
    } cases[] = {
        {"999+1", BigInteger(999) + BigInteger(1), "1000"},
        {"5+-5", BigInteger(5) + BigInteger(-5), "0"},
        {"-3+10", BigInteger(-3) + BigInteger(10), "7"},
        {"3+-10", BigInteger(3) + BigInteger(-10), "-7"},
        {"10-10", BigInteger(10) - BigInteger(10), "0"},
        {"-10-10", BigInteger(-10) - BigInteger(10), "-20"},
        {"12*-3", BigInteger(12) * BigInteger(-3), "-36"},
        {"0*-3", BigInteger(0) * BigInteger(-3), "0"},
        {"-0*5", BigInteger("-0") * BigInteger(5), "0"},
        {"-0+0", BigInteger("-0") + zero, "0"},
        {"1000/7", BigInteger(1000) / BigInteger(7), "142"},
        {"1000%7", BigInteger(1000) % BigInteger(7), "6"},
        {"-1000/7", BigInteger(-1000) / BigInteger(7), "-142"},
        {"-1000%7", BigInteger(-1000) % BigInteger(7), "-6"},
        {"1000%-7", BigInteger(1000) % BigInteger(-7), "-6"},
        {"-7%2", BigInteger(-7) % BigInteger(2), "-1"},
        {"7%-2", BigInteger(7) % BigInteger(-2), "-1"},
        {"-7%-2", BigInteger(-7) % BigInteger(-2), "1"},
        {"-6%3", BigInteger(-6) % BigInteger(3), "0"},
        {"-1/2", BigInteger(-1) / BigInteger(2), "0"},
        {"big/256", BigInteger("123456789012345678901234567890") / BigInteger(256), "482253082079475308207947530"},
        {"big%256", BigInteger("123456789012345678901234567890") % BigInteger(256), "210"},
        {"negate", -BigInteger(5), "-5"},
        {"negateZero", -BigInteger(0), "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(c.result), c.expected);
        // A zero result must also compare equal to plain zero, which needs its sign to be clear,
        // as after -6 % 3 or -1 / 2.
        if (std::string(c.expected) == "0") {
            EXPECT_TRUE(c.result == zero);
        }
    }
    // Equality takes the sign into account, so a zero parsed from "-0" differs from plain zero;
    // the arithmetic has to drop that sign itself, as the -0+0 row expects.
    EXPECT_FALSE(BigInteger("-0") == zero);
    EXPECT_TRUE(BigInteger("-0") != zero);
}

TEST(BigIntegerArithmetic, CompoundAndStepOperators)
{
    BigInteger value(9);
    const BigInteger old = value++;
    EXPECT_EQ(text(old), "9");
    EXPECT_EQ(text(value), "10");
    EXPECT_EQ(text(--value), "9");
    EXPECT_EQ(text(value--), "9");
    EXPECT_EQ(text(value), "8");
    EXPECT_EQ(text(++value), "9");

    BigInteger zero(0);
    EXPECT_EQ(text(--zero), "-1");

    // Each result feeds the next line: 100 + 23 = 123, 123 - 200 = -77, -77 * -3 = 231, 231 / 10 =
    // 23, 23 % 5 = 3. The last check reads x again to show that it was changed in place.
    BigInteger x(100);
    EXPECT_EQ(text(x += BigInteger(23)), "123");
    EXPECT_EQ(text(x -= BigInteger(200)), "-77");
    EXPECT_EQ(text(x *= BigInteger(-3)), "231");
    EXPECT_EQ(text(x /= BigInteger(10)), "23");
    EXPECT_EQ(text(x %= BigInteger(5)), "3");
    EXPECT_EQ(text(x), "3");
}

TEST(BigIntegerOrder, ComparisonsBySignAndDigits)
{
    // Digits alone do not give the order: of two negatives the one with the larger magnitude is
    // smaller, and 9 against 10 has to go by length first, since a plain text comparison would put
    // "10" before "9".
    EXPECT_TRUE(BigInteger(-10) < BigInteger(-9));
    EXPECT_TRUE(BigInteger(9) < BigInteger(10));
    EXPECT_TRUE(BigInteger(-1) < BigInteger(0));
    EXPECT_TRUE(BigInteger(10) > BigInteger(9));
    EXPECT_TRUE(BigInteger(7) >= BigInteger(7));
    EXPECT_TRUE(BigInteger(7) <= BigInteger(7));
    EXPECT_FALSE(BigInteger(7) < BigInteger(7));
    EXPECT_FALSE(BigInteger(7) > BigInteger(7));
    EXPECT_TRUE(BigInteger::less(BigInteger(-100), BigInteger(-99)));
    EXPECT_TRUE(BigInteger::greater(BigInteger(1), BigInteger(-1000)));
    EXPECT_TRUE(BigInteger::equals(BigInteger("12"), BigInteger(12)));
}

TEST(BigIntegerArithmetic, DivisionByZeroThrows)
{
    EXPECT_THROW(BigInteger(5) / BigInteger(0), std::domain_error);
    // A divisor of "-0" has to count as zero here, although it does not compare equal to
    // BigInteger(0).
    EXPECT_THROW(BigInteger(5) % BigInteger("-0"), std::domain_error);
    EXPECT_THROW(BigInteger::divide("5", 0), std::domain_error);
}

TEST(BigIntegerHelpers, DigitStringsAndMachineNumbers)
{
    EXPECT_EQ(BigInteger::add("999", "1"), "1000");
    EXPECT_EQ(BigInteger::add("0", "0"), "0");
    EXPECT_EQ(BigInteger::subtract("1000", "1"), "999");
    EXPECT_EQ(BigInteger::subtract("5", "5"), "0");
    EXPECT_EQ(BigInteger::multiply("0", "123"), "0");
    EXPECT_EQ(BigInteger::multiply("99", "99"), "9801");
    EXPECT_EQ(BigInteger::divide("1000", 7), std::make_pair(std::string("142"), int64_t(6)));
    EXPECT_EQ(BigInteger::divide("", 7), std::make_pair(std::string("0"), int64_t(0)));
    // With a divisor this large the running remainder can come close to INT64_MAX, and ten times
    // that plus the next digit no longer fits 64 bits, so digit-by-digit division needs a wider
    // intermediate.
    EXPECT_EQ(BigInteger::divide("99999999999999999999999999", INT64_MAX).second, int64_t(6685607746750214052));
    EXPECT_EQ(BigInteger::toInt("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(BigInteger::toInt("0042"), 42);
    EXPECT_EQ(BigInteger::toString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(BigInteger::toString(-5), "-5");
}

std::string randomDigits(std::mt19937_64 &random)
{
    // Mostly small numbers, some machine-word sized, some far beyond.
    static const int sizes[] = {1, 1, 2, 3, 5, 9, 17, 18, 19, 20, 25, 40, 60, 90};
    const int digits = sizes[random() % (sizeof sizes / sizeof sizes[0])];
    std::string text(1, char('0' + random() % 10));
    for (int i = 1; i < digits; ++i)
        text.push_back(char('0' + random() % 10));
    // Leading zeros are cut to match the form OpenSSL prints, "007" becoming "7", so the result
    // can be shorter than the size drawn. Zeros alone become a single "0".
    const size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

std::string randomSigned(std::mt19937_64 &random)
{
    const std::string digits = randomDigits(random);
    // Zero stays unsigned because BigInteger keeps the sign of "-0" while a BIGNUM read from it is
    // plain zero, and the comparisons would then disagree.
    return (digits != "0" && random() % 2) ? "-" + digits : digits;
}

TEST(BigIntegerAgainstOpenssl, RandomOperands)
{
    std::mt19937_64 random(1102);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    for (int round = 0; round < 4000; ++round) {
        std::string left = randomSigned(random);
        std::string right = randomSigned(random);
        // Two rounds in ten force cases that random draws would seldom hit: equal operands, where
        // a - b is zero, and opposite ones, where a + b is zero. Round 21, for example, turns "5"
        // into "-5" and leaves "0" alone.
        if (round % 10 == 0)
            right = left; // equal values
        else if (round % 10 == 1)
            right = left[0] == '-' ? left.substr(1) : (left == "0" ? left : "-" + left);
        SCOPED_TRACE(left + " , " + right);
        const BigInteger a(left);
        const BigInteger b(right);
        const Bn x = bnFromDecimal(left);
        const Bn y = bnFromDecimal(right);
        Bn expected = newBn();

        ASSERT_TRUE(BN_add(expected.get(), x.get(), y.get()));
        ASSERT_EQ(text(a + b), decimal(expected.get()));
        ASSERT_TRUE(BN_sub(expected.get(), x.get(), y.get()));
        ASSERT_EQ(text(a - b), decimal(expected.get()));
        ASSERT_TRUE(BN_mul(expected.get(), x.get(), y.get(), ctx.get()));
        ASSERT_EQ(text(a * b), decimal(expected.get()));

        // BN_div fails on a zero divisor, so such rounds skip division; DivisionByZeroThrows
        // covers that case.
        if (!BN_is_zero(y.get())) {
            // BN_div truncates toward zero like ours; its remainder takes the dividend's
            // sign, ours is negative when the operands' signs differ.
            Bn remainder = newBn();
            ASSERT_TRUE(BN_div(expected.get(), remainder.get(), x.get(), y.get(), ctx.get()));
            ASSERT_EQ(text(a / b), decimal(expected.get()));
            // The sign is cleared, then set from the operands. For -7 % -2 BN_div leaves -1, which
            // becomes 1 as the signs agree; for 7 % -2 it leaves 1, which becomes -1.
            BN_set_negative(remainder.get(), 0);
            if (!BN_is_zero(remainder.get()))
                BN_set_negative(remainder.get(), BN_is_negative(x.get()) != BN_is_negative(y.get()));
            ASSERT_EQ(text(a % b), decimal(remainder.get()));
        }

        const int order = BN_cmp(x.get(), y.get());
        ASSERT_EQ(a < b, order < 0);
        ASSERT_EQ(a > b, order > 0);
        ASSERT_EQ(a <= b, order <= 0);
        ASSERT_EQ(a >= b, order >= 0);
        ASSERT_EQ(a == b, order == 0);
        ASSERT_EQ(a != b, order != 0);

        // The value is copied into expected before its sign is flipped, because x is needed
        // unchanged for the step check below.
        BN_copy(expected.get(), x.get());
        BN_set_negative(expected.get(), !BN_is_negative(x.get()));
        ASSERT_EQ(text(-a), decimal(expected.get()));
        BN_set_negative(expected.get(), 0);
        ASSERT_EQ(text(a.absolute()), decimal(expected.get()));
        BigInteger stepped = a;
        ASSERT_TRUE(BN_add_word(BN_copy(expected.get(), x.get()), 1));
        ASSERT_EQ(text(++stepped), decimal(expected.get()));
    }
}

TEST(BigIntegerAgainstOpenssl, DividendsBeyondTenThousandDigits)
{
    std::mt19937_64 random(25000);
    std::string digits = "7";
    while (digits.size() < 25000)
        digits.push_back(char('0' + random() % 10));
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bn x = bnFromDecimal(digits);
    // The first two divisors fit a machine integer; the third, with 33 digits, does not. The
    // operands are positive, so BN_div's remainder needs no sign adjustment here.
    for (const std::string divisor : {"3", "256", "123456789012345678901234567890123"}) {
        SCOPED_TRACE(divisor);
        const Bn y = bnFromDecimal(divisor);
        Bn quotient = newBn();
        Bn remainder = newBn();
        ASSERT_TRUE(BN_div(quotient.get(), remainder.get(), x.get(), y.get(), ctx.get()));
        EXPECT_EQ(text(BigInteger(digits) / BigInteger(divisor)), decimal(quotient.get()));
        EXPECT_EQ(text(BigInteger(digits) % BigInteger(divisor)), decimal(remainder.get()));
    }
}

TEST(BigIntegerFromBytes, UnsignedBigEndian)
{
    using velk::kxsigner::cades::buildBigIntegerFromByteArray;
    // Bytes are read most significant first: 0x01, 0x00 is 1 * 256 + 0 = 256. Leading zero bytes
    // add nothing, and an empty array gives "0".
    EXPECT_EQ(buildBigIntegerFromByteArray(QByteArray::fromHex("0100")), "256");
    EXPECT_EQ(buildBigIntegerFromByteArray(QByteArray::fromHex("000001")), "1");
    EXPECT_EQ(buildBigIntegerFromByteArray(QByteArray()), "0");
    EXPECT_EQ(buildBigIntegerFromByteArray(QByteArray(3, '\0')), "0");
    const std::string max256 = buildBigIntegerFromByteArray(QByteArray(32, '\xff'));
    EXPECT_EQ(max256, "115792089237316195423570985008687907853269984665640564039457584007913129639935");
    EXPECT_EQ(max256.size(), 78u);

    std::mt19937_64 random(1);
    for (int round = 0; round < 500; ++round) {
        // Lengths run from 0 to 69 bytes, and about a third of the bytes are forced to zero so
        // that leading and inner zero bytes turn up often.
        QByteArray bytes(int(random() % 70), '\0');
        for (char &byte : bytes)
            byte = char(random() % 3 == 0 ? 0 : random());
        const Bn expected(BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size(), nullptr),
                          BN_free);
        ASSERT_EQ(buildBigIntegerFromByteArray(bytes), decimal(expected.get())) << bytes.toHex().toStdString();
    }
}

} // namespace
