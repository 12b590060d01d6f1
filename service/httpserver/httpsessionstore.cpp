/*
 * Keeps sessions in a map from id to handle, guarded by a mutex, and ties them to clients through
 * a cookie. A request's id is looked up on the response first, then in the request's cookie; a
 * known id gives its session and a renewed cookie, otherwise a new session is made if the caller
 * allows it. A timer sweeps out entries idle for too long, but their data lives on while a caller
 * still holds a handle.
 */
#include "httpsessionstore.h"

#include <QMutexLocker>

#include "base/logging/velk-test-seams.h"

#include "velk-log-values.h"

namespace ostrelle {

namespace {

// In milliseconds. Lookups do not check the age, so a session can stay usable for about a minute
// past its expiration time.
const int SWEEP_INTERVAL = 60000;

} // namespace

HttpSessionStore::HttpSessionStore(const QSettings *settings, QObject *parent) : QObject(parent), settings(settings)
{
    connect(&expiryTimer, SIGNAL(timeout()), this, SLOT(sessionTimerEvent()));
    expiryTimer.start(SWEEP_INTERVAL);
    cookieName = settings->value("cookieName", "sessionid").toByteArray();
    expirationTime = settings->value("expirationTime", 3600000).toInt();
    qDebug("HttpSessionStore: Sessions expire after %i milliseconds", expirationTime);
}

HttpSessionStore::~HttpSessionStore()
{
    expiryTimer.stop();
}

void HttpSessionStore::setSessionCookie(HttpResponse &response, const QByteArray &id) const
{
    const QByteArray name = settings->value("cookieName", "sessionid").toByteArray();
    const QByteArray path = settings->value("cookiePath").toByteArray();
    const QByteArray comment = settings->value("cookieComment").toByteArray();
    const QByteArray domain = settings->value("cookieDomain").toByteArray();
    // The expiration time is kept in milliseconds and passed on in whole seconds: the default
    // 3600000 becomes 3600.
    response.setCookie(HttpCookie(name, id, expirationTime / 1000, path, comment, domain));
}

QByteArray HttpSessionStore::getSessionId(HttpRequest &request, HttpResponse &response)
{
    QMutexLocker locker(&mutex);
    // A session created earlier for this same request is found on the response.
    QByteArray sessionId = response.getCookies().value(cookieName).getValue();
    if (sessionId.isEmpty())
        sessionId = request.getCookie(cookieName);
    if (sessionId.isEmpty())
        return QByteArray();
    if (!sessions.contains(sessionId)) {
        qDebug("HttpSessionStore: received invalid session cookie with ID %s",
               velk::logging::loggableText(sessionId).c_str());
        // An unknown id counts as no session, so getSession makes one with its own id instead of
        // adopting the client's.
        return QByteArray();
    }
    return sessionId;
}

HttpSession HttpSessionStore::getSession(HttpRequest &request, HttpResponse &response, bool allowCreate)
{
    // Called before the mutex is taken here, because it locks the same non-recursive mutex itself.
    // The sweep may run between the two locks, hence the second contains check below.
    const QByteArray sessionId = getSessionId(request, response);
    QMutexLocker locker(&mutex);
    if (!sessionId.isEmpty() && sessions.contains(sessionId)) {
        // This copy holds a share of the data, so the mutex can be released even if the entry is
        // then erased.
        HttpSession session = sessions.value(sessionId);
        locker.unlock();
        setSessionCookie(response, session.getId());
        session.setLastAccess();
        return session;
    }
    if (!allowCreate)
        return HttpSession();
    HttpSession session(true);
    qDebug("HttpSessionStore: create new session with ID %s", session.getId().constData());
    sessions.insert(session.getId(), session);
    setSessionCookie(response, session.getId());
    return session;
}

HttpSession HttpSessionStore::getSession(const QByteArray id)
{
    QMutexLocker locker(&mutex);
    // An unknown id gives a null session, on which setLastAccess does nothing.
    HttpSession session = sessions.value(id);
    locker.unlock();
    session.setLastAccess();
    return session;
}

void HttpSessionStore::removeSession(HttpSession session)
{
    QMutexLocker locker(&mutex);
    // Drops the store's share only; the data goes with the last handle.
    sessions.remove(session.getId());
}

void HttpSessionStore::sessionTimerEvent()
{
    QMutexLocker locker(&mutex);
    const qint64 now = velk::testseams::nowMSecsSinceEpoch();
    for (auto it = sessions.begin(); it != sessions.end();) {
        // An idle time equal to the limit still keeps the session; it has to be exceeded.
        if (now - it.value().getLastAccess() > expirationTime) {
            qDebug("HttpSessionStore: session %s expired", it.key().constData());
            // erase returns the next entry, so the iterator is advanced only in the other branch.
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace ostrelle
