// Base64 read and written in vector blocks, each instruction set this processor has, against
// OpenSSL's EVP_DecodeBlock and EVP_EncodeBlock and the toolkit's decoder; the alphabet from
// RFC 4648's table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <QByteArray>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "encoding/text/velk-base64-blocks.h"
#include "velk-commons.h"

namespace {

const char RFC4648_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool inAlphabet(char c)
{
    return c != '\0' && std::strchr(RFC4648_ALPHABET, c) != nullptr;
}

// Every byte outside the alphabet: '=', blanks, NUL, the neighbours of each range, bytes >= 0x80.
std::vector<char> foreignBytes()
{
    std::vector<char> bytes;
    for (int c = 0; c < 256; ++c) {
        if (!inAlphabet(static_cast<char>(c)))
            bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

std::string randomAlphabetText(std::mt19937 &random, std::size_t length)
{
    std::string text(length, 'A');
    for (char &c : text)
        c = RFC4648_ALPHABET[random() % 64];
    return text;
}

// OpenSSL's bytes of whole groups of the alphabet.
std::string referenceBytes(const std::string &text, std::size_t length)
{
    EXPECT_EQ(length % 4, 0u);
    std::string bytes(length / 4 * 3 + 1, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                        reinterpret_cast<const unsigned char *>(text.data()), int(length));
    EXPECT_EQ(written, int(length / 4 * 3));
    bytes.resize(length / 4 * 3);
    return bytes;
}

std::size_t firstForeign(const std::string &text)
{
    std::size_t at = 0;
    while (at < text.size() && inAlphabet(text[at]))
        ++at;
    return at;
}

// One set of routines against the references on one text: the blocks read, the bytes written
// (apart and over the text itself), nothing written past them, the run found.
void checkKernels(const velk::base64::BlockKernels &kernels, const std::string &text)
{
    const std::size_t foreign = firstForeign(text);
    const std::size_t blocks = text.size() / kernels.block * kernels.block;
    const std::size_t read = std::min(foreign, blocks) / kernels.block * kernels.block;
    const std::string expected = referenceBytes(text, read);

    std::string out(text.size() + 64, '\xA5');
    EXPECT_EQ(kernels.decode(text.data(), text.size(), out.data()), read);
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_EQ(out.find_first_not_of('\xA5', expected.size()), std::string::npos) << "written past the bytes";

    std::string inPlace = text;
    EXPECT_EQ(kernels.decode(inPlace.data(), inPlace.size(), inPlace.data()), read);
    EXPECT_EQ(inPlace.substr(0, expected.size()), expected);
    EXPECT_EQ(inPlace.substr(expected.size()), text.substr(expected.size())) << "written past the bytes";

    EXPECT_EQ(kernels.alphabetRun(text.data(), text.size()), foreign < blocks ? foreign : blocks);
}

std::vector<velk::base64::BlockKernels> runnableKernels()
{
    std::size_t count = 0;
    const velk::base64::BlockKernels *all = velk::base64::blockKernels(&count);
    std::vector<velk::base64::BlockKernels> runnable;
    for (std::size_t at = 0; at < count; ++at) {
        if (all[at].runs())
            runnable.push_back(all[at]);
        else
            std::printf("not run here: %s\n", all[at].name);
    }
    return runnable;
}

// Random texts of every length to 200, whole and with one foreign byte at each place (every
// foreign byte in turn, so each falls in every lane).
TEST(Base64BlocksTest, EachInstructionSetAgreesWithOpensslOnEveryLengthAndEveryForeignPlace)
{
    const std::vector<char> foreign = foreignBytes();
    ASSERT_EQ(foreign.size(), 192u);
    for (const auto &kernels : runnableKernels()) {
        SCOPED_TRACE(kernels.name);
        std::mt19937 random(20261215);
        std::size_t next = 0;
        for (std::size_t length = 0; length <= 200; ++length) {
            SCOPED_TRACE(length);
            const std::string text = randomAlphabetText(random, length);
            checkKernels(kernels, text);
            for (std::size_t at = 0; at < length; ++at) {
                SCOPED_TRACE(at);
                std::string marred = text;
                marred[at] = foreign[next++ % foreign.size()];
                checkKernels(kernels, marred);
            }
        }
    }
}

// Every byte value at every lane of a block, the block after it whole.
TEST(Base64BlocksTest, EachInstructionSetSortsEveryByteInEveryLane)
{
    for (const auto &kernels : runnableKernels()) {
        SCOPED_TRACE(kernels.name);
        std::mt19937 random(7);
        for (int c = 0; c < 256; ++c) {
            SCOPED_TRACE(c);
            for (std::size_t lane = 0; lane < kernels.block; ++lane) {
                std::string text = randomAlphabetText(random, 2 * kernels.block);
                text[lane] = static_cast<char>(c);
                checkKernels(kernels, text);
            }
        }
    }
}

// OpenSSL's text of the bytes, padding included.
std::string referenceText(const unsigned char *bytes, std::size_t size)
{
    std::string text((size + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes, int(size));
    text.resize(std::size_t(written));
    return text;
}

// Random bytes of every length to 200, and every byte value in each place of a group: each
// instruction set encodes the steps it reads (while 4 bytes more follow) as OpenSSL does and
// writes nothing past them; the library's encoder gives OpenSSL's whole text, padding included,
// in exactly its room.
TEST(Base64BlocksTest, EncodersAgreeWithOpensslOnEveryLength)
{
    const auto kernels = runnableKernels();
    std::vector<std::vector<unsigned char>> inputs;
    std::mt19937 random(20261217);
    for (std::size_t length = 0; length <= 200; ++length) {
        inputs.emplace_back(length);
        for (unsigned char &byte : inputs.back())
            byte = static_cast<unsigned char>(random());
    }
    inputs.emplace_back(3 * 256);
    for (std::size_t at = 0; at < 3 * 256; ++at)
        inputs.back()[at] = static_cast<unsigned char>(at / 3 + at % 3 * 85);
    for (const std::vector<unsigned char> &bytes : inputs) {
        const std::size_t length = bytes.size();
        SCOPED_TRACE(length);
        const std::string expected = referenceText(bytes.data(), length);
        for (const auto &set : kernels) {
            SCOPED_TRACE(set.name);
            const std::size_t step = set.block / 4 * 3;
            const std::size_t read = length >= step + 4 ? (length - 4) / step * step : 0;
            std::string out(length / 3 * 4 + 64, '\xA5');
            EXPECT_EQ(set.encode(bytes.data(), length, out.data()), read);
            EXPECT_EQ(out.substr(0, read / 3 * 4), expected.substr(0, read / 3 * 4));
            EXPECT_EQ(out.find_first_not_of('\xA5', read / 3 * 4), std::string::npos) << "written past the text";
        }
        std::string out(expected.size() + 16, '\xA5');
        EXPECT_EQ(base64_encode_to(bytes.data(), length, out.data()), expected.size());
        EXPECT_EQ(out.substr(0, expected.size()), expected);
        EXPECT_EQ(out.find_first_not_of('\xA5', expected.size()), std::string::npos) << "written past the text";
    }
}

// Through the library's decoders, whatever set this processor uses: a foreign byte anywhere in
// texts of every length to 200 stops them there with the toolkit's bytes of the text before it.
TEST(Base64BlocksTest, DecodersStopAtTheFirstForeignByteOfTextsOfEveryLength)
{
    const char stops[] = {'=', '-', ' ', '\n', '\0', ':', '@', '[', '`', '{', '\x7F', '\x80', '\xAB', '\xFF'};
    std::mt19937 random(20261216);
    std::size_t next = 0;
    for (std::size_t length = 0; length <= 200; ++length) {
        SCOPED_TRACE(length);
        const std::string text = randomAlphabetText(random, length);
        for (std::size_t at = 0; at <= length; ++at) {
            SCOPED_TRACE(at);
            std::string marred = text;
            if (at < length)
                marred[at] = stops[next++ % sizeof stops];
            const QByteArray expected = QByteArray::fromBase64(QByteArray::fromStdString(text.substr(0, at)),
                                                               QByteArray::AbortOnBase64DecodingErrors);
            std::size_t stoppedAt = 0;
            EXPECT_EQ(QByteArray::fromStdString(base64_decode(marred.data(), marred.size(), &stoppedAt)), expected);
            EXPECT_EQ(stoppedAt, at);
            EXPECT_EQ(base64RunLength(marred.data(), marred.size()), at);
            std::string out(marred.size() + 2, '\xA5');
            const std::size_t read = base64_decode_groups(marred.data(), marred.size(), out.data());
            EXPECT_EQ(read, at / 4 * 4);
            EXPECT_EQ(QByteArray(out.data(), int(read / 4 * 3)), expected.left(int(read / 4 * 3)));
            EXPECT_EQ(out.find_first_not_of('\xA5', read / 4 * 3), std::string::npos) << "written past the bytes";
            const std::size_t written = base64_decode_to(marred.data(), marred.size(), marred.data(), &stoppedAt);
            EXPECT_EQ(QByteArray(marred.data(), int(written)), expected);
            EXPECT_EQ(stoppedAt, at);
        }
    }
}

} // namespace
