#pragma once

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSettings>
#include <QTimer>

#include "httprequest.h"
#include "httpresponse.h"
#include "httpsession.h"

namespace ostrelle {

// Server-side sessions identified by a session cookie; a session unused for longer than the
// expiration time is dropped by the sweep that runs every minute.
class HttpSessionStore : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(HttpSessionStore)
public:
    HttpSessionStore(const QSettings *settings, QObject *parent = nullptr);
    ~HttpSessionStore() override;

    QByteArray getSessionId(HttpRequest &request, HttpResponse &response);
    HttpSession getSession(HttpRequest &request, HttpResponse &response, bool allowCreate = true);
    HttpSession getSession(const QByteArray id);
    void removeSession(HttpSession session);

private slots:
    void sessionTimerEvent();

private:
    void setSessionCookie(HttpResponse &response, const QByteArray &id) const;

    QMap<QByteArray, HttpSession> sessions;
    const QSettings *settings;
    QTimer expiryTimer;
    QByteArray cookieName;
    int expirationTime;
    QMutex mutex;
};

} // namespace ostrelle
