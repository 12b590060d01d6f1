// The static file controller behind a plain-HTTP listener, asked by curl and a raw client.

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "httpresponse.h"
#include "server-fixture.h"
#include "staticfilecontroller.h"

using namespace tolvane::test;

namespace {

// What curl saw of one exchange. The status stays 0 when curl got no HTTP answer, because it then
// prints 000.
struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
};

Reply get(quint16 port, const std::string &path)
{
    TempDir dir;
    std::string output;
    // Headers and body go to files, so that standard output holds the status code alone. Without
    // --path-as-is curl would resolve "/../" itself, and the server would never see the climbing
    // paths tested below.
    runCommand("curl -sS --path-as-is -D " + shellQuote(dir.file("h")) + " -o " + shellQuote(dir.file("b")) +
                   " -w '%{http_code}' " + shellQuote("http://127.0.0.1:" + std::to_string(port) + path),
               &output);
    Reply reply;
    reply.status = std::atoi(output.c_str());
    reply.headers = readFile(dir.file("h")).toStdString();
    reply.body = readFile(dir.file("b")).toStdString();
    return reply;
}

// Each test gets a fresh fixture, and so a folder tree of its own that it may overwrite freely.
class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir(root()).mkpath("docroot/sub");
        // Here index.html is itself a folder: it exists but cannot be opened as a file, whatever
        // rights the tests run with. That separates the 403 from the 404 of a missing file.
        QDir(root()).mkpath("docroot/locked/index.html");
        // The sibling's name begins with "docroot", so a bare comparison of path prefixes would
        // take it for a part of the document root.
        QDir(root()).mkpath("docroot-secret");
        writeFile(dir.file("docroot/index.html"), "<p>home</p>");
        writeFile(dir.file("docroot/sub/style.css"), "p{}");
        writeFile(dir.file("docroot-secret/key.txt"), "secret");
    }

    QString root() const { return QString::fromStdString(dir.path()); }

    // The caller owns the server. Held as a local of the test body, it is gone before the fixture
    // removes the folder it serves.
    std::unique_ptr<ServerThread> start(const QVariantMap &settings)
    {
        return std::make_unique<ServerThread>(
            settings, [](const QSettings *s) { return new ostrelle::StaticFileController(s); },
            dir.file("app.ini"));
    }

    TempDir dir;
};

