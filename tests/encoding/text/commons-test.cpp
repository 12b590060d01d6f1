// Base64, hexadecimal text, string copies and filters, against RFC 4648, the toolkit's codecs
// and the C library's strtol.
#include <cstdlib>
#include <cstring>
#include <random>

#include <QByteArray>
#include <gtest/gtest.h>

#include "velk-commons.h"

namespace {

std::string encode(const QByteArray &bytes)
{
    return base64_encode(reinterpret_cast<const unsigned char *>(bytes.constData()),
                         static_cast<unsigned int>(bytes.size()));
}

QByteArray randomBytes(std::mt19937 &random, int length)
{
    QByteArray bytes(length, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(Base64Test, Rfc4648Vectors)
{
    const std::pair<const char *, const char *> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>(plain), std::strlen(plain)), encoded);
        EXPECT_EQ(base64_encode2(plain, std::strlen(plain)), encoded);
        EXPECT_EQ(base64_decode(encoded), plain);
    }
    EXPECT_EQ(base64_encode(nullptr, 0), "");
}

TEST(Base64Test, AgreesWithTheToolkitOnEveryLength)
{
    std::mt19937 random(20240131);
    for (int length = 0; length <= 200; ++length) {
        SCOPED_TRACE(length);
        const QByteArray bytes = randomBytes(random, length);
        const std::string encoded = encode(bytes);
        EXPECT_EQ(encoded, bytes.toBase64().toStdString());
        EXPECT_EQ(base64_encode2(bytes.constData(), bytes.size()), encoded);
        EXPECT_EQ(QByteArray::fromStdString(base64_decode(encoded)), bytes);
        // Without padding the same bytes come back.
        EXPECT_EQ(QByteArray::fromStdString(base64_decode(bytes.toBase64(QByteArray::OmitTrailingEquals).toStdString())),
                  bytes);
    }
}

TEST(Base64Test, DecodingStopsAtTheFirstForeignCharacter)
{
    const std::pair<const char *, std::string> cases[] = {
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\nYmFy", "foo"},        // a line break ends the text
        {"Zm9vYm FyZm9v", "foob"},    // a partial group before the blank still counts
        {"Zm9vYmE-", "fooba"},
        {"Zm9vY", "foo"},             // a single character left over gives nothing
        {"Zm9vYg==Zm9v", "foob"},     // nothing after padding
        {"=Zm9v", ""},
        {"*Zm9v", ""},
        {"", ""},
        {"////", std::string("\xFF\xFF\xFF")},
        {"Zm9v\xC3\xA7", "foo"},
    };
    for (const auto &[encoded, expected] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64_decode(encoded), expected);
    }
    for (int c = 0; c < 256; ++c) {
        const bool inAlphabet = std::isalnum(c) || c == '+' || c == '/';
        EXPECT_EQ(is_base64(static_cast<unsigned char>(c)), inAlphabet && c < 0x80) << c;
    }
}

// A foreign character at each place of a long text ends it there, whether that place falls in
// the first or the second group of a step: the toolkit's decoding of the text before it is what
// comes out, written apart or over the text itself.
TEST(Base64Test, DecodingStopsAtAForeignCharacterAnywhereInALongText)
{
    std::mt19937 random(20261215);
    const QByteArray bytes = randomBytes(random, 60);
    const std::string encoded = encode(bytes);
    for (std::size_t at = 0; at <= encoded.size(); ++at) {
        SCOPED_TRACE(at);
        std::string text = encoded;
        text.insert(at, 1, '-');
        const QByteArray expected = QByteArray::fromBase64(QByteArray::fromStdString(encoded.substr(0, at)));
        std::size_t stoppedAt = 0;
        EXPECT_EQ(QByteArray::fromStdString(base64_decode(text.data(), text.size(), &stoppedAt)), expected);
        EXPECT_EQ(stoppedAt, at);
        const std::size_t written = base64_decode_to(text.data(), text.size(), text.data(), &stoppedAt);
        EXPECT_EQ(QByteArray(text.data(), int(written)), expected);
        EXPECT_EQ(stoppedAt, at);
    }
}

TEST(HexTextTest, BytesToUpperCaseText)
{
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x9c};
    char *text = nullptr;
    bin_to_strhex(bytes, 2, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "0AFF");
    std::free(text);
    bin_to_strhex(bytes, 4, &text);
    EXPECT_STREQ(text, "0AFF009C");
    std::free(text);
    bin_to_strhex(bytes, 0, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    std::free(text);
}

