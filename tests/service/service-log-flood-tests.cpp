// The built service's log under a flood and in an odd home: 8 keep-alive connections that send a
// 15.5 kB Referer for 20 s leave a log folder of bounded size whose current file holds the last
// records and no over-long line; a link, a FIFO or a linked folder at the log's place neither
// stops the start nor is changed by it. And the text a request's value becomes in a record, for
// every value of a request that a record writes.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logged-request-values.h"
#include "service-process.h"
#include "velk-logging.h"
#include "velk-log-values.h"

using namespace tolvane::test;

namespace {

constexpr int Connections = 8;
constexpr int FloodSeconds = 20;
constexpr int RefererSize = 15500;
constexpr qint64 FolderBound = 32 * 1024 * 1024;
constexpr int LineBound = 4096;

std::string logFolderOf(const ServiceProcess &service)
{
    return service.home() + "/Library/Logs/Tolvane";
}

// Runs log-flood.py against the service: per connection, the last request answered and any error.
QJsonArray flood(const ServiceProcess &service, int connections, int seconds, int refererSize)
{
    std::string output;
    runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/service/log-flood.py")) + " --port " +
                   std::to_string(SERVICE_PORT) + " --cafile " + shellQuote(serviceRootCertificate(service)) +
                   " --connections " + std::to_string(connections) + " --seconds " + std::to_string(seconds) +
                   " --referer-size " + std::to_string(refererSize),
               &output);
    const QJsonArray answered =
        QJsonDocument::fromJson(QByteArray::fromStdString(output)).object().value("connections").toArray();
    EXPECT_EQ(answered.size(), connections) << output;
    return answered;
}

// Requests answered in a flood; a failure for each connection that ended with an error.
long answeredIn(const QJsonArray &connections)
{
    long requests = 0;
    for (const auto &value : connections) {
        const QJsonObject result = value.toObject();
        EXPECT_TRUE(result.value("error").toString().isEmpty()) << result.value("error").toString().toStdString();
        requests += result.value("last").toInt() + 1;
    }
    return requests;
}

std::uint64_t sizeOf(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? std::uint64_t(info.st_size) : 0;
}

} // namespace

// At most 1,024 bytes of escaped text: an escape or a letter is never split, and the mark gives the
// size the value had.
TEST(ServiceLogValues, AreEscapedThenCutAtTheirBound)
{
    const struct {
        const char *what;
        QByteArray value;
        std::string expected;
    } cases[] = {
        {"a short address", "https://example.test/a?b=c", "https://example.test/a?b=c"},
        {"control bytes and a backslash", "a\r\nb\\", "a\\x0D\\x0Ab\\x5C"},
        {"1024 bytes", QByteArray(1024, 'a'), std::string(1024, 'a')},
        {"1025 bytes", QByteArray(1025, 'a'), std::string(1024, 'a') + " [cut, 1025 bytes]"},
        {"an escape that ends at byte 1024", QByteArray(1020, 'a') + "\x01",
         std::string(1020, 'a') + "\\x01"},
        {"an escape that would pass byte 1024", QByteArray(1022, 'a') + "\xef\xbb\xbf",
         std::string(1022, 'a') + " [cut, 1025 bytes]"},
        {"a letter that ends at byte 1024", QByteArray(1022, 'a') + "\xc3\xa7", std::string(1022, 'a') + "\xc3\xa7"},
        {"300 line feeds", QByteArray(300, '\n'), [] {
             std::string text;
             for (int i = 0; i < 256; ++i)
                 text += "\\x0A";
             return text + " [cut, 300 bytes]";
         }()},
        {"a 15500-byte Referer", QByteArray(15500, 'u'), std::string(1024, 'u') + " [cut, 15500 bytes]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(velk::logging::loggableText(c.value), c.expected);
    }
}

// Each value of a request that a record writes, 200 kB with a line break, a forged record and a
// NUL, in a multipart POST as a page may send it; the callback too.
TEST(ServiceLogValues, EveryLoggedRequestValueStaysEscapedAndShortWithinItsRecord)
{
    ServiceProcess service;
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    TempDir dir;
    const auto post = [&](const QByteArray &callback, const QJsonObject &request) {
        writeFile(dir.file("callback"), callback);
        writeFile(dir.file("parameters"), QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64());
        std::string body;
        EXPECT_EQ(curlService(service,
                              "-F " + shellQuote("callback=<" + dir.file("callback")) + " -F " +
                                  shellQuote("parameters=<" + dir.file("parameters")) + " https://127.0.0.1:16357/",
                              &body),
                  0);
        return body;
    };
    const std::vector<LoggedRequestValue> &values = loggedRequestValues();
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(std::string(values[i].action) + " " + values[i].key);
        const std::string body = post("cb", hostileRequest(values[i], int(i)));
        EXPECT_EQ(body.compare(0, 3, "cb("), 0) << body.substr(0, 200);
    }
    const std::vector<LoggedRequestValue> &refusedValues = refusedRequestValues();
    const int firstRefused = int(values.size()) + 1;
    for (std::size_t i = 0; i < refusedValues.size(); ++i) {
        SCOPED_TRACE(std::string(refusedValues[i].action) + " " + refusedValues[i].key);
        const std::string body = post("cb", hostileRequest(refusedValues[i], firstRefused + int(i)));
        EXPECT_EQ(body.compare(0, 3, "cb("), 0) << body.substr(0, 200);
    }
    const int callbackIndex = int(values.size());
    const std::string refused = post(QByteArray::fromStdString(hostileValue(callbackIndex)),
                                     QJsonObject{{"action", "initialize"}, {"transactionUUID", "tx"}});
    EXPECT_EQ(refused.find(forgedPrefix()), std::string::npos) << "the callback is not written back";

    const std::string log = service.log();
    EXPECT_TRUE(logLinesAreShortAndUnforged(log));
    EXPECT_TRUE(hostileValuesAreWrittenWhole(log, callbackIndex + 1));
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NE(log.find(escapedForgery(int(i))), std::string::npos)
            << values[i].action << " " << values[i].key << ": not written";
    EXPECT_NE(log.find("KX Service: Callback: " + escapedForgery(callbackIndex)), std::string::npos);
    // A value the request key table refuses is never written.
    for (std::size_t i = 0; i < refusedValues.size(); ++i)
        EXPECT_EQ(log.find(forgedRecord(firstRefused + int(i))), std::string::npos)
            << refusedValues[i].action << " " << refusedValues[i].key << ": written";
}

