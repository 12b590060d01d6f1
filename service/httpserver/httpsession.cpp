/*
 * Implements a counted handle on heap data. Constructing with storage allocates the data with a
 * count of one, copying and assigning raise the count, and release lowers it and deletes the data
 * at zero. The values and the last access time are read under the data's read lock and changed
 * under its write lock, so handles in different threads can share them. A null handle owns
 * nothing: its reads give empty results and its writes are dropped.
 */
#include "httpsession.h"

#include <QUuid>
#include <QtDebug>

#include "base/logging/velk-test-seams.h"

namespace ostrelle {

HttpSession::HttpSession(bool canStore)
{
    if (!canStore)
        return;
    dataPtr = new HttpSessionData;
    dataPtr->lastAccess = velk::testseams::nowMSecsSinceEpoch();
    dataPtr->refCount = 1;
    dataPtr->id = QUuid::createUuid().toString().toLocal8Bit();
}

HttpSession::HttpSession(const HttpSession &other) : dataPtr(other.dataPtr)
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->refCount++;
}

HttpSession &HttpSession::operator=(const HttpSession &other)
{
    HttpSessionData *previous = dataPtr;
    dataPtr = other.dataPtr;
    if (dataPtr) {
        QWriteLocker locker(&dataPtr->lock);
        dataPtr->refCount++;
        // Assignment counts as an access and restarts the idle time; copy construction leaves it
        // as it is.
        dataPtr->lastAccess = velk::testseams::nowMSecsSinceEpoch();
    }
    // The new share is taken before the old one goes, so that assigning a handle of the same
    // session (itself included) never frees the data.
    release(previous, false);
    return *this;
}

HttpSession::~HttpSession()
{
    release(dataPtr, true);
}

void HttpSession::release(HttpSessionData *data, bool withMessage)
{
    if (!data)
        return;
    // The count is copied out so that the locker has let go of the lock before the delete below
    // destroys that lock with the data.
    int refCount;
    {
        QWriteLocker locker(&data->lock);
        refCount = --data->refCount;
    }
    if (refCount == 0) {
        if (withMessage)
            qDebug("HttpSession: deleting data");
        delete data;
    }
}

QByteArray HttpSession::getId() const
{
    // Read without the lock: the id is set at construction, before the data is shared, and is not
    // changed afterwards.
    return dataPtr ? dataPtr->id : QByteArray();
}

void HttpSession::set(const QByteArray &key, const QVariant &value)
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->values.insert(key, value);
}

void HttpSession::remove(const QByteArray &key)
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->values.remove(key);
}

QVariant HttpSession::get(const QByteArray &key) const
{
    if (!dataPtr)
        return QVariant();
    QReadLocker locker(&dataPtr->lock);
    // A missing key gives an invalid QVariant, as a null session does; contains tells a missing
    // key from a stored invalid value.
    return dataPtr->values.value(key);
}

bool HttpSession::contains(const QByteArray &key) const
{
    if (!dataPtr)
        return false;
    QReadLocker locker(&dataPtr->lock);
    return dataPtr->values.contains(key);
}

QMap<QByteArray, QVariant> HttpSession::getAll() const
{
    if (!dataPtr)
        return {};
    QReadLocker locker(&dataPtr->lock);
    // The caller gets a snapshot: later changes to the session do not show in the returned map.
    return dataPtr->values;
}

qint64 HttpSession::getLastAccess() const
{
    if (!dataPtr)
        return 0;
    QReadLocker locker(&dataPtr->lock);
    return dataPtr->lastAccess;
}

void HttpSession::setLastAccess()
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->lastAccess = velk::testseams::nowMSecsSinceEpoch();
}

} // namespace ostrelle
