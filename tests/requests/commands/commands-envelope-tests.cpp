// The reply envelope, the nonce and the reading of request values, without card or token.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTime>

#include "commands-test-support.h"
#include "kxsigner-commands.h"
#include "kxsigner-dispatch.h"
#include "kxsigner-reply.h"
#include "kxsigner-request-keys.h"
#include "log-capture.h"
#include "test-support.h"
#include "velk-smartcard.h"

#include "requests/chrome/kxsigner-chrome-io.h"
#include "requests/commands/kxsigner-listing.h"

using namespace tolvane::test;
namespace kx = velk::kxsigner;

namespace {

// ---- Nonce ---------------------------------------------------------------------------------

TEST(Nonce, TimeDigitsSitAtMultiplesOfTheStep)
{
    // Chosen so that the digits 20240305140709 hold zeros, a nine and several different values.
    // With step 3 the first digit, 2, becomes 9 - 2 = 7 at index 3, and the last, 9, becomes 0 at
    // index 42.
    const QDateTime time(QDate(2024, 3, 5), QTime(14, 7, 9));
    const QString nonce = kx::generateNonceAt(time, 3);
    ASSERT_TRUE(looksLikeNonce(nonce)) << nonce.toStdString();
    // The first character tells the reader the step, so the verifier needs nothing but the nonce
    // itself to find the time digits.
    EXPECT_EQ(nonce[0], '3');
    const char expected[] = "79759694859290"; // 9 - each digit of 20240305140709
    for (int i = 1; i <= 14; ++i)
        EXPECT_EQ(nonce[i * 3], QChar(expected[i - 1])) << "index " << i * 3;
}

TEST(Nonce, FreshNoncesUseEveryStepAndDiffer)
{
    // With eight steps drawn evenly, 400 nonces lacking one of them would be practically
    // impossible, so a gap in the set means that the choice of the step has changed.
    std::set<QChar> steps;
    std::set<QString> seen;
    for (int i = 0; i < 400; ++i) {
        const QString nonce = kx::generateNonce();
        ASSERT_TRUE(looksLikeNonce(nonce)) << nonce.toStdString();
        steps.insert(nonce[0]);
        seen.insert(nonce);
    }
    // Steps 0 and 1 are not used. The largest, 9, puts the last time digit at index 9 * 14 = 126,
    // which still lies inside a nonce of 141 characters.
    EXPECT_EQ(steps, (std::set<QChar>{'2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_EQ(seen.size(), 400u);
}

// The nonce's time is accepted from one second before to three seconds after the time it is
// checked at, counted on the clock: across a minute, day and year turn too.
TEST(Nonce, VerifyAcceptsItsWindowOnly)
{
    const auto at = [](int year, int month, int day, int hour, int minute, int second) {
        return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
    };
    // The edges are tested on both sides: 3 seconds ahead passes and 4 does not, 1 second behind
    // passes and 2 does not. The row with 11:00:00 against 12:00:00 differs in the hour alone, so
    // a check that compared only minutes or seconds would wrongly accept it.
    const struct {
        QDateTime made;
        QDateTime checked;
        bool accepted;
    } rows[] = {
        {at(2026, 12, 13, 12, 0, 0), at(2026, 12, 13, 12, 0, 0), true},
        {at(2026, 12, 13, 12, 0, 3), at(2026, 12, 13, 12, 0, 0), true},
        {at(2026, 12, 13, 12, 0, 4), at(2026, 12, 13, 12, 0, 0), false},
        {at(2026, 12, 13, 11, 59, 59), at(2026, 12, 13, 12, 0, 0), true},
        {at(2026, 12, 13, 11, 59, 58), at(2026, 12, 13, 12, 0, 0), false},
        {at(2026, 12, 13, 11, 0, 0), at(2026, 12, 13, 12, 0, 0), false},
        {at(2026, 12, 13, 23, 59, 59), at(2026, 12, 14, 0, 0, 0), true},
        {at(2026, 12, 31, 23, 59, 59), at(2027, 1, 1, 0, 0, 0), true},
        {at(2026, 12, 31, 23, 59, 59), at(2027, 1, 1, 0, 0, 1), false},
        {at(2027, 1, 1, 0, 0, 2), at(2026, 12, 31, 23, 59, 59), true},
        {at(2027, 1, 1, 0, 0, 3), at(2026, 12, 31, 23, 59, 59), false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(kx::verifyNonceAt(kx::generateNonceAt(row.made, 5), row.checked), row.accepted)
            << row.made.toString(Qt::ISODate).toStdString() << " checked at "
            << row.checked.toString(Qt::ISODate).toStdString();

    // Against the clock: a nonce two seconds ahead stays valid while the check comes within three.
    EXPECT_TRUE(kx::verifyNonce(kx::generateNonceAt(QDateTime::currentDateTime().addSecs(2), 5)));
    // A minute in the past is far outside the one second allowed, and a slow run only makes the
    // nonce older, so the result does not depend on timing.
    EXPECT_FALSE(kx::verifyNonce(kx::generateNonceAt(QDateTime::currentDateTime().addSecs(-60), 5)));
}

TEST(Nonce, VerifyRefusesShortOrMalformedTexts)
{
    // The first character decides how long the text must be: "9" and "9abc" would need an index of
    // 126, and "x" is no digit and gives no step. Such texts must be refused without reading past
    // their end.
    for (const char *text : {"", "9", "9abc", "x", "2" /* 14*2 = 28 > length */})
        EXPECT_FALSE(kx::verifyNonce(QString::fromLatin1(text))) << text;
    const QString nonce = kx::generateNonce();
    // A fresh nonce, cut just before its last time digit. With step 3, left(42) keeps the indexes
    // 0 to 41 while the digit sits at 42, so the length is what causes the refusal, not the time.
    EXPECT_FALSE(kx::verifyNonce(nonce.left(nonce[0].digitValue() * 14)));
}

// ---- Reply text ----------------------------------------------------------------------------

TEST(ReplyText, ValuesAreEscapedAndReadBackUnchanged)
{
    // The control character row is written as two literals because a \x escape takes in all hex
    // digits that follow: "\x07del" would swallow the "de". The length 9 counts 4 + 1 + 3 + 1
    // characters. The last row would close the value, the object and the array early if it were
    // not escaped.
    const struct {
        std::string value;
        std::string escaped;
    } cases[] = {
        {"plain-uuid-1234", "plain-uuid-1234"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"line\nbreak\ttab\r", "line\\nbreak\\ttab\\r"},
        {std::string("bell\x07" "del\x1f", 9), "bell\\u0007del\\u001f"},
        {"İmza çağrısı €", "İmza çağrısı €"},
        {"\"}]", "\\\"}]"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kx::jsonEscape(c.value), c.escaped);
        const std::string reply = kx::ReplyObject()
                                      .responseCode(0)
                                      .transactionUUID(QString::fromStdString(c.value))
                                      .jobUUID(QString::fromStdString(c.value))
                                      .reply();
        std::string error;
        const auto items = parseReply(reply, &error);
        ASSERT_EQ(items.size(), 1u) << error;
        EXPECT_EQ(items[0].value("transactionUUID").toStdString(), c.value);
        EXPECT_EQ(items[0].value("jobUUID").toStdString(), c.value);
        // The reply is read a second time with Qt's JSON parser, so that the escaping is not
        // judged by the test's own reader alone.
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply));
        EXPECT_EQ(document.array()[0].toObject().value("transactionUUID").toString().toStdString(), c.value);
    }
}

// A value given as pieces is encoded as their bytes together would be, wherever the pieces
// split a group of three bytes (empty pieces too); the reference is Qt's own encoder.
TEST(ReplyText, Base64OfPiecesIsTheBase64OfTheirBytes)
{
    QByteArray bytes;
    // The product wraps around in a char. As 37 is odd, the 40 bytes all differ, so a byte encoded
    // twice or out of order changes the result.
    for (int i = 0; i < 40; ++i)
        bytes += char(i * 37 + 11);
    // Each list gives the lengths of the leading pieces; the rest of the bytes always follows as
    // one more piece. {13, 0, 14} leaves one byte over after four full groups, then brings an
    // empty piece, and the byte must still be carried into the 14 that follow.
    const std::vector<std::vector<int>> splits = {{}, {0}, {1}, {2}, {3}, {1, 2}, {1, 1, 1}, {2, 2, 2}, {0, 5, 5, 7},
                                                  {39}, {40}, {13, 0, 14}};
    for (int size : {0, 1, 2, 3, 4, 5, 39, 40}) {
        for (const std::vector<int> &split : splits) {
            std::vector<std::string_view> pieces;
            int at = 0;
            for (int length : split) {
                // Lengths are cut to what is left, so each split works with each size. For size 2
                // and {1, 2} the pieces are 1, 1 and an empty last one.
                length = std::min(length, size - at);
                // The pieces are views into the array, which must stay unchanged until the reply
                // has been built.
                pieces.emplace_back(bytes.constData() + at, std::size_t(length));
                at += length;
            }
            pieces.emplace_back(bytes.constData() + at, std::size_t(size - at));
            const std::string reply = kx::ReplyObject().bytesPair("signature", pieces).reply();
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply));
            EXPECT_EQ(document.array()[0].toObject().value("signature").toString().toLatin1(),
                      bytes.left(size).toBase64())
                << size << " bytes in " << pieces.size() << " pieces";
        }
    }
}

// Bytes held by the reply and encoded only as it is written give the text the same pairs written
// at once give (Qt's encoder the reference for the value), with the length told before, whether
// the text is written out run by run or taken whole; a value given again repeats it.
TEST(ReplyText, HeldBytesAreWrittenAsTheyWouldBeEncodedAtOnce)
{
    QByteArray bytes;
    // i * 37 + 11 alone would repeat every 256 bytes. The added i / 251 shifts the pattern as it
    // goes on, so a block written twice or in the wrong order is noticed.
    for (int i = 0; i < 200000; ++i)
        bytes += char(i * 37 + 11 + i / 251);
    // 49152 bytes encode to exactly 65536 characters, the 64 KiB limit checked below, so 49153
    // needs one group more than a single run can hold. 200000 bytes give 266668 characters, which
    // take several runs.
    for (int size : {0, 1, 2, 3, 4, 5, 40, 49153, 200000}) {
        for (int cut : {0, 1, 2, 7}) {
            // Keeps the length of the second piece from going below zero: with size 1, the cuts 2
            // and 7 both become 1.
            cut = std::min(cut, size);
            const std::vector<std::string_view> pieces{std::string_view(bytes.constData(), std::size_t(cut)),
                                                       std::string_view(bytes.constData() + cut, std::size_t(size - cut))};
            // This copy shares its buffer with the array the views point into, as Qt's byte arrays
            // do until one of them is changed. Handing it over with the pieces keeps their bytes
            // alive for as long as the reply holds it.
            const auto owner = std::make_shared<const QByteArray>(bytes);
            // Builds a new reply on each call, because takeReply and takeReplyText take the
            // content out of the object. The two forms differ in one pair only, so any difference
            // in the text comes from there.
            const auto build = [&](bool held) {
                kx::ReplyObject reply;
                reply.responseCode(0).pair("transactionUUID", "tx");
                if (held)
                    reply.heldBytesPair("signedMime", pieces, owner);
                else
                    reply.bytesPair("signedMime", pieces);
                // Another pair stands between the bytes and their repetition, so the repeated
                // value has to come from what the reply remembers, not from the text just before
                // it.
                reply.pair("nonce", "n").repeatBytesPair("signature");
                return reply;
            };
            const std::string atOnce = build(false).takeReply();
            kx::ReplyText held = build(true).takeReplyText();
            std::string written;
            std::size_t longestRun = 0;
            // Collects the runs as they come and keeps the length of the longest, to be compared
            // with the limit once all are written.
            ASSERT_TRUE(held.writeTo([&](const char *run, std::size_t runSize) {
                written.append(run, runSize);
                longestRun = std::max(longestRun, runSize);
                return true;
            }));
            SCOPED_TRACE(std::to_string(size) + " bytes cut at " + std::to_string(cut));
            // Asked after the text has been written out, so size() must still give the full length
            // then.
            EXPECT_EQ(held.size(), written.size());
            // Compared inside EXPECT_TRUE so that a failure does not print both texts, which can
            // be hundreds of thousands of characters long; the trace names the size and the cut
            // instead.
            EXPECT_TRUE(written == atOnce);
            EXPECT_LE(longestRun, std::size_t(64 * 1024));
            // Takes the other way out of a newly built reply: the whole text at once instead of
            // run by run.
            EXPECT_TRUE(build(true).takeReplyText().takeText() == atOnce);
            const QJsonObject object =
                QJsonDocument::fromJson(QByteArray::fromStdString(written)).array()[0].toObject();
            EXPECT_EQ(object.value("signedMime").toString().toLatin1(), bytes.left(size).toBase64());
            EXPECT_EQ(object.value("signature").toString().toLatin1(), bytes.left(size).toBase64());
        }
    }
}

TEST(ReplyText, ErrorReplyKeepsItsExactShape)
{
    // Whole text is compared here, unlike in the tests that look at parsed items: this reply has a
    // blank after each colon and none after the commas. The empty jobUUID leaves its pair out.
    const std::string reply = kx::errorReply(27, "", "abc");
    const std::string head = "[{\"responseCode\": \"27\",\"nonce\": \"";
    const std::string tail = "\",\"transactionUUID\": \"abc\"}]";
    // The nonce is always 141 characters long, so the size of the whole is known. It is an ASSERT
    // because the substr calls below rely on that size.
    ASSERT_EQ(reply.size(), head.size() + 141 + tail.size()) << reply;
    EXPECT_EQ(reply.substr(0, head.size()), head);
    EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
    EXPECT_TRUE(looksLikeNonce(QString::fromStdString(reply.substr(head.size(), 141))));

    // The opposite case: jobUUID appears once it has a value, whereas transactionUUID keeps its
    // pair even when empty. A negative code keeps its sign.
    const auto withJob = parseReply(kx::errorReply(-1, "job-7", ""));
    ASSERT_EQ(withJob.size(), 1u);
    EXPECT_EQ(withJob[0].keys(), (QStringList{"responseCode", "nonce", "jobUUID", "transactionUUID"}));
    EXPECT_EQ(withJob[0].value("responseCode"), "-1");
    EXPECT_EQ(withJob[0].value("transactionUUID"), "");

    EXPECT_EQ(kx::shortReply(12), "[{\"responseCode\":\"12\"}]");
    EXPECT_EQ(kx::shortReply(72), "[{\"responseCode\":\"72\"}]");
}

// ---- Request values ------------------------------------------------------------------------

TEST(RequestValues, IntegersAreDecimalDigitsAloneWithinIntRange)
{
    // Leading zeros are allowed, so "007" is 7, but a sign is not, even where the value would fit
    // an int. 2147483647 is the largest accepted value, one more is refused. "\xd9\xa3" is the
    // UTF-8 form of an Arabic-Indic three, a digit for Unicode-aware functions but not one of '0'
    // to '9'.
    const struct {
        const char *text;
        bool ok;
        int value;
    } cases[] = {
        {"3", true, 3},          {"007", true, 7},    {"2147483647", true, 2147483647},
        {" 3", false, 0},        {"3abc", false, 0},  {"\t-5", false, 0},     {"+7", false, 0},
        {"-2147483648", false, 0}, {"0x69022a92", false, 0},                  {"3 ", false, 0},
        {"", false, 0},          {"abc", false, 0},   {"- 3", false, 0},       {"2147483648", false, 0},
        {"99999999999", false, 0}, {"\xd9\xa3", false, 0},
    };
    for (const auto &c : cases) {
        int value = 0;
        EXPECT_EQ(kx::request::parseInteger(c.text, &value), c.ok) << c.text;
        // The value is compared on success only; what a refused text leaves in it is not laid down
        // here.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    int value = 0;
    // The length is given so that the string keeps its zero byte. A reader that stopped there, as
    // C functions do, would see "7" and accept it.
    EXPECT_FALSE(kx::request::parseInteger(std::string("7\0x", 3), &value));
}

// The key table refuses a "slotId" without an integer before a handler reads it.
TEST(RequestValues, ASlotIdWithoutIntegerIsRefusedBeforeItIsRead)
{
    EXPECT_EQ(kx::request::slotId(QJsonObject{{"slotId", "7"}}), 7);
    // Gives the key named by the refusal, or "none" for a request that passes, where the row is
    // null. That keeps the expectations below readable and free of a null dereference.
    const auto refusedKey = [](const QJsonObject &sent) {
        const kx::request::KeyRefusal refusal = kx::request::checkRequestKeys(kx::request::SIGN_WITH_CERTIFICATE, sent);
        return std::string(refusal.row ? refusal.row->key : "none");
    };
    // The number 3 is refused although it is an integer: the value has to be a string of digits.
    // Null, blanks and a value beyond the int range end the same way.
    for (const QJsonValue &value : {QJsonValue("abc"), QJsonValue(""), QJsonValue(3), QJsonValue(QJsonValue::Null),
                                    QJsonValue("2147483648"), QJsonValue(" 7x")})
        EXPECT_EQ(refusedKey(QJsonObject{{"slotId", value}}), "slotId");
    // An absent key is refused under the same name as a bad value.
    EXPECT_EQ(refusedKey(QJsonObject{}), "slotId");
}

TEST(RequestValues, OnlyJsonTrueIsAFlagAndOnlyStringsAreTexts)
{
    // One member of each JSON type, each with a value that a lenient reader might take for true or
    // turn into text, such as "true" and 1.
    const QJsonObject request{{"t", true}, {"f", false}, {"s", "true"}, {"n", 1}, {"o", QJsonObject{}}};
    EXPECT_TRUE(kx::request::flag(request, "t"));
    for (const char *key : {"f", "s", "n", "o", "missing"})
        EXPECT_FALSE(kx::request::flag(request, key)) << key;
    EXPECT_EQ(kx::request::text(request, "s"), "true");
    for (const char *key : {"t", "n", "o", "missing"})
        EXPECT_EQ(kx::request::text(request, key), "") << key;
}

TEST(RequestValues, SigningTimeUsesTheClientFormatAsLocalTime)
{
    // Day and month are both below 13, so swapping them would give 3 May instead of 5 March and
    // show up as another date.
    const QDateTime time = kx::request::signingTime(QJsonObject{{"signingTime", "05/03/2024 14:07:09"}});
    EXPECT_EQ(time, QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::LocalTime));
    // A text in another form gives an invalid date and time rather than an exception, so the
    // caller has to ask isValid() before it uses the result.
    for (const char *text : {"2024-03-05 14:07:09", "", "5/3/2024 14:07:09x"})
        EXPECT_FALSE(kx::request::signingTime(QJsonObject{{"signingTime", text}}).isValid()) << text;
    EXPECT_FALSE(kx::request::signingTime(QJsonObject{}).isValid());
}

// Expected bytes as Python's base64.b64decode gives them for the text without its white space.
struct Base64Case {
    QByteArray text;
    bool ok;
    // Empty wherever ok is false: a refused text must not leave the bytes decoded before its
    // fault.
    QByteArray bytes;
};

// Fill may be complete or left out altogether, but not in part: "aGVsbA==" is whole, "aGVsbA=" is
// refused. "aGVsb" leaves a group of one character, whose 6 bits make no byte. Blank, tab, CR and
// LF are skipped even between two '='; a vertical tab, a zero byte and the URL-safe '-' and '_'
// are not. Nothing but such white space may follow the fill.
const Base64Case BASE64_CASES[] = {
    {"aGVsbG8gd29ybGQ=", true, "hello world"},
    {"aGVs\nbG8g d29y\r\nbGQ=\r\n", true, "hello world"},
    {"aGVsbG8gd29ybGQ", true, "hello world"},
    {"aGVsbG8gd29ybA==", true, "hello worl"},
    {"aGVsbG8gd29ybA", true, "hello worl"},
    {"aGVsbG8g\td29ybA=\t=", true, "hello worl"},
    {"/+/+/+8=", true, "\xff\xef\xfe\xff\xef"},
    {"AAECAwQFBgcICQ==", true, QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10)},
    {"", true, ""},
    {" \r\n\t", true, ""},
    {"aGVs-bG8", false, ""},
    {"_-8=", false, ""},
    {"aGVsbA==aGVsbA==", false, ""},
    {"aGVsbA==\naGVsbA==", false, ""},
    {"aG=VsbA", false, ""},
    {"=aGVs", false, ""},
    {"aGVs=", false, ""},
    {"aGVsb", false, ""},
    {"aGVsb===", false, ""},
    {"a", false, ""},
    {"aGVsbA=", false, ""},
    {"aGVsbA===", false, ""},
    {"aGVsbG8=\n=", false, ""},
    {QByteArray("aGVs\0bG8g", 9), false, ""},
    {"aGVs\vbG8g", false, ""},
    {"aGVs\xc5\x9f" "bG8g", false, ""},
};

// The cuts are positions in the text, in ascending order and not beyond its end, since each piece
// length is a difference of two neighbours. Equal cuts feed an empty piece.
QByteArray decodedInPieces(const QByteArray &text, const std::vector<int> &cuts, bool *ok)
{
    kx::request::ExactBase64 decoder;
    int from = 0;
    for (const int cut : cuts) {
        decoder.feed(text.constData() + from, std::size_t(cut - from));
        from = cut;
    }
    decoder.feed(text.constData() + from, std::size_t(text.size() - from));
    // Preset to a value no case expects, so finish has to write the result itself, on failure as
    // well, where the callers expect it to be empty.
    QByteArray bytes = "not set";
    *ok = decoder.finish(&bytes);
    // The two ways of asking for the outcome must agree: a fault is named exactly when finish
    // reports failure.
    EXPECT_EQ(*ok, decoder.fault() == nullptr);
    return bytes;
}

// However the text is cut, the fill and the characters of an unfinished group carry over.
TEST(RequestValues, Base64IsReadExactlyInPiecesOfAnySize)
{
    for (const Base64Case &c : BASE64_CASES) {
        // Both cuts run through all positions, the ends included, with the second never before the
        // first. For the 16 characters of the first row these are 17 * 18 / 2 = 153 ways, among
        // them ones with empty pieces at the start, in the middle and at the end.
        for (int first = 0; first <= c.text.size(); ++first) {
            for (int second = first; second <= c.text.size(); ++second) {
                SCOPED_TRACE(c.text.toStdString() + " cut at " + std::to_string(first) + ", " + std::to_string(second));
                bool ok = false;
                const QByteArray bytes = decodedInPieces(c.text, {first, second}, &ok);
                EXPECT_EQ(ok, c.ok);
                EXPECT_EQ(bytes, c.bytes);
            }
        }
    }
}

// Long MIME-wrapped text from the toolkit's encoder, read in pieces that end anywhere in a group.
TEST(RequestValues, WrappedBase64ReadsAsTheBytesItWasMadeOf)
{
    // 7001 is 3 * 2333 + 2, so the last group is short and the encoding ends in one '='. With a
    // multiple of three, the two rounds below would read the same text.
    QByteArray bytes;
    for (int i = 0; i < 7001; ++i)
        bytes += char(i * 37 + i / 7);
    for (const bool fill : {true, false}) {
        const QByteArray encoded =
            bytes.toBase64(fill ? QByteArray::Base64Encoding : QByteArray::OmitTrailingEquals);
        QByteArray wrapped;
        // Lines of 76 characters with CR and LF after them, the last and shorter one included.
        for (int at = 0; at < encoded.size(); at += 76)
            wrapped += encoded.mid(at, 76) + "\r\n";
        // A full line is 78 characters long with its line end. Pieces of 77 therefore start one
        // place earlier in each line and in time also split a CR from its LF. 4096 covers many
        // lines in one piece.
        for (const int piece : {1, 3, 5, 77, 4096}) {
            std::vector<int> cuts;
            // The end of the text is no cut; decodedInPieces feeds what is left after the last
            // one.
            for (int at = piece; at < wrapped.size(); at += piece)
                cuts.push_back(at);
            bool ok = false;
            EXPECT_EQ(decodedInPieces(wrapped, cuts, &ok), bytes) << piece;
            EXPECT_TRUE(ok);
        }
    }
}

// The toolkit's encoding of bytes of every length up to 24, with or without fill, read with a
// blank (read past) or a foreign character (refused) at each of its places, whole and cut anywhere.
TEST(RequestValues, Base64WithACharacterAddedAnywhereIsReadOrRefusedAsTheToolkitWrites)
{
    // Starts empty and gains one byte at the end of each round, so it always holds as many bytes
    // as length says.
    QByteArray bytes;
    for (int length = 0; length <= 24; ++length) {
        for (const bool fill : {true, false}) {
            const QByteArray encoded =
                bytes.toBase64(fill ? QByteArray::Base64Encoding : QByteArray::OmitTrailingEquals);
            // The last position is the one after the final character, so the added one also lands
            // behind the fill or between two '='.
            for (int at = 0; at <= encoded.size(); ++at) {
                for (const char added : {' ', '-'}) {
                    QByteArray text = encoded;
                    text.insert(at, added);
                    for (int cut = 0; cut <= text.size(); ++cut) {
                        SCOPED_TRACE(text.toStdString() + " cut at " + std::to_string(cut));
                        bool ok = false;
                        const QByteArray decoded = decodedInPieces(text, {cut}, &ok);
                        // Holds for zero bytes too: a lone blank decodes to nothing and is
                        // accepted, a lone '-' is refused.
                        EXPECT_EQ(ok, added == ' ');
                        EXPECT_EQ(decoded, added == ' ' ? bytes : QByteArray());
                    }
                }
            }
        }
        bytes += char(length * 73 + 41);
    }
}

TEST(RequestValues, Base64OfARequestIsReadExactlyOrRefused)
{
    EXPECT_EQ(kx::request::base64Bytes(QJsonObject{{"d", "aGVs\nbG8g d29y\r\nbGQ="}}, "d"), "hello world");
    EXPECT_EQ(kx::request::base64Bytes(QJsonObject{{"d", 5}}, "d"), "");
    EXPECT_EQ(kx::request::base64Bytes(QJsonObject{}, "d"), "");
    // Preset to the opposite of the result expected first. The calls that follow expect false,
    // true and false in turn, so one that left the flag untouched would be noticed.
    bool provided = true;
    EXPECT_EQ(kx::request::base64Bytes(QJsonObject{{"d", ""}}, "d", &provided), "");
    EXPECT_FALSE(provided);
    // Being provided depends on the text and not on the bytes: "\r\n" decodes to nothing but
    // counts as given, while the empty string and a number do not.
    EXPECT_EQ(kx::request::base64Bytes(QJsonObject{{"d", "\r\n"}}, "d", &provided), "");
    EXPECT_TRUE(provided);
    EXPECT_EQ(kx::request::base64Bytes(QJsonObject{{"d", 5}}, "d", &provided), "");
    EXPECT_FALSE(provided);
    // Text that is not ASCII is handed over as UTF-8, whose bytes are outside the alphabet.
    for (const QString &text : {QString::fromLatin1("QUJD\0RUZH", 9), QString::fromUtf8("QU\xc5\x9fJD"),
                                QStringLiteral("QUJD-_"), QStringLiteral("QUJD==QUJD"), QStringLiteral("QUJDR")}) {
        SCOPED_TRACE(text.toStdString());
        // Caught by hand instead of with EXPECT_THROW, because the text of the exception is
        // checked as well.
        try {
            kx::request::base64Bytes(QJsonObject{{"dataBase64", text}}, "dataBase64");
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            const std::string what = e.what();
            // rfind with start 0 can match at the beginning only, so this asks whether the message
            // starts with the key and the fixed words.
            EXPECT_EQ(what.rfind("dataBase64 is no Base64 text: ", 0), 0u) << what;
            // Each of the texts begins with "QU", so finding it would mean that the message
            // repeats part of the document.
            EXPECT_EQ(what.find("QU"), std::string::npos) << what;
        }
    }
}

// A command takes its document out of the request it owns: every other value stays as it was
// read, whatever its type; a text that is no Base64 is refused with the request left whole.
TEST(RequestValues, TakenBase64LeavesTheOtherValuesOfTheRequest)
{
    const auto parsed = [](const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); };
    // Seven members of different types, among them null, a fraction, a nested object and a key
    // written with escapes. They must come out equal after the document has been removed from
    // between them.
    const char *const members = R"("pincode":"1234","slotId":"7","isAttached":true,"n":1.5,"z":null,)"
                                R"("signaturePolicy":{"policyOID":[2,16]},"\u015f\/":"\u00e7\u011f")";
    const QJsonObject others = parsed((std::string("{") + members + "}").c_str());
    ASSERT_EQ(others.size(), 7);

