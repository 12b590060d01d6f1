// The host's message reader over a file: a read returns as much as was asked, so a message can
// be made to fill the whole read buffer and end in a second, shorter read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonParseError>

#include "kxsigner-request-text.h"
#include "requests/chrome/kxsigner-chrome-io.h"

using velk::kxsigner::chrome::detail::MessageReader;
using velk::kxsigner::chrome::detail::ReadResult;
namespace request = velk::kxsigner::request;

namespace {

std::string header(std::uint32_t length)
{
    return {char(length & 0xff), char(length >> 8 & 0xff), char(length >> 16 & 0xff), char(length >> 24 & 0xff)};
}

// A descriptor reading `input` from an unlinked file.
int inputOf(const std::string &input)
{
    char name[] = "/tmp/tolvane-reader-XXXXXX";
    const int descriptor = ::mkstemp(name);
    EXPECT_GE(descriptor, 0);
    ::unlink(name);
    EXPECT_EQ(::write(descriptor, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::lseek(descriptor, 0, SEEK_SET);
    return descriptor;
}

std::size_t nonZeroBytes(const MessageReader &reader)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < MessageReader::bufferSize(); ++at)
        count += reader.buffer()[at] != 0;
    return count;
}

} // namespace

// Each message's first read fills the whole buffer; the second is shorter. After the read no
// byte of the buffer is left of the message, whether it was kept, dropped or cut short.
TEST(HostReader, NoByteOfAMessageStaysInTheReadBuffer)
{
    const std::size_t chunk = MessageReader::bufferSize();
    const std::uint32_t body = static_cast<std::uint32_t>(chunk + 100 - 4);
    const std::string text(body, 'P');
    struct Row {
        const char *name;
        std::uint32_t limit;
        std::string input;
        ReadResult result;
    } rows[] = {
        {"kept", body, header(body) + text, ReadResult::Message},
        {"dropped as too long", body - 1, header(body) + text, ReadResult::TooLong},
        {"cut by the end of input", body, header(body) + text.substr(0, body - 10), ReadResult::EndOfInput},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int descriptor = inputOf(row.input);
        MessageReader reader(descriptor, row.limit);
        std::string message;
        std::uint32_t declared = 0;
        EXPECT_EQ(reader.read(&message, &declared), row.result);
        EXPECT_EQ(declared, body);
        EXPECT_EQ(message, row.result == ReadResult::Message ? text : std::string());
        EXPECT_EQ(nonZeroBytes(reader), 0u);
        ::close(descriptor);
    }
}

// Input read ahead of a message is kept for the next one; only the message's bytes go.
TEST(HostReader, InputReadAheadStaysForTheNextMessage)
{
    const std::size_t chunk = MessageReader::bufferSize();
    const std::uint32_t first = static_cast<std::uint32_t>(chunk + 100 - 4);
    const std::string second = "{\"next\":1}";
    const std::string ahead = header(static_cast<std::uint32_t>(second.size())) + second;
    const int descriptor = inputOf(header(first) + std::string(first, 'P') + ahead);
    MessageReader reader(descriptor, first);
    std::string message;
    std::uint32_t declared = 0;
    ASSERT_EQ(reader.read(&message, &declared), ReadResult::Message);
    EXPECT_EQ(nonZeroBytes(reader), ahead.size() - static_cast<std::size_t>(std::count(ahead.begin(), ahead.end(), '\0')));
    ASSERT_EQ(reader.read(&message, &declared), ReadResult::Message);
    EXPECT_EQ(message, second);
    EXPECT_EQ(nonZeroBytes(reader), 0u);
    EXPECT_EQ(reader.read(&message, &declared), ReadResult::EndOfInput);
    ::close(descriptor);
}

namespace {

// Bytes of every value, in an order no Base64 group repeats.
std::string bytesOfSize(std::size_t size)
{
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 16);
    }
    return bytes;
}

std::string base64(const std::string &bytes)
{
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

} // namespace

