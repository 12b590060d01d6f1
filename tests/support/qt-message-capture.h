#pragma once

// Records the toolkit's messages (qDebug .. qFatal) of every thread while an object of this
// class lives. Captures may nest or overlap: each one sees every message of its own lifetime.

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tolvane::test {

class QtMessageCapture {
public:
    QtMessageCapture();
    ~QtMessageCapture();
    QtMessageCapture(const QtMessageCapture &) = delete;
    QtMessageCapture &operator=(const QtMessageCapture &) = delete;

    // Texts of all messages, in order.
    QStringList messages() const;
    // Texts of the messages of that type, in order.
    QStringList texts(QtMsgType type) const;
    bool has(QtMsgType type, const QString &text) const { return texts(type).contains(text); }
    // Texts that contain the part.
    QStringList containing(const QString &part) const { return messages().filter(part); }
    bool contains(const QString &part) const { return !containing(part).isEmpty(); }
    int countContaining(const QString &part) const { return int(containing(part).size()); }
    // One line per message: type, then text.
    QString dump() const;
    void clear();

    struct Message {
        QtMsgType type;
        QString text;
    };

private:
    QList<Message> recorded() const;
    QList<Message> messages_;
};

} // namespace tolvane::test
