#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

// Lets an identical message through at most once per interval; another message at once.
class RepeatedMessageGate : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    RepeatedMessageGate(std::chrono::milliseconds interval, QObject *parent);

    // Whether the message is to be written now; if so, it counts as written at this moment.
    bool admits(const QString &message);
    // Where the time comes from (tests).
    void setClock(std::function<Clock::time_point()> clock);

private:
    std::chrono::milliseconds interval;
    std::function<Clock::time_point()> now;
    QHash<QString, Clock::time_point> lastWritten;
};