// With tasks decoded, a message {"task":"<Base64>"} comes out as its task's bytes (Qt's own
// decoder says what they are), across reads that cut its groups anywhere; any other form comes
// out as it was sent, byte for byte, however much of it was decoded before the form showed.
TEST(HostReader, PlainTaskIsDecodedAsItArrivesAndAnyOtherFormIsKept)
{
    const std::size_t chunk = MessageReader::bufferSize();
    const std::string small = "{\"action\":\"initialize\",\"pincode\":\"1234\"}";
    // Over two reads, the second group of the second read cut at each of its offsets.
    const std::string large = bytesOfSize(chunk / 4 * 3 + 1000);
    const struct {
        const char *name;
        std::string message;
        bool decoded;
        std::string task; // when decoded
    } rows[] = {
        {"plain", "{\"task\":\"" + base64(small) + "\"}", true, small},
        {"blanks between the tokens", " {\n\"task\" :\t\"" + base64(small) + "\" }\r\n", true, small},
        {"one '=' of fill", "{\"task\":\"" + base64("hi") + "\"}", true, "hi"},
        {"no fill", "{\"task\":\"aGk\"}", true, "hi"},
        {"an empty task", "{\"task\":\"\"}", true, ""},
        {"large", "{\"task\":\"" + base64(large) + "\"}", true, large},
        {"large, one blank more", "{ \"task\":\"" + base64(large) + "\"}", true, large},
        {"large, two blanks more", "{  \"task\":\"" + base64(large) + "\"}", true, large},
        {"large, three blanks more", "{   \"task\":\"" + base64(large) + "\"}", true, large},
        {"another member after", "{\"task\":\"" + base64(small) + "\",\"other\":1}", false, ""},
        {"large, another member after", "{\"task\":\"" + base64(large) + "\",\"other\":1}", false, ""},
        {"large, cut in its run", "{\"task\":\"" + base64(large).substr(0, 2 * chunk / 3 + 2), false, ""},
        {"a long ending", "{\"task\":\"" + base64(small) + "\"" + std::string(70, ' ') + "}", false, ""},
        {"a long opening", std::string(70, ' ') + "{\"task\":\"" + base64(small) + "\"}", false, ""},
        {"another key", "{\"tasks\":\"" + base64(small) + "\"}", false, ""},
        {"a character outside the alphabet", "{\"task\":\"" + base64(small) + "-\"}", false, ""},
        {"no closing brace", "{\"task\":\"" + base64(small) + "\"", false, ""},
        {"cut in its opening", "{\"ta", false, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto length = static_cast<std::uint32_t>(row.message.size());
        const std::string next = "{\"next\":1}";
        const std::string input = header(length) + row.message + header(static_cast<std::uint32_t>(next.size())) + next;
        const int descriptor = inputOf(input);
        MessageReader reader(descriptor, std::max<std::uint32_t>(length, 64), true);
        std::string message;
        std::uint32_t declared = 0;
        ASSERT_EQ(reader.read(&message, &declared), row.decoded ? ReadResult::Task : ReadResult::Message);
        EXPECT_EQ(declared, length);
        EXPECT_TRUE(message == (row.decoded ? row.task : row.message));
        ASSERT_EQ(reader.read(&message, &declared), ReadResult::Message);
        EXPECT_EQ(message, next);
        // The buffer is left unfilled: only an input that filled it once tells.
        if (input.size() > chunk) {
            EXPECT_EQ(nonZeroBytes(reader), 0u);
        }
        ::close(descriptor);
    }
}

// With the data asked for too, the task's top-level "dataBase64" text comes out as its bytes (Qt's
// decoder says what they are) and the task with "" in its place, exactly where the whole task's
// reading would decode it from the text, across reads that cut its groups anywhere; elsewhere the
// task, or the message when its own form fails, comes out as sent, byte for byte, however much of
// the value was decoded before the form showed.
TEST(HostReader, TaskDataIsDecodedAsItArrivesWhereTheWholeReadingWouldDecodeIt)
{
    const std::size_t chunk = MessageReader::bufferSize();
    const std::string large = base64(bytesOfSize(chunk));
    const std::string open = "{\"action\":\"signCadesBes\",\"dataBase64\":\"";
    const std::string close = "\",\"pincode\":\"1234\"}";
    const struct {
        const char *name;
        std::string prefix; // up to the value's opening quote
        std::string value;
        std::string suffix; // from its closing quote
        bool taken; // by the whole task's reading; by the reader where the message's form holds
        const char *messageEnd = "}";
    } rows[] = {
        {"large", open, large, close, true},
        {"large, one byte more", open, base64(bytesOfSize(chunk + 1)), close, true},
        {"large, two bytes more", open, base64(bytesOfSize(chunk + 2)), close, true},
        {"large, one blank more", " " + open, large, close, true},
        {"large, two blanks more", "  " + open, large, close, true},
        {"large, three blanks more", "   " + open, large, close, true},
        {"last", "{\"a\":[1,{\"b\":\"}\"}],\"dataBase64\":\"", "QUJD", "\"}", true},
        {"blanks around the colon", "{ \"dataBase64\" :\n\"", "QUI=", "\" }", true},
        {"no fill", "{\"dataBase64\":\"", "QUI", "\"}", true},
        {"a nested key first", "{\"p\":{\"dataBase64\":\"AAAA\"},\"dataBase64\":\"", "QUJD", "\"}", true},
        {"a key's text first", "{\"p\":\"dataBase64\",\"dataBase64\":\"", "QUJD", "\"}", true},
        {"an escaped quote in a key first", "{\"p\\\"\":1,\"dataBase64\":\"", "QUJD", "\"}", true},
        {"empty", open, "", close, false},
        {"an escape", open, "QU\\/D", close, false},
        {"three '='", open, "QQ===", close, false},
        {"a character after the fill", open, "QQ=a", close, false},
        {"a blank", open, "QU JD", close, false},
        {"a last group of one character", open, large + "Q", close, false},
        {"large, a character outside the alphabet", open, large + "-" + large, close, false},
        {"a fill that does not end a group", open, "QUJD=", close, false},
        {"an escaped key", "{\"data\\u0042ase64\":\"", "QUJD", "\"}", false},
        {"a value of another type first", "{\"dataBase64\":1,\"dataBase64\":\"", "QUJD", "\"}", false},
        {"not an object", "[\"dataBase64\",\"", "QUJD", "\"]", false},
        {"cut in the value", open, large, "", false},
        {"large, the message's form failing after it", open, large, close, true, ",\"other\":1}"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string task = row.prefix + row.value + row.suffix;
        const std::string message = "{\"task\":\"" + base64(task) + "\"" + row.messageEnd;
        const auto length = static_cast<std::uint32_t>(message.size());
        const std::string next = "{\"next\":1}";
        const int descriptor =
            inputOf(header(length) + message + header(static_cast<std::uint32_t>(next.size())) + next);
        MessageReader reader(descriptor, length, true);
        std::string text;
        std::uint32_t declared = 0;
        std::optional<QByteArray> data;
        const bool plain = std::strcmp(row.messageEnd, "}") == 0;
        ASSERT_EQ(reader.read(&text, &declared, &data), plain ? ReadResult::Task : ReadResult::Message);
        ASSERT_EQ(data.has_value(), row.taken && plain);
        if (data) {
            EXPECT_TRUE(*data == QByteArray::fromBase64(QByteArray::fromStdString(row.value)));
            EXPECT_TRUE(text == row.prefix + row.suffix);
        } else {
            EXPECT_TRUE(text == (plain ? task : message));
        }
        // The whole task's own reading decodes the value from the text in the same cases, to the
        // same request.
        QJsonParseError error{};
        const velk::kxsigner::CommandRequest whole = request::parseCommandRequest(task.data(), task.size(), &error);
        EXPECT_EQ(whole.decodedData.has_value(), row.taken);
        if (data) {
            QJsonParseError restError{};
            const velk::kxsigner::CommandRequest rest =
                request::parseCommandRequestRest(text.data(), text.size(), std::move(*data), &restError);
            EXPECT_EQ(restError.error, error.error);
            EXPECT_TRUE(rest.object == whole.object);
            EXPECT_TRUE(rest.decodedData == whole.decodedData);
        }
        ASSERT_EQ(reader.read(&text, &declared, &data), ReadResult::Message);
        EXPECT_EQ(text, next);
        EXPECT_FALSE(data);
        ::close(descriptor);
    }
}
