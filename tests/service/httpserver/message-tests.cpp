// The messages of the HTTP layer that carry request text (a path, a method, a cookie): each one
// writes that text escaped, so that it can neither drive a terminal nor start a line of its own.

#include <QBuffer>
#include <QDir>
#include <QSettings>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "httpcookie.h"
#include "httpresponse.h"
#include "httpsessionstore.h"
#include "server-fixture.h"
#include "staticfilecontroller.h"

using ostrelle::HttpRequest;
using ostrelle::HttpResponse;
using namespace tolvane::test;

namespace {

// Fixture that turns raw bytes into a parsed request without a socket and passes it to a handler.
// Control bytes get in percent-encoded in a path or raw in a header, and the test then looks at
// what the handler logged.
class RequestTextInMessages : public ::testing::Test {
protected:
    // The mkpath call makes index.html itself a directory, so opening it for reading fails whoever
    // runs the test. It also creates docroot, so it has to come before the file is written there.
    void SetUp() override
    {
        // File names with control bytes, which a request's path can reach.
        QDir(root()).mkpath(QString::fromLatin1("docroot/l\x1b/index.html"));
        writeFile(dir.file("docroot/f\x1b\x07.bin"), "x");
        settings.setValue("path", root() + "/docroot");
    }

    QString root() const { return QString::fromStdString(dir.path()); }

    std::unique_ptr<HttpRequest> parsed(const QByteArray &raw)
    {
        QBuffer buffer;
        buffer.setData(raw);
        buffer.open(QIODevice::ReadOnly);
        auto request = std::make_unique<HttpRequest>(&settings);
        while (buffer.bytesAvailable() && request->getStatus() != HttpRequest::COMPLETE)
            request->readFromDevice(&buffer, QHostAddress::LocalHost);
        // A non-fatal check, because ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(request->getStatus(), HttpRequest::COMPLETE);
        return request;
    }

    // The request parsed from the raw bytes, served by the handler (its reply goes nowhere).
    void serve(ostrelle::HttpRequestHandler &handler, const QByteArray &raw)
    {
        HttpResponse response(nullptr);
        handler.service(*parsed(raw), response);
    }

    // Declared before the settings, whose file lies in this directory: members are destroyed in
    // reverse order, so the directory outlives the QSettings object that may still write to it.
    TempDir dir;
    QSettings settings{QString::fromStdString(dir.file("app.ini")), QSettings::IniFormat};
};

TEST_F(RequestTextInMessages, AreWrittenEscaped)
{
    const QString docroot = root() + "/docroot";
    const struct {
        const char *name;
        std::function<void()> run;
        QStringList expected;
    } cases[] = {
        {"the default handler's request line",
         [&] {
             // The decoded path holds ESC, BEL, CR, LF, a backslash and the byte 0x9B. Each comes
             // out as \x and two hex digits, the backslash too (\x5C), so that a literal "\x1B" in
             // a path cannot be confused with an escaped byte. Printable text such as "]0;x"
             // stays.
             ostrelle::HttpRequestHandler handler;
             serve(handler, "GET /a%1B]0;x%07%0D%0AX\\%9B HTTP/1.1\r\n\r\n");
         },
         {"HttpRequestHandler: request=GET /a\\x1B]0;x\\x07\\x0D\\x0AX\\x5C\\x9B HTTP/1.1"}},
        {"a forbidden path",
         [&] {
             ostrelle::StaticFileController files(&settings);
             serve(files, "GET /..%1B[2J HTTP/1.1\r\n\r\n");
         },
         {"StaticFileController: Cache miss for /..\\x1B[2J",
          "StaticFileController: detected forbidden characters in path /..\\x1B[2J"}},
        {"a file of an unknown type",
         [&] {
             ostrelle::StaticFileController files(&settings);
             serve(files, "GET /f%1B%07.bin HTTP/1.1\r\n\r\n");
         },
         {"StaticFileController: Cache miss for /f\\x1B\\x07.bin",
          "StaticFileController: Open file " + docroot + "/f\\x1B\\x07.bin",
          "StaticFileController: unknown MIME type for filename '/f\\x1B\\x07.bin'"}},
        {"a file that cannot be read",
         [&] {
             // The path names a directory, so the controller goes on to its index.html, which
             // SetUp made a directory as well.
             ostrelle::StaticFileController files(&settings);
             serve(files, "GET /l%1B HTTP/1.1\r\n\r\n");
         },
         {"StaticFileController: Cache miss for /l\\x1B",
          "StaticFileController: Open file " + docroot + "/l\\x1B/index.html",
          "StaticFileController: Cannot open existing file " + docroot + "/l\\x1B/index.html for reading"}},
        {"an unknown session cookie",
         [&] {
             ostrelle::HttpSessionStore store(&settings);
             HttpResponse response(nullptr);
             store.getSession(*parsed("GET / HTTP/1.1\r\nCookie: sessionid=\x1b[2J\x07\r\n\r\n"), response, false);
         },
         {"HttpSessionStore: received invalid session cookie with ID \\x1B[2J\\x07"}},
        {"an unknown cookie attribute",
         [] { ostrelle::HttpCookie cookie("a=1; X\x1b=\x07\x9b"); },
         {"HttpCookie: Ignoring unknown X\\x1B=\\x07\\x9B"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The collected messages are shared by the cases; without clearing them, one case could
        // pass on the messages of another.
        qtMessages().clear();
        c.run();
        for (const QString &text : c.expected)
            EXPECT_TRUE(qtMessages().messages().contains(text)) << text.toStdString() << "\nin\n"
                                                                  << qtMessages().dump().toStdString();
        // Looks at all messages of the case, not just the expected ones, for a byte below 0x20. A
        // failure prints the message percent-encoded, so that the test output stays free of
        // control bytes too.
        for (const QString &message : qtMessages().messages())
            EXPECT_FALSE(message.contains(QRegExp("[\\x00-\\x1f]")))
                << message.toUtf8().toPercentEncoding(" ").constData();
    }
}

} // namespace
