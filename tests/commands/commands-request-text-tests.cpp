// The decoded bytes of a command request read as JSON: well-formed UTF-8 is read exactly, any
// other text is refused as not UTF-8 rather than read with replacement characters.

#include <gtest/gtest.h>

#include <string>

#include <QJsonObject>

#include "kxsigner-request-text.h"
#include "velk-json-text.h"

namespace {

// What a case expects: Read is a document with the given member, NotUtf8 a null document with
// IllegalUTF8String, NotJson a null document with some other error.
enum class Outcome { Read, NotUtf8, NotJson };

// Key and value are compared for Read only; refused cases leave them empty.
struct Case {
    const char *what;
    std::string text;   // the whole request text
    Outcome outcome;
    std::u16string key; // Read: the one member, as UTF-16 units written by hand
    std::u16string value;
};

// {"a":"<value bytes>"}
std::string member(const std::string &value)
{
    // Pastes the bytes in as they are, so a value can carry broken UTF-8 or ready-made JSON
    // escapes. A quote or backslash meant as text has to come escaped already.
    return "{\"a\":\"" + value + "\"}";
}

// Builds the expected text from UTF-16 units and a length, so it does not pass through the UTF-8
// decoding that is being tested.
QString units(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), int(text.size()));
}

// The accepted rows sit on the edges of each length: U+0080 and U+07FF for two bytes, U+0800 and
// U+FFFF for three with the surrogates left out, U+10000 and U+10FFFF for four. The refused ones
// lie just beyond: C1 BF would be a two-byte 7F, E0 9F BF a three-byte 7FF, F0 8F BF BF a
// four-byte FFFF, and F4 90 80 80 would be 110000.
TEST(RequestText, WellFormedUtf8IsReadExactlyAndAnythingElseIsRefused)
{
    // Escaped surrogates follow the same rule: a high then a low half reads as one character,
    // while a half alone, a reversed pair or a pair split over two strings is refused. After a
    // doubled backslash, ud800 is plain text and is read. Literals are split after a hex escape
    // where the next letter would count as another hex digit, as with \xfc before d.
    const Case cases[] = {
        {"ASCII", member("tx-1"), Outcome::Read, u"a", u"tx-1"},
        {"Turkish role", member("M\xc3\xbc" "d\xc3\xbcr Yard\xc4\xb1mc\xc4\xb1s\xc4\xb1"), Outcome::Read, u"a",
         u"M\u00fcd\u00fcr Yard\u0131mc\u0131s\u0131"},
        {"U+0080 and U+07FF", member("\xc2\x80\xdf\xbf"), Outcome::Read, u"a", u"\u0080\u07ff"},
        {"U+0800 and U+D7FF", member("\xe0\xa0\x80\xed\x9f\xbf"), Outcome::Read, u"a", u"\u0800\ud7ff"},
        {"U+E000 and U+FFFF", member("\xee\x80\x80\xef\xbf\xbf"), Outcome::Read, u"a", u"\ue000\uffff"},
        {"U+10000 and U+10FFFF", member("\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"), Outcome::Read, u"a",
         u"\xd800\xdc00\xdbff\xdfff"},
        {"escaped pair", member("\\ud83d\\ude00"), Outcome::Read, u"a", u"\xd83d\xde00"},
        {"escaped pair in a key", "{\"\\uD83D\\uDE00\":\"x\"}", Outcome::Read, u"\xd83d\xde00", u"x"},
        {"escaped letter", member("M\\u00fcd"), Outcome::Read, u"a", u"M\u00fcd"},
        {"escaped backslash before u", member("\\\\ud800"), Outcome::Read, u"a", u"\\ud800"},
        {"other escapes", member("\\\"\\n\\/"), Outcome::Read, u"a", u"\"\n/"},

        {"Latin-1 u-umlaut", member("M\xfc" "d\xfc" "r"), Outcome::NotUtf8, u"", u""},
        {"Latin-1 in a key", "{\"M\xfc" "d\xfc" "r\":\"x\"}", Outcome::NotUtf8, u"", u""},
        {"byte after the document", member("x") + "\xff", Outcome::NotUtf8, u"", u""},
        {"overlong NUL", member("\xc0\x80"), Outcome::NotUtf8, u"", u""},
        {"overlong two bytes", member("\xc1\xbf"), Outcome::NotUtf8, u"", u""},
        {"overlong three bytes", member("\xe0\x9f\xbf"), Outcome::NotUtf8, u"", u""},
        {"overlong four bytes", member("\xf0\x8f\xbf\xbf"), Outcome::NotUtf8, u"", u""},
        {"encoded high surrogate", member("\xed\xa0\x80"), Outcome::NotUtf8, u"", u""},
        {"encoded low surrogate", member("\xed\xbf\xbf"), Outcome::NotUtf8, u"", u""},
        {"encoded surrogate pair", member("\xed\xa0\xbd\xed\xb8\x80"), Outcome::NotUtf8, u"", u""},
        {"above U+10FFFF", member("\xf4\x90\x80\x80"), Outcome::NotUtf8, u"", u""},
        {"lead F5", member("\xf5\x80\x80\x80"), Outcome::NotUtf8, u"", u""},
        {"five-byte form", member("\xf8\x88\x80\x80\x80"), Outcome::NotUtf8, u"", u""},
        {"byte FE", member("\xfe"), Outcome::NotUtf8, u"", u""},
        {"lone continuation", member("a\x80" "b"), Outcome::NotUtf8, u"", u""},
        {"two bytes cut", member("x\xc3"), Outcome::NotUtf8, u"", u""},
        {"three bytes cut", member("\xe2\x82"), Outcome::NotUtf8, u"", u""},
        {"four bytes cut", member("\xf0\x9f\x98"), Outcome::NotUtf8, u"", u""},
        {"cut at the end of the text", "{\"a\":\"x\"}\xc3", Outcome::NotUtf8, u"", u""},
        {"continuation replaced by ASCII", member("\xc3" "A"), Outcome::NotUtf8, u"", u""},
        {"escaped lone high", member("\\ud800"), Outcome::NotUtf8, u"", u""},
        {"escaped lone low", member("\\udc00"), Outcome::NotUtf8, u"", u""},
        {"escaped lone high in a key", "{\"k\\uDBFF\":\"x\"}", Outcome::NotUtf8, u"", u""},
        {"escaped high then a letter", member("\\ud800x"), Outcome::NotUtf8, u"", u""},
        {"escaped high then an escaped letter", member("\\ud800\\u0041"), Outcome::NotUtf8, u"", u""},
        {"escaped high then another escape", member("\\ud800\\n"), Outcome::NotUtf8, u"", u""},
        {"escaped high then a raw supplementary character", member("\\ud800\xf0\x9f\x98\x80"), Outcome::NotUtf8,
         u"", u""},
        {"escaped pair reversed", member("\\ude00\\ud83d"), Outcome::NotUtf8, u"", u""},
        {"two escaped highs then a low", member("\\ud83d\\ud83d\\ude00"), Outcome::NotUtf8, u"", u""},
        {"escaped high closing one string, low opening the next",
         "{\"a\":\"\\ud83d\",\"b\":\"\\ude00\"}", Outcome::NotUtf8, u"", u""},

        {"not JSON", "{\"a\":", Outcome::NotJson, u"", u""},
        {"short escape", member("\\u12"), Outcome::NotJson, u"", u""},
        {"empty", "", Outcome::NotJson, u"", u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, so an error from the case before cannot pass for this one's.
        QJsonParseError error{};
        const QJsonDocument document =
            velk::kxsigner::request::parseRequestText(c.text.data(), c.text.size(), &error);
        switch (c.outcome) {
        case Outcome::Read: {
            ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
            const QJsonObject object = document.object();
            // Has to hold before begin() is dereferenced, which an empty object does not allow.
            ASSERT_EQ(object.size(), 1);
            EXPECT_EQ(object.begin().key(), units(c.key));
            EXPECT_EQ(object.begin().value().toString(), units(c.value));
            break;
        }
        case Outcome::NotUtf8:
            // Covers escaped surrogate halves too, although their text is pure ASCII: the
            // character they stand for has no UTF-8 form.
            EXPECT_EQ(error.error, QJsonParseError::IllegalUTF8String) << error.errorString().toStdString();
            EXPECT_TRUE(document.isNull());
            break;
        case Outcome::NotJson:
            EXPECT_NE(error.error, QJsonParseError::NoError);
            EXPECT_NE(error.error, QJsonParseError::IllegalUTF8String);
            EXPECT_TRUE(document.isNull());
            break;
        }
    }
}

// A key given twice in one object cannot be read one way only (and Qt's parser would lose an
// array or object given before the last without freeing it): refused as not JSON. Keys compare
// as the text they stand for, escapes read.
TEST(RequestText, AKeyGivenTwiceInOneObjectIsRefused)
{
    const struct {
        const char *what;
        std::string text;
        bool refused;
    } cases[] = {
        {"array, then array", "{\"a\":[1],\"a\":[2]}", true},
        {"object, then number", "{\"a\":{\"b\":1},\"a\":2}", true},
        {"string, then string", "{\"pincode\":\"1\",\"pincode\":\"2\"}", true},
        {"in a nested object", "{\"p\":{\"o\":[2,1],\"d\":\"x\",\"o\":[2,16]}}", true},
        {"in an object inside an array", "[{\"a\":1},{\"a\":[1],\"a\":[2]}]", true},
        {"once escaped", "{\"a\":[1],\"\\u0061\":[2]}", true},
        {"same key in sibling objects", "{\"x\":{\"a\":[1]},\"y\":{\"a\":[2]}}", false},
        {"same key in an object and the one it holds", "{\"a\":{\"a\":[1]}}", false},
        {"a value that reads as a key", "{\"a\":\"a\",\"b\":[\"a\",\"b\"]}", false},
        {"keys that differ in an escape", "{\"a\\n\":1,\"a\\t\":2,\"a\\\"\":3}", false},
        {"quote and brace inside a string", "{\"a\":\"\\\"}{\\\"a\\\":\",\"b\":1}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The key check is tried alone first and then through the whole parser, which shows both
        // that it finds the repeat and that parsing acts on it.
        EXPECT_EQ(velk::json::keysAreUnique(c.text.data(), c.text.size()), !c.refused);
        QJsonParseError error{};
        const QJsonDocument document =
            velk::kxsigner::request::parseRequestText(c.text.data(), c.text.size(), &error);
        if (c.refused) {
            // A repeated key has this one code, so it counts as bad JSON and not as bad UTF-8.
            EXPECT_EQ(error.error, QJsonParseError::IllegalValue);
            EXPECT_TRUE(document.isNull());
        } else {
            // Only the error is compared, as these rows differ in shape; the content of what is
            // read is checked in the test above.
            EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        }
    }
}

} // namespace