TEST(ServiceLogFlood, LongReferersForTwentySecondsLeaveABoundedLogWithTheNewestRecords)
{
    ServiceProcess service;
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();

    const QJsonArray connections = flood(service, Connections, FloodSeconds, RefererSize);
    ASSERT_EQ(connections.size(), Connections);
    EXPECT_TRUE(service.running());

    const QDir folder(QString::fromStdString(logFolderOf(service)));
    qint64 folderSize = 0;
    for (const QFileInfo &file : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        folderSize += file.size();
        const QList<QByteArray> lines = readFile(file.filePath().toStdString()).split('\n');
        int longest = 0;
        for (const QByteArray &line : lines)
            longest = std::max(longest, line.size());
        EXPECT_LE(longest, LineBound) << file.fileName().toStdString();
    }
    const long requests = answeredIn(connections);
    std::cout << "log folder after the flood: " << folderSize << " bytes; requests answered: " << requests
              << std::endl;
    RecordProperty("logFolderBytes", std::to_string(folderSize));
    RecordProperty("requests", std::to_string(requests));
    EXPECT_LT(folderSize, FolderBound);

    // A request after the flood: its record is the current file's newest.
    std::string body;
    EXPECT_EQ(curlService(service, "-e https://flood.example/after/ 'https://127.0.0.1:16357/?callback=cb&parameters='",
                          &body),
              0);

    // Each connection's last request, sent once all had stopped flooding, was written: to the
    // current file unless a roll came between it and the flood's end.
    const QByteArray current = readFile(logFolderOf(service) + "/tolvane-service.log");
    const std::string olderPath = logFolderOf(service) + "/tolvane-service.log.1";
    const QByteArray older = QFile::exists(QString::fromStdString(olderPath)) ? readFile(olderPath) : QByteArray();
    for (int c = 0; c < Connections; ++c) {
        const QJsonObject result = connections.at(c).toObject();
        SCOPED_TRACE(c);
        const int last = result.value("last").toInt();
        ASSERT_GE(last, 0) << "the connection was answered";
        const QByteArray record = "KX Service: User URL: https://flood.example/c" + QByteArray::number(c) + "/n" +
                                  QByteArray::number(last) + "/";
        EXPECT_TRUE(current.contains(record) || older.contains(record)) << record.toStdString();
    }
    EXPECT_TRUE(current.contains("KX Service: User URL: https://flood.example/after/\n"));
}

