#pragma once

#include <QByteArray>
#include <QMap>
#include <QReadWriteLock>
#include <QVariant>

namespace ostrelle {

// A handle on one session's data (id, values, last access); copies share the data. A null
// session has none.
class HttpSession {
public:
    explicit HttpSession(bool canStore = false);
    HttpSession(const HttpSession &other);
    HttpSession &operator=(const HttpSession &other);
    virtual ~HttpSession();

    QByteArray getId() const;
    bool isNull() const { return dataPtr == nullptr; }

    void set(const QByteArray &key, const QVariant &value);
    void remove(const QByteArray &key);
    QVariant get(const QByteArray &key) const;
    bool contains(const QByteArray &key) const;
    QMap<QByteArray, QVariant> getAll() const;
    qint64 getLastAccess() const;
    void setLastAccess();

private:
    struct HttpSessionData {
        QByteArray id;
        qint64 lastAccess = 0;
        int refCount = 0;
        QReadWriteLock lock;
        QMap<QByteArray, QVariant> values;
    };

    // Drops one handle's share; frees the data with the last one.
    static void release(HttpSessionData *data, bool withMessage);

    HttpSessionData *dataPtr = nullptr;
};

} // namespace ostrelle
