#pragma once

#include <QCache>
#include <QMutex>
#include <QSettings>
#include <QString>

#include "httprequesthandler.h"

namespace ostrelle {

// Serves files below a document root, a folder's "index.html" for a folder; small files are
// cached in memory, bounded by total size and by age.
class StaticFileController : public HttpRequestHandler {
    Q_OBJECT
    Q_DISABLE_COPY(StaticFileController)
public:
    StaticFileController(const QSettings *settings, QObject *parent = nullptr);

    void service(HttpRequest &request, HttpResponse &response) override;

    void setContentType(const QString fileName, HttpResponse &response) const;

private:
    struct CacheEntry {
        QByteArray document;
        qint64 created = 0;
        QByteArray filename;
    };

    QString encoding;
    QString docroot;
    int maxAge;
    int cacheTimeout;
    int maxCachedFileSize;
    QCache<QString, CacheEntry> cache;
    QMutex mutex;
};

} // namespace ostrelle