TEST(HexTextTest, TextToBytes)
{
    const std::pair<std::string, QByteArray> cases[] = {
        {"0aFf10", QByteArray::fromHex("0aff10")},
        {"0AFF10", QByteArray::fromHex("0aff10")},
        {"abc", QByteArray::fromHex("ab")},
        {"", QByteArray()},
        {"G1", QByteArray(1, '\0')},
        {"1G", QByteArray(1, '\x01')},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        unsigned char *bytes = nullptr;
        int length = -1;
        hexStringToByteArray(text, &bytes, &length);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(bytes), length), expected);
        std::free(bytes);
    }
}

// Every pair is read as strtol reads it: blanks, signs and partial numbers included.
TEST(HexTextTest, PairsReadAsStrtolReadsThem)
{
    const std::string characters = "0123456789abcdefABCDEFgGxX +-\t\n.";
    std::string text;
    std::vector<unsigned char> expected;
    for (const char first : characters) {
        for (const char second : characters) {
            const char pair[3] = {first, second, '\0'};
            text += pair[0];
            text += pair[1];
            expected.push_back(static_cast<unsigned char>(std::strtol(pair, nullptr, 16)));
        }
    }
    unsigned char *bytes = nullptr;
    int length = 0;
    hexStringToByteArray(text, &bytes, &length);
    ASSERT_EQ(length, static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(bytes[i], expected[i]) << "pair '" << text.substr(2 * i, 2) << "'";
    std::free(bytes);
}

TEST(StringUtilityTest, FilterKeepsAsciiLettersDigitsAndBlanks)
{
    EXPECT_EQ(removeNonAlphaNumericCharacters("[Token.1]\tİmza x\n  "), "Token1mza x  ");
    EXPECT_EQ(removeNonAlphaNumericCharacters("\xC3\xA7\xC4\x9F" "AKIS"), "AKIS");
    EXPECT_EQ(removeNonAlphaNumericCharacters(std::string("a\0b", 3)), "ab");
    EXPECT_EQ(removeNonAlphaNumericCharacters(""), "");
}

TEST(StringUtilityTest, CharacterArrayCopies)
{
    char *copy = stringToChar("token label");
    EXPECT_STREQ(copy, "token label");
    delete[] copy;
    copy = stringToChar(std::string("cut\0here", 8));
    EXPECT_STREQ(copy, "cut");
    delete[] copy;
    EXPECT_EQ(charToString("abc"), "abc");
    EXPECT_EQ(charToString(nullptr), "");
}

// Every stop at every place of a text that spans whole words and a tail; the run ends at the
// first stop, also where a later byte of the same word is one too.
TEST(StringUtilityTest, AsciiRunEndsAtTheFirstStopWhereverItStands)
{
    const unsigned char stops[] = {'"', '\\', 0x80, 0xC3, 0xFF};
    for (std::size_t size = 0; size <= 19; ++size) {
        const std::string plain(size, 'a');
        const auto *text = reinterpret_cast<const unsigned char *>(plain.data());
        EXPECT_EQ(asciiRunEnd(text, 0, size, '"', '\\'), size);
        for (std::size_t place = 0; place < size; ++place) {
            for (const unsigned char stop : stops) {
                std::string bytes = plain;
                bytes[place] = char(stop);
                if (place + 1 < size)
                    bytes[size - 1] = '"';
                const auto *stopped = reinterpret_cast<const unsigned char *>(bytes.data());
                EXPECT_EQ(asciiRunEnd(stopped, 0, size, '"', '\\'), place) << size << " " << place << " " << int(stop);
                EXPECT_EQ(asciiRunEnd(stopped, place + 1, size, '"', '\\'), place + 1 < size ? size - 1 : size);
                if (place > 0) {
                    EXPECT_EQ(asciiRunEnd(stopped, 1, size, '"', '\\'), place);
                }
            }
        }
    }
    // Bytes next to a stop's value are not stops.
    const std::string near = "!#[]~\x7f\x01";
    EXPECT_EQ(asciiRunEnd(reinterpret_cast<const unsigned char *>(near.data()), 0, near.size(), '"', '\\'),
              near.size());
}

TEST(StringUtilityTest, OperatingSystemIsLinux)
{
    EXPECT_EQ(getOperatingSystem(), 6);
    EXPECT_EQ(getOperatingSystem(), OPERATING_SYSTEM_LINUX_X64);
}

} // namespace
