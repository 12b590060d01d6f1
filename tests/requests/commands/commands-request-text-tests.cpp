// The decoded bytes of a command request read as JSON: well-formed UTF-8 is read exactly, any
// other text is refused as not UTF-8 rather than read with replacement characters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QJsonObject>

#include "kxsigner-request-text.h"
#include "velk-json-text.h"

namespace {

// Hands byte strings to the request parser and compares the error code and the document that come
// back with what each table row expects. Rows are built mostly by member(), and expected text is
// given as UTF-16 units through units(), so that no decoder stands between the expectation and the
// result. Three refusals are told apart by code: IllegalUTF8String for bad text, IllegalValue for
// a repeated key and DocumentTooLarge for too many keys. When a text has several faults, the UTF-8
// one must win over the rest, and too many keys must win over a repeated one.
enum class Outcome { Read, NotUtf8, NotJson };

// One row of the first table. The key and value are compared for Read alone; rows that are refused
// leave both empty.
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
    return "{\"a\":\"" + value + "\"}";
}

// The units as they are (QString::fromUtf16 would take a leading U+FEFF for a byte-order mark).
QString units(const std::u16string &text)
{
    // QChar holds one 16-bit unit, as char16_t does, and the length is passed along, so surrogates
    // and U+FEFF go in unit by unit. This constructor copies the units, so the result does not
    // depend on how long the argument lives.
    return QString(reinterpret_cast<const QChar *>(text.data()), int(text.size()));
}

