// The host's message reader over a file: a read returns as much as was asked, so a message can
// be made to fill the whole read buffer and end in a second, shorter read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "requests/chrome/kxsigner-chrome-io.h"

using velk::kxsigner::chrome::detail::MessageReader;
using velk::kxsigner::chrome::detail::ReadResult;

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
