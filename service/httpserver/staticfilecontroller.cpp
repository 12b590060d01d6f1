/*
 * Answers requests with files below a root folder, from memory where it can. service looks the
 * path up in the cache first; on a miss or a stale entry it checks the path, turns a folder into
 * its index page and sends the file block by block, collecting a copy if the file is small enough
 * to cache. The mutex covers access to the cache only, so that disk reads and response writes do
 * not hold up other requests.
 */
#include "staticfilecontroller.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <memory>

#include "velk-log-values.h"

namespace ostrelle {

namespace {

// In bytes. A file too large for the cache is sent without ever being read into memory whole.
const qint64 BLOCK_SIZE = 65536;

// Ties a file name suffix to its content type; withCharset marks a type that ends in "charset="
// and needs the configured encoding appended.
struct ContentType {
    const char *extension;
    const char *type;
    bool withCharset;
};

const ContentType CONTENT_TYPES[] = {
    {".png", "image/png", false},
    {".jpg", "image/jpeg", false},
    {".gif", "image/gif", false},
    {".pdf", "application/pdf", false},
    {".txt", "text/plain; charset=", true},
    {".html", "text/html; charset=", true},
    {".htm", "text/html; charset=", true},
    {".css", "text/css", false},
    {".js", "text/javascript", false},
    {".svg", "image/svg+xml", false},
    {".woff", "font/woff", false},
    {".woff2", "font/woff2", false},
    {".ttf", "application/x-font-ttf", false},
    {".eot", "application/vnd.ms-fontobject", false},
    {".otf", "application/font-otf", false},
};

} // namespace

StaticFileController::StaticFileController(const QSettings *settings, QObject *parent) : HttpRequestHandler(parent)
{
    maxAge = settings->value("maxAge", "60000").toInt();
    encoding = settings->value("encoding", "UTF-8").toString();
    docroot = settings->value("path", ".").toString();
    // A root with one of these resource prefixes is taken as it stands, without the settings
    // file's folder.
    if (!(docroot.startsWith(":/") || docroot.startsWith("qrc://"))) {
        // A relative root is relative to the settings file's folder.
        if (QDir::isRelativePath(docroot)) {
            const QFileInfo settingsFile(settings->fileName());
            // With settings in "/etc/app/web.ini", a path of "docs" becomes "/etc/app/docs".
            docroot = QFileInfo(settingsFile.absolutePath(), docroot).absoluteFilePath();
        }
    }
    qDebug("StaticFileController: docroot=%s, encoding=%s, maxAge=%i", qPrintable(docroot), qPrintable(encoding),
           maxAge);
    maxCachedFileSize = settings->value("maxCachedFileSize", "65536").toInt();
    // An entry's cost is its document's size, so this bounds the cached bytes, not the number of
    // entries.
    cache.setMaxCost(settings->value("cacheSize", "1000000").toInt());
    cacheTimeout = settings->value("cacheTime", "60000").toInt();
    qDebug("StaticFileController: cache timeout=%i, size=%i", cacheTimeout, cache.maxCost());
}

void StaticFileController::service(HttpRequest &request, HttpResponse &response)
{
    QByteArray path = request.getPath();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QMutexLocker locker(&mutex);
    // Looking here before the path check is possible because entries are inserted only after that
    // check, under the path as requested.
    const CacheEntry *entry = cache.object(QString::fromUtf8(path));
    // A timeout of 0 means that entries do not age. With 60000, an entry made 59999 ms ago is
    // served and one made 60000 ms ago is read again.
    if (entry && (cacheTimeout == 0 || entry->created > now - cacheTimeout)) {
        // The cache owns the entry and another thread's insert may delete it once the mutex is
        // released, so both values are copied out first.
        const QByteArray document = entry->document;
        const QByteArray filename = entry->filename;
        locker.unlock();
        qDebug("StaticFileController: Cache hit for %s", velk::logging::loggableText(path).c_str());
        setContentType(QString::fromUtf8(filename), response);
        // maxAge is in milliseconds and the header in seconds: 60000 gives "max-age=60".
        response.setHeader("Cache-Control", "max-age=" + QByteArray::number(maxAge / 1000));
        response.write(document);
        return;
    }
    locker.unlock();
    qDebug("StaticFileController: Cache miss for %s", velk::logging::loggableText(path).c_str());

    // A path that does not start with "/" would reach a sibling of the root whose name starts
    // with the root's ("root" + "-secret/...").
    if (path.contains("/..") || !path.startsWith('/')) {
        qWarning("StaticFileController: detected forbidden characters in path %s",
                 velk::logging::loggableText(path).c_str());
        response.setStatus(403, "forbidden");
        response.write("403 forbidden", true);
        return;
    }
    // Kept before the index page is appended, so that the next request for the folder finds the
    // entry: "/docs" is the key, while the stored file name is "/docs/index.html", from which a
    // hit takes its content type.
    const QByteArray key = path;
    if (QFileInfo(docroot + QString::fromUtf8(path)).isDir())
        path += "/index.html";
    QFile file(docroot + QString::fromUtf8(path));
    qDebug("StaticFileController: Open file %s", velk::logging::loggableText(file.fileName()).c_str());
    if (file.open(QIODevice::ReadOnly)) {
        setContentType(QString::fromUtf8(path), response);
        response.setHeader("Cache-Control", "max-age=" + QByteArray::number(maxAge / 1000));
        const bool cacheable = file.size() <= maxCachedFileSize;
        auto newEntry = std::make_unique<CacheEntry>();
        while (!file.atEnd() && !file.error()) {
            const QByteArray block = file.read(BLOCK_SIZE);
            response.write(block);
            if (cacheable)
                newEntry->document.append(block);
        }
        if (cacheable) {
            // The age counts from the start of the request, before the file was read, so the entry
            // does not look newer than its content.
            newEntry->created = now;
            newEntry->filename = path;
            // Taken before the insert call, because the order in which arguments are evaluated is
            // not fixed and release() empties newEntry.
            const int cost = newEntry->document.size();
            // Two threads that miss the same path both read the file; the later insert replaces
            // the earlier entry.
            locker.relock();
            // QCache takes the entry, and discards it when it alone exceeds the bound.
            cache.insert(QString::fromUtf8(key), newEntry.release(), cost);
        }
        file.close();
    } else if (file.exists()) {
        // The file is there but cannot be opened, which is answered with 403 rather than the 404
        // of a missing one.
        qWarning("StaticFileController: Cannot open existing file %s for reading",
                 velk::logging::loggableText(file.fileName()).c_str());
        response.setStatus(403, "forbidden");
        response.write("403 forbidden", true);
    } else {
        response.setStatus(404, "not found");
        response.write("404 not found", true);
    }
}

void StaticFileController::setContentType(const QString fileName, HttpResponse &response) const
{
    for (const ContentType &type : CONTENT_TYPES) {
        // The comparison is case-sensitive and anchored at the end, so ".htm" does not match
        // "a.html" and the table's order does not matter for such pairs.
        if (fileName.endsWith(QLatin1String(type.extension))) {
            QByteArray value = type.type;
            if (type.withCharset)
                value += encoding.toLatin1();
            response.setHeader("Content-Type", value);
            return;
        }
    }
    // The Content-Type header is left as it was when no suffix matches.
    qDebug("StaticFileController: unknown MIME type for filename '%s'",
           velk::logging::loggableText(fileName).c_str());
}

} // namespace ostrelle
