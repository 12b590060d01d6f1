// Content and length octets: lengths, INTEGER, OBJECT IDENTIFIER subidentifiers, hex helpers.

#include "velk-asn1.h"

#include "BigInteger.h"

#include <string>
#include <vector>

namespace {

// Turns numbers into the octets that DER elements carry, written as upper-case hexadecimal text.
// Both INTEGER overloads reduce their argument to a sign and a big-endian magnitude, then meet in
// integerContent, which picks the two's complement form. Lengths and OBJECT IDENTIFIER
// subidentifiers have their own layouts. No mutable state is shared, so calls may come in any
// order.
const char UPPER_DIGITS[] = "0123456789ABCDEF";

void appendOctet(std::string &text, unsigned octet)
{
    text.push_back(UPPER_DIGITS[(octet >> 4) & 0xF]);
    text.push_back(UPPER_DIGITS[octet & 0xF]);
}

QString octetsToHex(const std::vector<unsigned char> &octets)
{
    std::string text;
    text.reserve(octets.size() * 2);
    for (unsigned char octet : octets)
        appendOctet(text, octet);
    return QString::fromLatin1(text.data(), int(text.size()));
}

// Two's complement of a big-endian magnitude, shortened to the minimal INTEGER form.
std::vector<unsigned char> negativeOctets(std::vector<unsigned char> magnitude)
{
    // Invert, then add one: -129 has magnitude 81, which becomes 7E and then 7F.
    for (unsigned char &octet : magnitude)
        octet = static_cast<unsigned char>(~octet);
    // The carry moves to the next higher octet only while the current one wraps to zero.
    for (size_t i = magnitude.size(); i-- > 0;) {
        if (++magnitude[i] != 0)
            break;
    }
    // A clear top bit would read as positive, so the 7F of -129 becomes FF7F, while -128 stays 80.
    if (magnitude.empty() || !(magnitude.front() & 0x80))
        magnitude.insert(magnitude.begin(), 0xFF);
    size_t skip = 0;
    // A leading FF is redundant only if the next octet has its top bit set too; the last octet is
    // never dropped.
    while (skip + 1 < magnitude.size() && magnitude[skip] == 0xFF && (magnitude[skip + 1] & 0x80))
        ++skip;
    magnitude.erase(magnitude.begin(), magnitude.begin() + long(skip));
    return magnitude;
}

// Magnitude octets (most significant first, none for zero) of a decimal digit string.
std::vector<unsigned char> magnitudeOctets(std::string digits)
{
    std::vector<unsigned char> reversed;
    // Remainders arrive lowest octet first: 300 gives 2C, then 01, reversed below to 012C.
    while (digits != "0" && !digits.empty()) {
        auto [quotient, remainder] = BigInteger::divide(digits, 256);
        reversed.push_back(static_cast<unsigned char>(remainder));
        digits = std::move(quotient);
    }
    return std::vector<unsigned char>(reversed.rbegin(), reversed.rend());
}

QString integerContent(std::vector<unsigned char> magnitude, bool negative)
{
    // INTEGER content needs at least one octet, and zero has no sign, so the flag is ignored here.
    if (magnitude.empty())
        return QStringLiteral("00");
    if (negative)
        return octetsToHex(negativeOctets(std::move(magnitude)));
    // Without the extra octet +128 would be 80, which reads as -128; it becomes 0080.
    if (magnitude.front() & 0x80)
        magnitude.insert(magnitude.begin(), 0x00);
    return octetsToHex(magnitude);
}

} // namespace

namespace velk::asn1 {

QString integerTo7Bit(uint64_t count)
{
    std::string text;
    if (count <= 0x7F) {
        appendOctet(text, unsigned(count));
    } else {
        int octets = count <= 0xFF ? 1 : count <= 0xFFFF ? 2 : count <= 0xFFFFFF ? 3 : 4;
        // Long form: 300 octets give 82 012C, the first octet telling how many follow.
        appendOctet(text, 0x80u + unsigned(octets));
        for (int i = octets - 1; i >= 0; --i)
            appendOctet(text, unsigned((count >> (8 * i)) & 0xFF));
    }
    return QString::fromLatin1(text.data(), int(text.size()));
}

QString integerToBase256(int value)
{
    // Widened before negating, because the lowest int has no positive int counterpart.
    const int64_t wide = value;
    uint64_t magnitude = uint64_t(wide < 0 ? -wide : wide);
    std::vector<unsigned char> reversed;
    for (; magnitude != 0; magnitude >>= 8)
        reversed.push_back(static_cast<unsigned char>(magnitude & 0xFF));
    return integerContent(std::vector<unsigned char>(reversed.rbegin(), reversed.rend()), value < 0);
}

QString integerToBase256(std::string decimal)
{
    const BigInteger number(std::move(decimal));
    return integerContent(magnitudeOctets(number.getNumber()), number.getSign());
}

QString integerToOIDFormat(uint64_t subidentifier)
{
    std::vector<unsigned char> groups;
    // Seven bits per group, highest group first; testing at the end gives zero its one octet.
    do {
        groups.insert(groups.begin(), static_cast<unsigned char>(subidentifier & 0x7F));
        subidentifier >>= 7;
    } while (subidentifier != 0);
    // A set top bit means more octets follow, so the last group keeps it clear: 113549 becomes
    // 86F70D.
    for (size_t i = 0; i + 1 < groups.size(); ++i)
        groups[i] |= 0x80;
    return octetsToHex(groups);
}

} // namespace velk::asn1

namespace velk::encoding {

std::string binToHexStr(std::string bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char byte : bytes)
        appendOctet(text, static_cast<unsigned char>(byte));
    return text;
}

std::string intToHexStr(uint64_t value)
{
    std::string text;
    appendOctet(text, unsigned(value & 0xFF));
    return text;
}

} // namespace velk::encoding
