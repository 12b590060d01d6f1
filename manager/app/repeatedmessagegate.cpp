#include "repeatedmessagegate.h"

RepeatedMessageGate::RepeatedMessageGate(std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent), interval(interval), now(&Clock::now)
{
}

bool RepeatedMessageGate::admits(const QString &message)
{
    const Clock::time_point at = now();
    // A message not written for an interval is forgotten: the table holds only recent ones.
    for (auto entry = lastWritten.begin(); entry != lastWritten.end();)
        entry = at - entry.value() >= interval ? lastWritten.erase(entry) : std::next(entry);
    if (lastWritten.contains(message))
        return false;
    lastWritten.insert(message, at);
    return true;
}

void RepeatedMessageGate::setClock(std::function<Clock::time_point()> clock)
{
    now = std::move(clock);
}
