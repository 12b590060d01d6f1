/*
 * Signed whole numbers of any length, held as a string of decimal digits and a sign flag. The
 * operators settle the sign and leave the digits to static helpers, which work on magnitudes and
 * know no sign. Comparison goes by digit count first, so it needs digits without leading zeros;
 * constructors and setNumber store what they are given. Division uses machine arithmetic for short
 * divisors and repeated subtraction for long ones. The byte conversion at the end uses the same
 * helpers to turn big-endian bytes into decimal text.
 */
#include "BigInteger.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

// Anything that is not a decimal digit counts as 0, so odd text gives odd numbers, never a fault.
int digitValue(char c)
{
    return (c >= '0' && c <= '9') ? c - '0' : 0;
}

// "007" becomes "7"; "000" and an empty string both become "0".
void stripLeadingZeros(std::string &digits)
{
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        digits = "0";
    else if (first > 0)
        digits.erase(0, first);
}

bool isZero(const std::string &digits)
{
    return digits.find_first_not_of('0') == std::string::npos;
}

// Magnitude comparison of canonical digit strings: digit count first.
bool magnitudeLess(const std::string &a, const std::string &b)
{
    // Without leading zeros more digits mean a larger number, so "99" is below "100". At equal
    // length, text order is number order.
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// Divisors of up to 18 digits fit the machine long division.
constexpr size_t MACHINE_DIVISOR_DIGITS = 18;

// Schoolbook long division of two digit strings (divisor not zero).
std::pair<std::string, std::string> divideMagnitudes(const std::string &dividend, std::string divisor)
{
    stripLeadingZeros(divisor);
    // The largest 18-digit number is below 2^63, so toInt cannot overflow here.
    if (divisor.size() <= MACHINE_DIVISOR_DIGITS) {
        const auto [quotient, remainder] = BigInteger::divide(dividend, BigInteger::toInt(divisor));
        return {quotient, BigInteger::toString(remainder)};
    }
    std::string quotient;
    quotient.reserve(dividend.size());
    std::string remainder = "0";
    for (char c : dividend) {
        // A remainder of "0" is replaced, not extended, so that no leading zero builds up and
        // spoils the digit count magnitudeLess relies on.
        remainder = remainder == "0" ? std::string(1, char('0' + digitValue(c))) : remainder + char('0' + digitValue(c));
        int q = 0;
        // The remainder is below the divisor before a digit is brought down, so at most nine
        // subtractions follow and q stays a single digit.
        while (!magnitudeLess(remainder, divisor)) {
            remainder = BigInteger::subtract(remainder, divisor);
            ++q;
        }
        quotient.push_back(char('0' + q));
    }
    stripLeadingZeros(quotient);
    return {quotient, remainder};
}

} // namespace

BigInteger::BigInteger() : number("0"), sign(false) {}

// Text that starts with a digit is taken whole. Otherwise the first character is dropped as a
// sign, and only '-' makes the number negative: "+5" is 5. Empty text throws std::out_of_range.
BigInteger::BigInteger(std::string text) : sign(false)
{
    if (text.empty())
        throw std::out_of_range("BigInteger: empty text");
    if (text[0] >= '0' && text[0] <= '9') {
        number = std::move(text);
    } else {
        sign = text[0] == '-';
        number = text.substr(1);
    }
}

BigInteger::BigInteger(std::string digits, bool sign) : number(std::move(digits)), sign(sign) {}

// Goes through text, so the smallest int needs no negation that would overflow.
BigInteger::BigInteger(int value) : BigInteger(std::to_string(value)) {}

void BigInteger::setNumber(std::string digits)
{
    number = std::move(digits);
}

void BigInteger::setSign(bool value)
{
    sign = value;
}

const std::string &BigInteger::getNumber() const
{
    return number;
}

const bool &BigInteger::getSign() const
{
    return sign;
}

BigInteger BigInteger::absolute() const
{
    return BigInteger(number, false);
}

BigInteger::operator std::string() const
{
    return sign ? "-" + number : number;
}

// Equal signs add the magnitudes. Otherwise the smaller is taken from the larger, whose sign wins:
// 5 + -8 computes 8 - 5 and gives -3. That order matters, as subtract cannot go below zero.
BigInteger BigInteger::operator+(BigInteger other) const
{
    BigInteger result;
    if (sign == other.sign) {
        result.number = add(number, other.number);
        result.sign = sign;
    } else if (greater(absolute(), other.absolute())) {
        result.number = subtract(number, other.number);
        result.sign = sign;
    } else {
        result.number = subtract(other.number, number);
        result.sign = other.sign;
    }
    // Zero is never left negative, because equals compares the sign too and would tell -0 from 0.
    if (isZero(result.number))
        result.sign = false;
    return result;
}

