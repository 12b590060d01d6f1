// Message digests against sha256sum and openssl dgst.

#include "velk-digest.h"

#include "der-test-helpers.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace tolvane::test;

// Ties one algorithm's openssl name to the two ways the library is asked for it: the enum value
// passed to digestFile and the one-shot function. A mismatch within a row would make the digests
// disagree.
struct Algorithm {
    const char *opensslName;
    QCryptographicHash::Algorithm algorithm;
    QByteArray (*digest)(const QByteArray &);
    int size;
};

const Algorithm algorithms[] = {
    {"sha1", QCryptographicHash::Sha1, velk::crypto::digestSHA1, 20},
    {"sha224", QCryptographicHash::Sha224, velk::crypto::digestSHA224, 28},
    {"sha256", QCryptographicHash::Sha256, velk::crypto::digestSHA256, 32},
    {"sha384", QCryptographicHash::Sha384, velk::crypto::digestSHA384, 48},
    {"sha512", QCryptographicHash::Sha512, velk::crypto::digestSHA512, 64},
};

// The first word of a tool's output: the digest in hexadecimal.
std::string firstWord(const std::string &output)
{
    // Without a blank or line break the search gives npos, and the whole output is returned.
    return output.substr(0, output.find_first_of(" \n"));
}

QByteArray randomBytes(int size, unsigned seed)
{
    // The seed alone decides the bytes, so the same size and seed give the same data on every run.
    std::mt19937 random(seed);
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = char(random());
    return bytes;
}

TEST(Digests, MatchOpensslOverFilesAroundTheChunkSize)
{
    TempDir dir;
    // The sizes cover an empty file, one byte, both sides of 4096 and 4096 itself, and 12293
    // bytes, which is three full blocks of 4096 and 5 bytes over.
    for (int size : {0, 1, 4095, 4096, 4097, 3 * 4096 + 5}) {
        SCOPED_TRACE(size);
        const QByteArray data = randomBytes(size, unsigned(size));
        const std::string path = dir.file("data-" + std::to_string(size));
        writeFile(path, data);
        for (const Algorithm &a : algorithms) {
            SCOPED_TRACE(a.opensslName);
            std::string output;
            // The -r option prints the digest before the file name, which is what lets firstWord
            // pick it out.
            ASSERT_EQ(runCommand(std::string("openssl dgst -") + a.opensslName + " -r " + shellQuote(path), &output),
                      0)
                << output;
            const QByteArray fromFile = velk::crypto::digestFile(QString::fromStdString(path), a.algorithm);
            const QByteArray oneShot = a.digest(data);
            EXPECT_EQ(oneShot.size(), a.size);
            EXPECT_EQ(fromFile.toHex().toStdString(), firstWord(output));
            EXPECT_EQ(oneShot.toHex().toStdString(), firstWord(output));
        }
        std::string sum;
        ASSERT_EQ(runCommand("sha256sum " + shellQuote(path), &sum), 0) << sum;
        // SHA-256 is checked a second time against a tool other than openssl.
        EXPECT_EQ(velk::crypto::digestSHA256(data).toHex().toStdString(), firstWord(sum));
    }
}

TEST(Digests, EmptyInputGivesTheDigestOfTheEmptyMessage)
{
    EXPECT_EQ(velk::crypto::digestSHA256(QByteArray()).toHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(velk::crypto::digestSHA1(QByteArray()).toHex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Digests, InputIsLeftUnchanged)
{
    const QByteArray data("Tolvane");
    QByteArray copy = data;
    velk::crypto::digestSHA384(copy);
    EXPECT_EQ(copy, data);
}

TEST(Digests, UnreadableFileGivesNullAndOneErrorRecord)
{
    TempDir dir;
    // The second path is the directory itself, which exists but cannot be opened as a file, so
    // both ways of failing must give the same outcome.
    for (const std::string &path : {dir.file("missing.bin"), dir.path()}) {
        SCOPED_TRACE(path);
        // A new capture for each path keeps the first path's record out of the second count.
        LogRecordCapture capture;
        const QByteArray result = velk::crypto::digestFile(QString::fromStdString(path), QCryptographicHash::Sha256);
        // Null marks the failure; an empty file would still give a full 32-byte digest.
        EXPECT_TRUE(result.isNull());
        const auto records = capture.records();
        // This has to be an ASSERT, since the lines below index the first record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, el::Level::Error);
        EXPECT_EQ(records[0].logger, "default");
        EXPECT_EQ(records[0].message, "PKCS11 : !!!!!! Cannot open file " + path);
    }
}

} // namespace