    // In the raw string \r\n stays a JSON escape. The parser turns it into a real line end inside
    // the value, which the decoder then skips.
    QJsonObject request = parsed((std::string(R"({"dataBase64":"aGVsbG8g\r\nd29ybGQ=",)") + members + "}").c_str());
    bool provided = false;
    EXPECT_EQ(kx::request::takeBase64Bytes(&request, "dataBase64", &provided), "hello world");
    EXPECT_TRUE(provided);
    EXPECT_EQ(request, others);

    // Without the key there is nothing to take: no bytes, no exception, and the request stays as
    // it is.
    QJsonObject without = others;
    EXPECT_EQ(kx::request::takeBase64Bytes(&without, "dataBase64", &provided), "");
    EXPECT_FALSE(provided);
    EXPECT_EQ(without, others);

    QJsonObject refused = parsed((std::string(R"({"dataBase64":"QUJD-_",)") + members + "}").c_str());
    // Kept for the comparison after the throw. It holds only if the value is decoded before it is
    // removed, since taking it out first would lose it on a refused text.
    const QJsonObject sent = refused;
    EXPECT_THROW(kx::request::takeBase64Bytes(&refused, "dataBase64"), std::invalid_argument);
    EXPECT_EQ(refused, sent);
}

// A request's "dataBase64" read straight from its text, where that is its form, reads as the
// parsed value would: the same bytes, the same refusals, the same other values. Expected bytes
// and values written by hand (python3's base64 module for the decodings).
TEST(RequestValues, DataTakenFromTheTextReadsAsTheParsedRequest)
{
    // Three outcomes: the bytes are given, the request is read but taking its data throws, or the
    // parse itself fails and leaves no request.
    enum class Read { Bytes, NotBase64, NoRequest };
    // The direct reading copes with blanks around the colon and with absent fill, but a value
    // holding an escape, a blank or a line feed goes through the parsed object and gives the same
    // bytes. The key counts only as a member of the outermost object, not inside a nested one or a
    // string. Given twice, even once with an escape in its name, it makes the whole request
    // invalid.
    const struct {
        const char *what;
        std::string text;
        Read read;
        QByteArray bytes;
        bool provided;
        bool fromText; // decoded from the text, the toolkit never holding it
        // The keys left once the data is taken, in the sorted order in which QJsonObject::keys()
        // gives them.
        QStringList others;
    } cases[] = {
        {"plain", R"({"action":"a","dataBase64":"aGVsbG8gd29ybGQ=","pincode":"1234"})", Read::Bytes, "hello world",
         true, true, {"action", "pincode"}},
        {"blanks around", " {\n\"dataBase64\" :\t\"aGk=\" , \"a\":[1,{\"dataBase64\":\"eA==\"}]}\r\n", Read::Bytes,
         "hi", true, true, {"a"}},
        {"nested first", R"({"x":{"dataBase64":"aGk="},"dataBase64":"aGVsbG8="})", Read::Bytes, "hello", true, true,
         {"x"}},
        {"the key inside a value first", R"({"a":"\"dataBase64\":\"aGk=\"","dataBase64":"aGVsbG8="})", Read::Bytes,
         "hello", true, true, {"a"}},
        {"an escaped slash", R"({"dataBase64":"Pz8\/","b":1})", Read::Bytes, "???", true, false, {"b"}},
        {"an escaped key", R"({"data\u0042ase64":"aGk=","b":1})", Read::Bytes, "hi", true, false, {"b"}},
        {"a blank inside", R"({"dataBase64":"aGVs bG8="})", Read::Bytes, "hello", true, false, {}},
        {"no padding", R"({"dataBase64":"aGk"})", Read::Bytes, "hi", true, true, {}},
        {"empty", R"({"dataBase64":"","b":1})", Read::Bytes, "", false, false, {"b"}},
        {"a number", R"({"dataBase64":5,"b":1})", Read::Bytes, "", false, false, {"b"}},
        {"a last group of one character", R"({"dataBase64":"aGVsb"})", Read::NotBase64, "", false, false, {}},
        {"three '='", R"({"dataBase64":"aGk==="})", Read::NotBase64, "", false, false, {}},
        {"given twice, once escaped", R"({"dataBase64":"aGk=","data\u0042ase64":"aGk="})", Read::NoRequest, "",
         false, false, {}},
        {"given twice", R"({"dataBase64":"aGk=","dataBase64":"aGk="})", Read::NoRequest, "", false, false, {}},
        {"a raw line feed inside", "{\"dataBase64\":\"aGVs\nbG8=\"}", Read::Bytes, "hello", true, false, {}},
        {"a comma after the last member", R"({"dataBase64":"aGk=",})", Read::NoRequest, "", false, false, {}},
        {"text after the object", R"({"dataBase64":"aGk="} x)", Read::NoRequest, "", false, false, {}},
        {"no closing brace", R"({"dataBase64":"aGk=")", Read::NoRequest, "", false, false, {}},
        {"no closing quote", R"({"dataBase64":"aGk=)", Read::NoRequest, "", false, false, {}},
        {"the text ends at the opening quote", R"({"dataBase64":")", Read::NoRequest, "", false, false, {}},
        {"inside an array", R"([{"dataBase64":"aGk="}])", Read::NoRequest, "", false, false, {}},
        {"not UTF-8 elsewhere", "{\"dataBase64\":\"aGk=\",\"a\":\"\xff\"}", Read::NoRequest, "", false, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QJsonParseError error{};
        kx::CommandRequest request = kx::request::parseCommandRequest(c.text.data(), c.text.size(), &error);
        if (c.read == Read::NoRequest) {
            // After a failed parse neither the object nor the decoded data may hold anything, even
            // where the data itself came first and was well formed.
            EXPECT_TRUE(request.object.isEmpty());
            EXPECT_FALSE(request.decodedData);
            continue;
        }
        ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        // Tells which way was taken. A row may decode correctly and still fail here if the value
        // went through the parsed object instead of being read from the text, or the other way
        // round.
        EXPECT_EQ(request.decodedData.has_value(), c.fromText);
        if (c.read == Read::NotBase64) {
            // The parse succeeds for a malformed value; the refusal comes when the command takes
            // its data.
            EXPECT_THROW(kx::request::takeBase64Bytes(&request, "dataBase64"), std::invalid_argument);
            continue;
        }
        // Set to the opposite of what is expected, so that the call has to write it.
        bool provided = !c.provided;
        EXPECT_EQ(kx::request::takeBase64Bytes(&request, "dataBase64", &provided), c.bytes);
        EXPECT_EQ(provided, c.provided);
        EXPECT_EQ(request.object.keys(), c.others);
    }
}