// Another program of the user's holds the log's roll lock while the service's records pass its
// bound: every request is answered, the file stays within twice the bound and one check's
// records, standard error says so once, and the roll comes once the lock is free.
TEST(ServiceLogFlood, ALockHeldByAnotherProcessStopsNeitherTheAnswersNorTheBound)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    constexpr std::uint64_t bound = 128 * 1024;
    ServiceProcess service(std::string(), {{"TOLVANE_TEST_LOG_BOUND", std::to_string(bound)}});
    ASSERT_TRUE(service.waitUntilServing()) << service.standardOutput();
    const std::string log = logFolderOf(service) + "/tolvane-service.log";
    FileLockHolder holder(log + ".lock", 600000);
    ASSERT_TRUE(holder.holding());

    // Each request's record of its Referer alone is over 1 KiB: three bounds' worth at least. One
    // connection, so that no record is made while the check that begins the gap waits for its
    // turn on a loaded machine: the bound below holds at any pace.
    long requests = 0;
    for (int round = 0; round < 30 && requests * 1024 < long(3 * bound); ++round)
        requests += answeredIn(flood(service, 1, 2, 1500));
    ASSERT_GE(requests * 1024, long(3 * bound));
    EXPECT_TRUE(service.running());
    const std::uint64_t most = 2 * bound + velk::logging::LOG_CHECK_BYTES + 16 * 1024;
    EXPECT_LE(sizeOf(log), most);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(log + ".1"))) << "rolled under the lock";
    const std::string gap = log + " is past twice its size bound";
    const std::string said = service.standardOutput();
    EXPECT_NE(said.find(gap), std::string::npos) << said;
    EXPECT_EQ(said.find(gap), said.rfind(gap)) << "said once";
    ASSERT_TRUE(holder.release()) << "the service waited for the lock";

    // The first check after the lock is free: within a second or one check's records.
    const std::string request = "-e https://flood.example/after/ 'https://127.0.0.1:16357/?callback=cb&parameters='";
    std::string body;
    for (int n = 0; n < 100 && !QFile::exists(QString::fromStdString(log + ".1")); ++n)
        ASSERT_EQ(curlService(service, request, &body), 0);
    ASSERT_TRUE(QFile::exists(QString::fromStdString(log + ".1"))) << "not rolled";
    EXPECT_LE(sizeOf(log + ".1"), most);
    EXPECT_EQ(curlService(service, request, &body), 0);
    const QByteArray current = readFile(log);
    EXPECT_TRUE(current.contains(" records were dropped here: ")) << current.left(400).toStdString();
    EXPECT_TRUE(current.contains("KX Service: User URL: https://flood.example/after/\n"));
#endif
}

// The home's log path taken by something that is not a regular file of the user's, or the log
// folder a link: the service serves within 10 s and leaves what it found as it was.
TEST(ServiceLogFiles, ALinkAFifoOrALinkedFolderAtTheLogsPlaceIsLeftAsItIs)
{
    TempDir home;
    {
        // A first start makes the home's TLS material, which takes a while.
        ServiceProcess warm(home.path());
        ASSERT_TRUE(warm.waitUntilServing()) << warm.standardOutput();
    }
    const std::string folder = home.path() + "/Library/Logs/Tolvane";
    const std::string log = folder + "/tolvane-service.log";
    const std::string target = home.path() + "/elsewhere";
    const QByteArray known = "known content\n";
    enum class Plant { LinkToFile, Fifo, FolderLink };
    const struct {
        const char *what;
        Plant plant;
    } cases[] = {{"a link to a 0644 file", Plant::LinkToFile},
                 {"a FIFO", Plant::Fifo},
                 {"a folder that is a link", Plant::FolderLink}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(QString::fromStdString(folder)).removeRecursively();
        QDir(QString::fromStdString(target)).removeRecursively();
        QFile::remove(QString::fromStdString(target));
        QDir().mkpath(QString::fromStdString(folder));
        switch (c.plant) {
        case Plant::LinkToFile:
            writeFile(target, known);
            ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
            ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
            break;
        case Plant::Fifo:
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
            break;
        case Plant::FolderLink:
            ASSERT_TRUE(QDir(QString::fromStdString(folder)).removeRecursively());
            QDir().mkpath(QString::fromStdString(target));
            ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
            ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);
            break;
        }

        ServiceProcess service(home.path());
        EXPECT_TRUE(service.waitUntilServing()) << service.standardOutput();
        struct stat info {};
        switch (c.plant) {
        case Plant::LinkToFile:
            ASSERT_EQ(::lstat(log.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            EXPECT_EQ(readFile(target), known);
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0644u);
            EXPECT_NE(service.standardOutput().find(log), std::string::npos) << "said on standard error";
            break;
        case Plant::Fifo:
            ASSERT_EQ(::lstat(log.c_str(), &info), 0);
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
            EXPECT_NE(service.standardOutput().find(log), std::string::npos) << "said on standard error";
            break;
        case Plant::FolderLink:
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0755u);
            // Serving comes a moment before the record; a loaded machine may stretch that moment.
            EXPECT_TRUE(service.waitForLog("TolvaneService Started Successfully", 30000))
                << "logs into the target:\n" << service.log();
            break;
        }
    }
}
