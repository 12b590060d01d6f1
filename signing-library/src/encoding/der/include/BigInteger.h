#pragma once

// A signed integer of any size held as decimal digits with a separate sign.

#include <QByteArray>

#include <cstdint>
#include <string>
#include <utility>

class BigInteger {
public:
    BigInteger();
    // A leading decimal digit makes the whole text the magnitude; any other first
    // character is taken off as the sign (negative only for '-').
    // An empty text throws std::out_of_range.
    BigInteger(std::string text);
    BigInteger(std::string digits, bool sign);
    BigInteger(int value);

    void setNumber(std::string digits);
    void setSign(bool sign);
    const std::string &getNumber() const;
    const bool &getSign() const;
    BigInteger absolute() const;

    operator std::string() const;

    BigInteger operator+(BigInteger other) const;
    BigInteger operator-(BigInteger other) const;
    BigInteger operator*(BigInteger other) const;
    // Quotient rounded toward zero. Division by zero throws std::domain_error.
    BigInteger operator/(BigInteger other) const;
    // Remainder of the magnitudes, negative exactly when the operands' signs
    // differ (so 7 % -2 is -1). Division by zero throws std::domain_error.
    BigInteger operator%(BigInteger other) const;
    BigInteger operator-() const;

    BigInteger &operator+=(BigInteger other);
    BigInteger &operator-=(BigInteger other);
    BigInteger &operator*=(BigInteger other);
    BigInteger &operator/=(BigInteger other);
    BigInteger &operator%=(BigInteger other);

    BigInteger &operator++();
    BigInteger &operator--();
    BigInteger operator++(int);
    BigInteger operator--(int);

    bool operator==(BigInteger other) const;
    bool operator!=(BigInteger other) const;
    bool operator<(BigInteger other) const;
    bool operator>(BigInteger other) const;
    bool operator<=(BigInteger other) const;
    bool operator>=(BigInteger other) const;

    static bool equals(BigInteger a, BigInteger b);
    static bool less(BigInteger a, BigInteger b);
    static bool greater(BigInteger a, BigInteger b);

    // Magnitude helpers on digit strings (no sign). `subtract` needs a >= b.
    static std::string add(std::string a, std::string b);
    static std::string subtract(std::string a, std::string b);
    static std::string multiply(std::string a, std::string b);
    // Long division by a positive machine number: quotient digits and remainder.
    static std::pair<std::string, int64_t> divide(std::string dividend, int64_t divisor);
    // Digits folded into 64 bits (wrapping when they do not fit).
    static int64_t toInt(std::string digits);
    static std::string toString(int64_t value);

private:
    std::string number;
    bool sign;
};

namespace velk::kxsigner::cades {

// The bytes read as one unsigned big-endian number, as decimal digits; "0" when empty.
std::string buildBigIntegerFromByteArray(const QByteArray &bytes);

} // namespace velk::kxsigner::cades