// The message and the task decoded from it hold the PIN: once the request is read, the
// message's buffer holds nothing else than zeros, whichever way the task was taken from it.
TEST(RequestValues, TheMessageIsClearedOnceTheRequestIsRead)
{
    const QByteArray task = R"({"action":"signCAdES_BES","pincode":"SECRET-PIN","dataBase64":"aGk="})";
    const std::string base64 = task.toBase64().toStdString();
    // Besides two good messages, one with a further member, there is one whose task is no string
    // and one that is broken off. The buffer must be cleared for these as well, although no
    // request comes out of them.
    const struct {
        std::string message;
        bool read;     // the request is read
        bool fromText; // its "dataBase64" decoded from the task's text
    } cases[] = {
        {"{\"task\":\"" + base64 + "\"}", true, true},
        {"{\"task\":\"" + base64 + "\",\"other\":1}", true, true},
        {"{\"task\":5}", false, false},
        {"{\"task\"", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::string text = c.message;
        // Leaves room for the text to grow to twice its length without a new allocation. A
        // reallocation would free the old buffer with its content still in it, out of reach of any
        // later clearing.
        text.reserve(text.size() * 2);
        const kx::CommandRequest request = velk::kxsigner::chrome::detail::requestOfMessage(&text);
        EXPECT_EQ(request.decodedData.has_value(), c.fromText);
        // The PIN is taken out of the text before the parse: the parsed object never holds it.
        EXPECT_EQ(request.object.value("pincode").toString(), "");
        // The PIN is still available to the command through PinCode, and it is empty when no
        // request was read.
        EXPECT_EQ(velk::kxsigner::request::PinCode(request).value(), c.read ? "SECRET-PIN" : "");
        // The text comes back longer than it went in, so the check for zeros below covers the room
        // behind the message too, not just the characters of the message.
        EXPECT_GE(text.size(), c.message.size() * 2);
        EXPECT_EQ(text.find_first_not_of('\0'), std::string::npos);
    }
}

// The PIN the commands read is the one the page wrote, taken out of the text where it is plain
// printable ASCII, else read from the parsed object; a text refused whole is refused alike.
TEST(RequestValues, ThePinIsReadAsWrittenWhetherOrNotItIsTakenOutOfTheText)
{
    const struct {
        const char *text;
        bool taken; // the object holds "" in its place
        std::string pin;
        bool refused;
    } cases[] = {
        {R"({"action":"signCAdES_BES","pincode":"12#4 56!"})", true, "12#4 56!", false},
        {R"({"pincode":"1234","dataBase64":"aGk=","action":"signCAdES_BES"})", true, "1234", false},
        {R"({"action":"signCAdES_BES","pincode":"12\u00333"})", false, "1233", false},
        {R"({"action":"signCAdES_BES","pincode":"p\u00e9n"})", false, "p\xc3\xa9n", false},
        {R"({"action":"signCAdES_BES","pincode":""})", false, "", false},
        {R"({"action":"signCAdES_BES","pincode":"1234","pincode":"5678"})", true, "", true},
        {R"({"action":"signCAdES_BES","pincode":"1234",})", true, "", true},
        {R"({"nested":{"pincode":"1234"}})", false, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        QJsonParseError error{};
        const std::string text = c.text;
        const kx::CommandRequest request =
            velk::kxsigner::request::parseCommandRequest(text.data(), text.size(), &error);
        EXPECT_EQ(error.error != QJsonParseError::NoError, c.refused);
        // Qt's own reading of the whole text: what the object would hold.
        const QJsonDocument whole = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        // A refused text has no values to compare.
        if (c.refused)
            continue;
        // Taking the PIN out empties its value but keeps the key, so the object has the same
        // members as Qt's reading of the untouched text.
        EXPECT_EQ(request.object.keys(), whole.object().keys());
        EXPECT_EQ(request.object.value("pincode").toString(),
                  c.taken ? QString() : whole.object().value("pincode").toString());
        EXPECT_EQ(velk::kxsigner::request::PinCode(request).value(), c.pin);
    }
}

TEST(RequestValues, SignaturePolicyIsReadOnlyWhenAskedFor)
{
    const QJsonObject policy{{"policyOID", QJsonArray{2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1}},
                             {"policyDigestAlgorithmOID", QJsonArray{2, 16, 840, 1, 101, 3, 4, 2, 1}},
                             {"policyDigestHex", "0a1B"},
                             {"profileDocumentLink", "http://policy.example/p.pdf"},
                             {"policyDescription", "Politika açıklaması"}};
    const QJsonObject request{{"signaturePolicy", policy}};

    // The policy is present in the request and still not read: the flag decides, not the presence
    // of the key.
    const auto none = kx::request::signaturePolicy(request, false);
    EXPECT_TRUE(none.policyOid.isEmpty() && none.policyDigest.isEmpty() && none.policyUri.empty());

    const auto read = kx::request::signaturePolicy(request, true);
    EXPECT_EQ(read.policyOid, (QList<int32_t>{2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1}));
    EXPECT_EQ(read.policyDigestAlgorithmOid, (QList<int32_t>{2, 16, 840, 1, 101, 3, 4, 2, 1}));
    // "0a1B" gives the two bytes 0x0a and 0x1b, so upper and lower case hex digits may be mixed.
    EXPECT_EQ(read.policyDigest, QByteArray("\x0a\x1b", 2));
    EXPECT_EQ(read.policyUri, "http://policy.example/p.pdf");
    EXPECT_EQ(read.policyUserNotice, "Politika açıklaması");

    // A value that is not an object counts as no policy at all and gives empty fields instead of
    // an error.
    for (const QJsonValue &value : {QJsonValue(QJsonValue::Null), QJsonValue("text"), QJsonValue(QJsonArray{1})}) {
        const auto empty = kx::request::signaturePolicy(QJsonObject{{"signaturePolicy", value}}, true);
        EXPECT_TRUE(empty.policyOid.isEmpty() && empty.policyDigestAlgorithmOid.isEmpty() &&
                    empty.policyDigest.isEmpty() && empty.policyUri.empty() && empty.policyUserNotice.empty());
    }
    // An arc list or a digest outside its rule is refused before it is read as other arcs or bytes.
    for (const QJsonObject &refused :
         {QJsonObject{{"policyOID", QJsonArray{2, 16, "840", 1.5}}}, QJsonObject{{"policyOID", "2.16"}},
          QJsonObject{{"policyDigestAlgorithmOID", QJsonArray{2, -16}}}, QJsonObject{{"policyDigestHex", "abc"}},
          QJsonObject{{"policyDigestHex", "0g00"}}}) {
        // The other keys are filled in with acceptable values, so that the refusal has to come
        // from the policy.
        const QJsonObject sent{{"slotId", "1"}, {"certSerialNumber", "5"}, {"addSignaturePolicy", true},
                               {"signaturePolicy", refused}};
        const kx::request::KeyRefusal refusal = kx::request::checkRequestKeys(kx::request::SIGN_CADES, sent);
        // An ASSERT, as the next line reads the key through this pointer.
        ASSERT_NE(refusal.row, nullptr) << QJsonDocument(refused).toJson().toStdString();
        // Each refused policy has a single member, and the refusal must name that one rather than
        // "signaturePolicy" around it.
        EXPECT_TRUE(refused.contains(QLatin1String(refusal.row->key))) << refusal.row->key;
    }
}

TEST(RequestValues, ModulePathComesFromTheConfigurationExceptForAkis)
{
    // Loads the configuration the paths are looked up in; without it the "softhsm2" lookup below
    // would have no entry to find.
    ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
    EXPECT_EQ(kx::request::driverPathOf("akisp11"), "");
    EXPECT_EQ(kx::request::driverPathOf("softhsm2"), "/usr/lib/softhsm/libsofthsm2.so");
    EXPECT_EQ(kx::request::driverPathOf("AKISP11"), "");
    // An unknown library gives the same empty path as "akisp11", so a caller cannot tell the two
    // apart by the result.
    EXPECT_EQ(kx::request::driverPathOf("no-such-library"), "");
}

// ---- Initialize ----------------------------------------------------------------------------

TEST(Initialize, ReplyCarriesTheScriptMaskedWithItsNonce)
{
    const auto items = parseReply(dispatch(commandRequest("initialize", {{"jobUUID", "job-1"}})));
    ASSERT_EQ(items.size(), 1u);
    const ReplyItem &reply = items[0];
    // In this reply both ids come before the nonce, and nonce2 carries the masked script.
    EXPECT_EQ(reply.keys(),
              (QStringList{"responseCode", "jobUUID", "transactionUUID", "nonce", "nonce2", "clientVersion"}));
    EXPECT_EQ(reply.value("responseCode"), "0");
    EXPECT_EQ(reply.value("jobUUID"), "job-1");
    EXPECT_EQ(reply.value("transactionUUID"), "tx-1");
    EXPECT_EQ(reply.value("clientVersion"), "34");
    ASSERT_TRUE(looksLikeNonce(reply.value("nonce")));

    const QByteArray script = readFile(sourcePath("resources/TolvaneJS-2.2.1.js"));
    ASSERT_FALSE(script.isEmpty());
    // The script is unmasked with the nonce of the same reply. As a new nonce is made for each
    // reply, a masked script is of no use with the nonce of another.
    EXPECT_EQ(unmaskClientScript(reply.value("nonce2"), reply.value("nonce")), QString::fromUtf8(script));

    // Calls the handler without the dispatcher and without ids: jobUUID disappears from the keys,
    // transactionUUID stays with an empty value.
    const auto bare = parseReply(kx::initializeAsJSON(QJsonObject{}));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].keys(), (QStringList{"responseCode", "transactionUUID", "nonce", "nonce2", "clientVersion"}));
    EXPECT_EQ(bare[0].value("transactionUUID"), "");
}

TEST(Initialize, MaskingTable)
{
    // Each UTF-16 unit is combined by XOR with the nonce character at its place, the nonce
    // starting again when it ends. For "abcab" and "AB" this is 61^41, 62^42, 63^41, 61^42, 62^41,
    // thus 20 20 22 23 23. A result from 0x80 up is written as the UTF-8 form of U+FF00 plus the
    // byte: 0xC3 becomes U+FFC3, which is EF BF 83.
    const struct {
        const char16_t *script;
        const char *nonce;
        QByteArray bytes;
    } cases[] = {
        {u"A", "A", QByteArray("\0", 1)},                 // equal characters give a zero byte
        {u"b", "A", QByteArray("#")},                     // 0x62 ^ 0x41
        {u"\u0082", "A", QByteArray("\xEF\xBF\x83")},     // 0x82 ^ 0x41 = 0xC3
        {u"\u00C1", "A", QByteArray("\xEF\xBE\x80")},     // 0x80
        {u"\u0130", "A", QByteArray("A")},                // above U+00FF counts as 0
        {u"ab", "Q", QByteArray("03")},                   // the nonce repeats
        {u"abcab", "AB", QByteArray("  \"##")},          // from its start, whatever its length
        // Longer runs, the nonce's period not a multiple of eight, a byte from 0x80 up among them.
        {u"abcdefghij\u00C1klmnopqrstuvwxyz0123", "XYZ",
         QByteArray::fromHex("393b393c3c3c3f313332efbe983134343437292b2a2a2e2d2f2d2020206868686b")},
        {u"The quick brown fox jumps", "Q2w", QByteArray::fromHex("055a1271430238511c7150053e451971541829121d245f0722")},
    };
    for (const auto &c : cases) {
        const QString script = QString::fromUtf16(c.script);
        // Compared as hex so that a zero byte or a control character can be read in a failure
        // message.
        EXPECT_EQ(kx::maskClientScript(kx::clientScriptUnits(script), QString::fromLatin1(c.nonce)).toHex(),
                  c.bytes.toHex())
            << script.toStdString();
    }
}

// ---- Monitor -------------------------------------------------------------------------------

TEST(Monitor, DurationMustBeDecimalDigitsAlone)
{
    // "0" is a valid duration. The number 15 is refused although the text "15" is accepted, and
    // 99999999999 is refused because it does not fit an int.
    const struct {
        QJsonValue duration;
        const char *code;
    } cases[] = {
        {"15", "0"}, {"0", "0"}, {" 15", "30"}, {"15s", "30"}, {"-3", "30"}, {"+3", "30"},
        {"abc", "30"}, {"", "30"}, {QJsonValue(QJsonValue::Undefined), "30"}, {15, "30"}, {"99999999999", "30"},
    };
    for (const auto &c : cases) {
        QJsonObject extra{{"jobUUID", "job-2"}};
        // Undefined means a request without the key.
        if (!c.duration.isUndefined())
            extra.insert("duration", c.duration);
        const auto items = parseReply(dispatch(commandRequest("monitorSmartCardActivity", extra)));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].value("responseCode"), c.code) << QJsonDocument(extra).toJson().toStdString();
        if (QString(c.code) == "0") {
            // In the monitor's replies the nonce stands between the two ids, with jobUUID after
            // it. Success and failure share these four pairs and differ in the last one.
            EXPECT_EQ(items[0].keys(),
                      (QStringList{"responseCode", "transactionUUID", "nonce", "jobUUID", "monitoringResult"}));
            EXPECT_EQ(items[0].decoded("monitoringResult"), "0");
        } else {
            EXPECT_EQ(items[0].keys(),
                      (QStringList{"responseCode", "transactionUUID", "nonce", "jobUUID", "errorMessage"}));
            EXPECT_EQ(items[0].value("errorMessage"), "invalid durationInSeconds");
        }
    }
}

} // namespace

