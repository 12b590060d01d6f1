#pragma once

// Records the toolkit's messages (qDebug .. qCritical) while an object of this class lives.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tolvane::test {

class QtMessageCapture {
public:
    struct Message {
        QtMsgType type;
        QString text;
    };

    QtMessageCapture();
    ~QtMessageCapture();
    QtMessageCapture(const QtMessageCapture &) = delete;
    QtMessageCapture &operator=(const QtMessageCapture &) = delete;

    QList<Message> messages() const;
    // Texts of the messages of that type, in order.
    QStringList texts(QtMsgType type) const;
    bool has(QtMsgType type, const QString &text) const { return texts(type).contains(text); }
    int countContaining(const QString &part) const;
    QString dump() const;
};

} // namespace tolvane::test