TEST_F(StaticFiles, ServesCachesAndRefuses)
{
    // "docroot" is relative to the settings file's folder.
    auto server = start({{"path", "docroot"}});
    const quint16 port = server->port();

    Reply home = get(port, "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.body, "<p>home</p>");
    // Only the path is set, so the charset here and the max-age below are the controller's
    // defaults.
    EXPECT_NE(home.headers.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos) << home.headers;
    EXPECT_NE(home.headers.find("Cache-Control: max-age=60\r\n"), std::string::npos);
    EXPECT_NE(home.headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // Served from the cache under "/" even after the file changed.
    writeFile(dir.file("docroot/index.html"), "<p>changed</p>");
    home = get(port, "/");
    EXPECT_EQ(home.body, "<p>home</p>");
    // "/" has no extension of its own, so a cached answer too must take its type from index.html.
    EXPECT_NE(home.headers.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);

    const Reply css = get(port, "/sub/style.css");
    EXPECT_EQ(css.body, "p{}");
    EXPECT_NE(css.headers.find("Content-Type: text/css\r\n"), std::string::npos);

    const Reply missing = get(port, "/nothing.txt");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 not found");
    // 13 is the length of "404 not found": the error goes out in one piece, unlike the chunked
    // file above.
    EXPECT_NE(missing.headers.find("Content-Length: 13\r\n"), std::string::npos);

    // Earlier messages are dropped, so that the count below is this request's alone.
    qtMessages().clear();
    const Reply locked = get(port, "/locked");
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(locked.body, "403 forbidden");
    EXPECT_EQ(qtMessages().containing("Cannot open existing file").size(), 1);

    // The dots come plain and percent-encoded, in either letter case. The last path climbs from
    // docroot/sub by two levels and so reaches the sibling folder. "/..hidden" only begins with
    // two dots and names no file, yet it gets 403, not 404.
    for (const char *path : {"/../docroot-secret/key.txt", "/..hidden", "/%2e%2e/docroot-secret/key.txt",
                             "/sub/%2E%2E/%2E%2E/docroot-secret/key.txt"}) {
        SCOPED_TRACE(path);
        const Reply refused = get(port, path);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, "403 forbidden");
    }

    // A path without its leading "/" would be the sibling folder "docroot-secret".
    for (const QByteArray &target : {QByteArray("-secret/key.txt"), QByteArray("%2Dsecret/key.txt"), QByteArray("*")}) {
        SCOPED_TRACE(target.constData());
        // A URL given to curl cannot carry a target without its leading "/", so the request line
        // is written by hand.
        ClientOptions raw;
        raw.port = port;
        raw.tls = false;
        raw.data = "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n";
        const ClientResult result = runClient(raw);
        EXPECT_TRUE(result.received.startsWith("HTTP/1.1 403 forbidden\r\n")) << result.received.constData();
        EXPECT_FALSE(result.received.contains("secret\r\n"));
        EXPECT_TRUE(result.received.endsWith("\r\n\r\n403 forbidden"));
    }
}

TEST_F(StaticFiles, CachedSizeBoundAndCacheTime)
{
    {
        // A cache time no stall of a loaded machine outlasts between the two reads.
        auto server = start({{"path", root() + "/docroot"}, {"cacheTime", 600000}, {"maxAge", 999}});
        const quint16 port = server->port();
        // 65536 bytes is the largest file still cached: its second read gives the old 'a's, while
        // 65537 bytes are read anew and give the 'b's.
        for (const int size : {65536, 65537}) {
            SCOPED_TRACE(size);
            const std::string name = "/f" + std::to_string(size) + ".txt";
            writeFile(dir.file("docroot" + name), QByteArray(size, 'a'));
            const Reply first = get(port, name);
            EXPECT_EQ(first.body.size(), size_t(size));
            // maxAge is in milliseconds and the header in whole seconds, rounded down: 999 gives
            // 0.
            EXPECT_NE(first.headers.find("Cache-Control: max-age=0\r\n"), std::string::npos);
            writeFile(dir.file("docroot" + name), QByteArray(size, 'b'));
            const Reply second = get(port, name);
            EXPECT_EQ(second.body, std::string(size, size == 65536 ? 'a' : 'b'));
        }
    }
    // A stale entry is read again.
    auto server = start({{"path", root() + "/docroot"}, {"cacheTime", 2000}});
    const quint16 port = server->port();
    writeFile(dir.file("docroot/stale.txt"), "a");
    EXPECT_EQ(get(port, "/stale.txt").body, "a");
    writeFile(dir.file("docroot/stale.txt"), "b");
    // 100 ms more than the cache time, so the entry has expired by the second read.
    QThread::msleep(2100);
    EXPECT_EQ(get(port, "/stale.txt").body, "b");
}

TEST(StaticFileContentType, ByExtension)
{
    TempDir dir;
    QSettings settings(QString::fromStdString(dir.file("s.ini")), QSettings::IniFormat);
    // An encoding other than the default shows that the charset comes from the settings. Only the
    // txt, html and htm types carry it.
    settings.setValue("encoding", "ISO-8859-9");
    const ostrelle::StaticFileController controller(&settings);
    // A null type stands for an extension the controller does not know. "a.PNG" is among them
    // because the match is case-sensitive.
    const std::pair<const char *, const char *> cases[] = {
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.pdf", "application/pdf"},
        {"a.txt", "text/plain; charset=ISO-8859-9"},
        {"a.html", "text/html; charset=ISO-8859-9"},
        {"a.htm", "text/html; charset=ISO-8859-9"},
        {"a.css", "text/css"},
        {"a.js", "text/javascript"},
        {"a.svg", "image/svg+xml"},
        {"a.woff", "font/woff"},
        {"a.woff2", "font/woff2"},
        {"a.ttf", "application/x-font-ttf"},
        {"a.eot", "application/vnd.ms-fontobject"},
        {"a.otf", "application/font-otf"},
        {"a.PNG", nullptr},
        {"a.json", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        qtMessages().clear();
        // Nothing is sent here: the test reads the header straight from the response object.
        ostrelle::HttpResponse response(nullptr);
        controller.setContentType(c.first, response);
        if (c.second) {
            EXPECT_EQ(response.getHeaders().value("Content-Type"), c.second);
        } else {
            EXPECT_FALSE(response.getHeaders().contains("Content-Type"));
            // An unknown extension leaves the header out rather than guessing a type, and is
            // reported once with the file's name.
            EXPECT_EQ(qtMessages().containing(QString("unknown MIME type for filename '%1'").arg(c.first)).size(), 1);
        }
    }
}

} // namespace