// Each row is one whole request text. The accepted rows stand at the edges of the valid ranges,
// the refused ones just past them: ed 9f bf is U+D7FF and is read, while ed a0 80 would be U+D800,
// a surrogate, and is refused.
TEST(RequestText, WellFormedUtf8IsReadExactlyAndAnythingElseIsRefused)
{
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
        {"U+FEFF alone", member("\xef\xbb\xbf"), Outcome::Read, u"a", u"\xfeff"},
        {"U+FEFF opening a value", member("\xef\xbb\xbfj"), Outcome::Read, u"a", u"\xfeffj"},
        {"two U+FEFF opening a value", member("\xef\xbb\xbf\xef\xbb\xbfj"), Outcome::Read, u"a", u"\xfeff\xfeffj"},
        {"U+FEFF after an escape", member("\\n\xef\xbb\xbfj"), Outcome::Read, u"a", u"\n\xfeffj"},
        {"U+FEFF inside a value", member("j\xef\xbb\xbf"), Outcome::Read, u"a", u"j\xfeff"},
        {"escaped U+FEFF opening a value", member("\\ufeffj"), Outcome::Read, u"a", u"\xfeffj"},
        {"U+FEFF opening a key", "{\"\xef\xbb\xbf" "a\":\"x\"}", Outcome::Read, u"\xfeff" "a", u"x"},
        {"U+FEFF opening a key and its value", "{\"\xef\xbb\xbf\":\"\xef\xbb\xbf\"}", Outcome::Read, u"\xfeff",
         u"\xfeff"},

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
        // Value-initialised, so the code starts as NoError, which is zero. A refused row therefore
        // passes only if the parser writes the error itself.
        QJsonParseError error{};
        const QJsonDocument document =
            velk::kxsigner::request::parseRequestText(c.text.data(), c.text.size(), &error);
        switch (c.outcome) {
        case Outcome::Read: {
            // A fatal failure here leaves the whole test, so the rows after it are not run; the
            // refused cases below use EXPECT and go on.
            ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
            const QJsonObject object = document.object();
            // Checked before begin() is read, since an empty object has no first member to look
            // at.
            ASSERT_EQ(object.size(), 1);
            EXPECT_EQ(object.begin().key(), units(c.key));
            // toString() gives an empty string for a value that is not a string. Every Read row
            // expects a non-empty value, so a wrong type cannot pass unnoticed.
            EXPECT_EQ(object.begin().value().toString(), units(c.value));
            break;
        }
        case Outcome::NotUtf8:
            EXPECT_EQ(error.error, QJsonParseError::IllegalUTF8String) << error.errorString().toStdString();
            // An error code is not enough: no part of the text read before the bad byte may be
            // handed back.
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

// The text is read eight bytes at a time where it is plain ASCII: a character that ends the
// plain run is found at every place of a word.
TEST(RequestText, CharactersAreReadWhereverTheyStandInAWord)
{
    // Eighteen leads in a row move the character across each of the eight places of a word at
    // least twice, wherever the words are counted from. With member() putting six bytes before the
    // value, lead 0 places it at byte 6 of the text and lead 2 at byte 8; at lead 1 the two bytes
    // of c3 a7 are bytes 7 and 8, on either side of a word boundary.
    for (std::size_t lead = 0; lead <= 17; ++lead) {
        SCOPED_TRACE(lead);
        const std::string x(lead, 'x');
        const std::u16string ux(lead, u'x');
        // The same run of x follows the character, so the return to plain text is tested too. For
        // the cut c3 the next byte is a closing quote at lead 0 and an x at the other leads;
        // neither is a continuation byte.
        const struct {
            std::string value;
            bool read;
            std::u16string units;
        } cases[] = {
            {x + "\xc3\xa7" + x, true, ux + u"\u00e7" + ux},
            {x + "\\\"" + x, true, ux + u"\"" + ux},
            {x + "\\u00e7" + x, true, ux + u"\u00e7" + ux},
            {x + "\xff" + x, false, u""},
            {x + "\xc3" + x, false, u""},
            {x + "\\ud800" + x, false, u""},
        };
        for (const auto &c : cases) {
            const std::string text = member(c.value);
            QJsonParseError error{};
            const QJsonDocument document = velk::kxsigner::request::parseRequestText(text.data(), text.size(), &error);
            // Refused rows have no expected units, so they stop at the error code.
            if (!c.read) {
                EXPECT_EQ(error.error, QJsonParseError::IllegalUTF8String) << text;
                continue;
            }
            ASSERT_EQ(error.error, QJsonParseError::NoError) << text;
            EXPECT_EQ(document.object().value("a").toString(), units(c.units));
        }
    }
}

// Bytes that are not UTF-8 are told as such whatever else is wrong with the text, also after
// its keys are found given twice or too many.
TEST(RequestText, TextThatIsNotUtf8IsToldSoBeforeItsKeys)
{
    // Keys k0 to k10000 are 10,001 keys, one more than a request may have. The object is left open
    // so that a further member with bad bytes can be added to it below.
    std::string many = "{";
    for (int key = 0; key <= 10000; ++key)
        many += (key ? ",\"k" : "\"k") + std::to_string(key) + "\":0";
    // In each row the bad bytes come after another fault: a repeated key, too many keys, or a
    // bracket that closes nothing. A parser that stopped at the first fault it met would report
    // the wrong code.
    const std::string texts[] = {
        "{\"a\":1,\"a\":2,\"b\":\"\xff\"}",
        "{\"a\":1,\"a\":2}\xc3",
        "{\"a\":1,\"a\":\"\\ud800\"}",
        many + ",\"z\":\"\xed\xa0\x80\"}",
        "]\xff",
    };
    for (const std::string &text : texts) {
        // The text with too many keys is nearly 99,000 characters long, so the trace shows just
        // its start.
        SCOPED_TRACE(text.substr(0, 40));
        QJsonParseError error{};
        EXPECT_TRUE(velk::kxsigner::request::parseRequestText(text.data(), text.size(), &error).isNull());
        EXPECT_EQ(error.error, QJsonParseError::IllegalUTF8String);
    }
}

// A key given twice in one object cannot be read one way only (and Qt's parser would lose an
// array or object given before the last without freeing it): refused as not JSON. Keys compare
// as the text they stand for, escapes read; keys that differ are each read as given.
TEST(RequestText, AKeyGivenTwiceInOneObjectIsRefused)
{
    // In the row with a backslash outside any string, the quote after the backslash still opens a
    // key; a scan that took it for an escaped quote would miss the second "a". The accepted rows
    // guard the other side: scope is one object, so {"a":{"a":[1]}} is fine, and U+FEFF counts as
    // part of a key, so "action" with and without it are two keys.
    const struct {
        const char *what;
        std::string text;
        bool refused;
        std::vector<std::u16string> keys; // not refused: the keys of the top object, written by hand
    } cases[] = {
        {"array, then array", "{\"a\":[1],\"a\":[2]}", true, {}},
        {"object, then number", "{\"a\":{\"b\":1},\"a\":2}", true, {}},
        {"string, then string", "{\"pincode\":\"1\",\"pincode\":\"2\"}", true, {}},
        {"in a nested object", "{\"p\":{\"o\":[2,1],\"d\":\"x\",\"o\":[2,16]}}", true, {}},
        {"in an object inside an array", "[{\"a\":1},{\"a\":[1],\"a\":[2]}]", true, {}},
        {"once escaped", "{\"a\":[1],\"\\u0061\":[2]}", true, {}},
        {"far apart", "{\"z\":0,\"a\":1,\"m\":{\"z\":1},\"b\":2,\"z\":3}", true, {}},
        {"after a backslash outside any string", "{\"a\":[1],\\\"a\":[2]}", true, {}},
        {"U+FEFF raw, then escaped", "{\"\xef\xbb\xbf" "a\":[1],\"\\ufeffa\":[2]}", true, {}},
        {"a character above U+FFFF raw, then as an escaped pair",
         "{\"\xf0\x9f\x98\x80\":[1],\"\\ud83d\\ude00\":[2]}", true, {}},
        {"same key in sibling objects", "{\"x\":{\"a\":[1]},\"y\":{\"a\":[2]}}", false, {u"x", u"y"}},
        {"same key in an object and the one it holds", "{\"a\":{\"a\":[1]}}", false, {u"a"}},
        {"a value that reads as a key", "{\"a\":\"a\",\"b\":[\"a\",\"b\"]}", false, {u"a", u"b"}},
        {"keys that differ in an escape", "{\"a\\n\":1,\"a\\t\":2,\"a\\\"\":3}", false, {u"a\n", u"a\t", u"a\""}},
        {"a key the start of another", "{\"ab\":1,\"a\":2}", false, {u"ab", u"a"}},
        {"quote and brace inside a string", "{\"a\":\"\\\"}{\\\"a\\\":\",\"b\":1}", false, {u"a", u"b"}},
        {"keys that differ in a U+FEFF after an escape", "{\"a\\n\xef\xbb\xbf" "b\":1,\"a\\nb\":2}", false,
         {u"a\n\xfeff" "b", u"a\nb"}},
        {"a key and the same key opened by U+FEFF", "{\"action\":1,\"\xef\xbb\xbf" "action\":2}", false,
         {u"action", u"\xfeff" "action"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QJsonParseError error{};
        const QJsonDocument document =
            velk::kxsigner::request::parseRequestText(c.text.data(), c.text.size(), &error);
        if (c.refused) {
            EXPECT_EQ(error.error, QJsonParseError::IllegalValue);
            EXPECT_TRUE(document.isNull());
            continue;
        }
        ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        const QJsonObject object = document.object();
        // The keys listed in a row differ from one another, so an equal count together with each
        // key being found means the object holds exactly these keys.
        EXPECT_EQ(object.size(), int(c.keys.size()));
        for (const std::u16string &key : c.keys)
            EXPECT_TRUE(object.contains(units(key))) << units(key).toStdString();
    }
}

// A text gives a bounded number of keys in all, counted over every object of it; one with more
// is refused as too large whatever else it holds.
TEST(RequestText, KeysBeyondTheLimitInAllAreRefused)
{
    // Run with a limit of three. {"a":1,"b":{"c":2}} has the keys a, b and c and is read; adding d
    // makes four. A repeated key counts each time it is given, so a, a, b, c is four as well and
    // is told as too large, not as a repeated key. Strings that are values do not count: the row
    // with "b" to "e" in an array has two keys, a and f.
    const struct {
        const char *what;
        std::string text;
        bool refused;
    } cases[] = {
        {"as many keys as allowed", "{\"a\":1,\"b\":{\"c\":2}}", false},
        {"one more, in a nested object", "{\"a\":1,\"b\":{\"c\":2,\"d\":3}}", true},
        {"one more, in sibling objects of an array", "[{\"a\":1},{\"a\":1},{\"a\":1},{\"a\":1}]", true},
        {"one more, one of them given twice", "{\"a\":1,\"a\":2,\"b\":3,\"c\":4}", true},
        {"strings that are values", "{\"a\":[\"b\",\"c\",\"d\",\"e\",{\"f\":\"g\"}]}", false},
        {"keys inside a string", "{\"a\":\"{\\\"b\\\":1,\\\"c\\\":2,\\\"d\\\":3}\"}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QJsonParseError error{};
        // Calls the parser beneath the request one directly, because it takes the limit as an
        // argument and the rows can stay short. The request's own limit is tested further down.
        const QJsonDocument document = velk::json::parseText(QByteArray::fromStdString(c.text), 3, &error);
        if (c.refused) {
            EXPECT_EQ(error.error, QJsonParseError::DocumentTooLarge);
            EXPECT_TRUE(document.isNull());
        } else {
            EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        }
    }

    // A request: 10,000 keys, then one more.
    for (const int keys : {10000, 10001}) {
        SCOPED_TRACE(keys);
        std::string text = "{";
        // The keys are all different, so the count is the one thing that can get the longer text
        // refused.
        for (int key = 0; key < keys; ++key)
            text += (key ? ",\"k" : "\"k") + std::to_string(key) + "\":0";
        text += "}";
        QJsonParseError error{};
        const QJsonDocument document = velk::kxsigner::request::parseRequestText(text.data(), text.size(), &error);
        EXPECT_EQ(error.error, keys == 10000 ? QJsonParseError::NoError : QJsonParseError::DocumentTooLarge);
        // object() of a null document is an empty object, hence the size 0 for the refused text.
        EXPECT_EQ(document.object().size(), keys == 10000 ? keys : 0);
    }
}

} // namespace