// The argument is a copy, so flipping its sign does not touch the caller's number.
BigInteger BigInteger::operator-(BigInteger other) const
{
    other.sign = !other.sign;
    return *this + other;
}

BigInteger BigInteger::operator*(BigInteger other) const
{
    BigInteger result(multiply(number, other.number), sign != other.sign);
    if (isZero(result.number))
        result.sign = false;
    return result;
}

// Divides the magnitudes and then sets the sign, so the quotient is cut towards zero: -7 / 2 gives
// -3. A zero divisor throws std::domain_error.
BigInteger BigInteger::operator/(BigInteger other) const
{
    if (isZero(other.number))
        throw std::domain_error("BigInteger: division by zero");
    BigInteger result(divideMagnitudes(number, other.number).first, sign != other.sign);
    if (isZero(result.number))
        result.sign = false;
    return result;
}

// The sign follows the same rule as the quotient, unlike the built-in operator, which takes the
// dividend's: -7 % 2 and 7 % -2 both give -1, while -7 % -2 gives 1.
BigInteger BigInteger::operator%(BigInteger other) const
{
    if (isZero(other.number))
        throw std::domain_error("BigInteger: division by zero");
    BigInteger result(divideMagnitudes(number, other.number).second, sign != other.sign);
    if (isZero(result.number))
        result.sign = false;
    return result;
}

// Multiplying by -1 also keeps zero without a sign.
BigInteger BigInteger::operator-() const
{
    return *this * BigInteger(-1);
}

BigInteger &BigInteger::operator+=(BigInteger other)
{
    *this = *this + other;
    return *this;
}

BigInteger &BigInteger::operator-=(BigInteger other)
{
    *this = *this - other;
    return *this;
}

BigInteger &BigInteger::operator*=(BigInteger other)
{
    *this = *this * other;
    return *this;
}

BigInteger &BigInteger::operator/=(BigInteger other)
{
    *this = *this / other;
    return *this;
}

BigInteger &BigInteger::operator%=(BigInteger other)
{
    *this = *this % other;
    return *this;
}

BigInteger &BigInteger::operator++()
{
    *this = *this + BigInteger(1);
    return *this;
}

BigInteger &BigInteger::operator--()
{
    *this = *this + BigInteger(-1);
    return *this;
}

BigInteger BigInteger::operator++(int)
{
    BigInteger old = *this;
    ++*this;
    return old;
}

BigInteger BigInteger::operator--(int)
{
    BigInteger old = *this;
    --*this;
    return old;
}

bool BigInteger::operator==(BigInteger other) const
{
    return equals(*this, other);
}

bool BigInteger::operator!=(BigInteger other) const
{
    return !equals(*this, other);
}

bool BigInteger::operator<(BigInteger other) const
{
    return less(*this, other);
}

bool BigInteger::operator>(BigInteger other) const
{
    return greater(*this, other);
}

bool BigInteger::operator<=(BigInteger other) const
{
    return equals(*this, other) || less(*this, other);
}

bool BigInteger::operator>=(BigInteger other) const
{
    return equals(*this, other) || greater(*this, other);
}

// Compares the digits as text, so "007" and "7" are not equal.
bool BigInteger::equals(BigInteger a, BigInteger b)
{
    return a.number == b.number && a.sign == b.sign;
}

bool BigInteger::less(BigInteger a, BigInteger b)
{
    if (a.sign && !b.sign)
        return true;
    if (b.sign && !a.sign)
        return false;
    if (!a.sign)
        return magnitudeLess(a.number, b.number);
    // Between two negative numbers the larger magnitude is the smaller number: -8 < -5 because 5
    // is less than 8.
    return magnitudeLess(b.number, a.number);
}

bool BigInteger::greater(BigInteger a, BigInteger b)
{
    return !equals(a, b) && !less(a, b);
}