namespace {

// ---- Listing: the same card seen by "akisp11" and by "aetpkss1" ----------------------------

velk::kxsigner::pkcs11::PKCS11Card card(const char *terminal, const char *library, int slot)
{
    // Sets just the three fields this test looks at; the others keep their defaults.
    velk::kxsigner::pkcs11::PKCS11Card record;
    record.terminal = terminal;
    record.library = library;
    record.slotId = slot;
    return record;
}

// Writes the cards in their order into one string, so that a single comparison shows which were
// removed and that the others kept their places.
std::string layout(const std::vector<velk::kxsigner::pkcs11::PKCS11Card> &cards)
{
    std::string out;
    for (const auto &c : cards)
        out += c.library + ":" + c.terminal + ":" + std::to_string(c.slotId) + " ";
    return out;
}

TEST(ListingOverlap, AkisSlotOfTheLastAetTerminalIsDropped)
{
    // In the second row the last aetpkss1 card is in Reader B, so the akisp11 card there is
    // dropped while the one in Reader A stays, although Reader A has an aetpkss1 card too. In the
    // last row a blank at the end of the name is enough to make it another terminal.
    const struct {
        const char *what;
        std::vector<velk::kxsigner::pkcs11::PKCS11Card> cards;
        std::string expected;
    } cases[] = {
        {"same terminal",
         {card("Reader A", "akisp11", 1), card("Reader A", "aetpkss1", 7), card("Reader B", "akisp11", 2)},
         "aetpkss1:Reader A:7 akisp11:Reader B:2 "},
        {"only the last aetpkss1 counts",
         {card("Reader A", "akisp11", 1), card("Reader A", "aetpkss1", 7), card("Reader B", "aetpkss1", 8),
          card("Reader B", "akisp11", 2)},
         "akisp11:Reader A:1 aetpkss1:Reader A:7 aetpkss1:Reader B:8 "},
        {"akisp11 only", {card("Reader A", "akisp11", 1), card("Reader A", "akisp11", 2)},
         "akisp11:Reader A:1 akisp11:Reader A:2 "},
        {"exact terminal only", {card("Reader A ", "akisp11", 1), card("Reader A", "aetpkss1", 7)},
         "akisp11:Reader A :1 aetpkss1:Reader A:7 "},
    };
    for (const auto &c : cases) {
        // The removal works on the vector itself, so it gets a copy and the row keeps its original
        // count for the check of the log.
        auto cards = c.cards;
        PcscLogCapture log;
        kx::detail::removeCardsSeenTwice(&cards);
        EXPECT_EQ(layout(cards), c.expected) << c.what;
        // One record is expected for each card removed: in the first row 3 - 2 = 1, in the rows
        // that lose nothing 0.
        EXPECT_EQ(log.countContaining("Removing smartcard with card type "),
                  int(c.cards.size() - cards.size())) << c.what;
    }
}

// A quote or a control character in the request's ids does not break any reply.
TEST(ReplyText, HostileIdsStayInsideTheirValues)
{
    // Unescaped, this id would close its value and the object and add a second object with
    // responseCode "0". The line feed and the backslash at its end would break the JSON in two
    // further ways.
    const QString hostile = "a\"},{\"responseCode\": \"0\"}]\n\\";
    const QJsonObject ids{{"transactionUUID", hostile}, {"jobUUID", hostile}, {"duration", "5"}};
    // Each action builds its reply in another way: the script reply, the monitor's, the one for an
    // undefined action, and the refusal of a signing request that has no "slotId". The duration is
    // valid so that the monitor takes its normal path.
    for (const char *action : {"initialize", "monitorSmartCardActivity", "undefined", "signCAdES_BES"}) {
        const std::string reply = dispatch(commandRequest(action, ids));
        std::string error;
        const auto items = parseReply(reply, &error);
        // More than one item would mean that the id has broken out of its value and become a reply
        // object of its own.
        ASSERT_EQ(items.size(), 1u) << action << ": " << error;
        EXPECT_EQ(items[0].value("transactionUUID"), hostile) << action;
        EXPECT_EQ(items[0].value("jobUUID"), hostile) << action;
    }
}

} // namespace
