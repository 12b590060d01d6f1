#include "httprecordbound.h"

#include <QtGlobal>

namespace ostrelle {

RecordBound::RecordBound(const char *what, std::chrono::milliseconds interval)
    : what(what), interval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval))
{
}

bool RecordBound::admit()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto due = next.load();
    if (now >= due && next.compare_exchange_strong(due, now + interval.count()))
        return true;
    ++heldBack;
    return false;
}

void RecordBound::reportHeldBack()
{
    const unsigned long long count = heldBack.exchange(0);
    if (count > 0)
        qWarning("HttpListener: %llu more %s not recorded one by one", count, what);
}

void ConnectionRecords::reportHeldBack()
{
    for (RecordBound *bound : {&otherUsers, &overBudget, &poolFull, &acceptErrors, &handshakes})
        bound->reportHeldBack();
}

} // namespace ostrelle