// Pads the shorter number with zeros and adds from the right: 95 + 07 gives 2 carry 1, then 0
// carry 1, so "102". Signs are not understood; a '-' would count as the digit 0.
std::string BigInteger::add(std::string a, std::string b)
{
    const size_t width = std::max(a.size(), b.size());
    a.insert(0, width - a.size(), '0');
    b.insert(0, width - b.size(), '0');
    std::string sum(width, '0');
    int carry = 0;
    for (size_t i = width; i-- > 0;) {
        const int column = digitValue(a[i]) + digitValue(b[i]) + carry;
        sum[i] = char('0' + column % 10);
        carry = column / 10;
    }
    // A column is at most 9 + 9 + 1 = 19, so the last carry can only be 1.
    if (carry)
        sum.insert(sum.begin(), '1');
    if (sum.empty())
        sum = "0";
    return sum;
}

// Needs a to be no smaller than b, since a borrow left over at the top is dropped. 100 - 1 gives
// "099", stripped to "99".
std::string BigInteger::subtract(std::string a, std::string b)
{
    const size_t width = std::max(a.size(), b.size());
    a.insert(0, width - a.size(), '0');
    b.insert(0, width - b.size(), '0');
    std::string difference(width, '0');
    int borrow = 0;
    for (size_t i = width; i-- > 0;) {
        int column = digitValue(a[i]) - digitValue(b[i]) - borrow;
        borrow = column < 0 ? 1 : 0;
        if (borrow)
            column += 10;
        difference[i] = char('0' + column);
    }
    stripLeadingZeros(difference);
    return difference;
}

std::string BigInteger::multiply(std::string a, std::string b)
{
    if (a.empty() || b.empty())
        return "0";
    // Column sums of the schoolbook product (each below 81 per digit pair), carried once at the end.
    std::vector<uint64_t> columns(a.size() + b.size(), 0);
    // Digit i of a times digit j of b belongs in column i + j + 1, counted from the left. 12 * 34
    // fills the columns 0, 3, 10, 8; carrying turns them into "0408", stripped to "408".
    for (size_t i = a.size(); i-- > 0;) {
        const int x = digitValue(a[i]);
        if (x == 0)
            continue;
        for (size_t j = b.size(); j-- > 0;)
            columns[i + j + 1] += uint64_t(x) * uint64_t(digitValue(b[j]));
    }
    std::string product(columns.size(), '0');
    uint64_t carry = 0;
    for (size_t k = columns.size(); k-- > 0;) {
        const uint64_t value = columns[k] + carry;
        product[k] = char('0' + value % 10);
        carry = value / 10;
    }
    stripLeadingZeros(product);
    return product;
}

// Long division from the left: 100 / 7 brings down 1, 10 and 30, giving the digits 0, 1, 4 and the
// remainder 2. An empty dividend gives "0" and 0; a divisor of zero or below throws
// std::domain_error.
std::pair<std::string, int64_t> BigInteger::divide(std::string dividend, int64_t divisor)
{
    if (divisor <= 0)
        throw std::domain_error("BigInteger: divisor must be positive");
    const unsigned __int128 d = static_cast<unsigned __int128>(divisor);
    // The remainder can come close to 2^63, and ten times that does not fit 64 bits, hence the
    // 128-bit type.
    unsigned __int128 r = 0;
    std::string quotient(dividend.size(), '0');
    for (size_t i = 0; i < dividend.size(); ++i) {
        r = r * 10 + unsigned(digitValue(dividend[i]));
        quotient[i] = char('0' + int(r / d));
        r %= d;
    }
    stripLeadingZeros(quotient);
    return {quotient, static_cast<int64_t>(r)};
}

// Reads the magnitude only: a '-' counts as a leading 0, so "-5" gives 5. Up to 18 digits always
// fit; longer text may wrap, which is why the sum is kept unsigned.
int64_t BigInteger::toInt(std::string digits)
{
    uint64_t value = 0;
    for (char c : digits)
        value = value * 10 + uint64_t(digitValue(c));
    return static_cast<int64_t>(value);
}

std::string BigInteger::toString(int64_t value)
{
    return std::to_string(value);
}

namespace velk::kxsigner::cades {

// The bytes are an unsigned big-endian number: 01 00 gives "256", FF gives "255" and not -1. An
// empty array gives "0".
std::string buildBigIntegerFromByteArray(const QByteArray &bytes)
{
    // Horner's rule over the bytes: value = value * 256 + byte.
    std::string value = "0";
    for (char byte : bytes) {
        value = BigInteger::multiply(value, "256");
        // Without the cast a byte above 127 would turn negative where char is signed, and add
        // would misread the minus sign as a digit.
        value = BigInteger::add(value, std::to_string(static_cast<unsigned char>(byte)));
    }
    stripLeadingZeros(value);
    return value;
}

} // namespace velk::kxsigner::cades
