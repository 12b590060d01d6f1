#include "httprecordbound.h"

#include <QtGlobal>

namespace ostrelle {

void ConnectionRecords::reportHeldBack()
{
    for (RecordBound *bound : {&otherUsers, &overBudget, &poolFull, &acceptErrors, &handshakes}) {
        if (const unsigned long long count = bound->takeHeldBack(); count > 0)
            qWarning("HttpListener: %llu more %s not recorded one by one", count, bound->what());
    }
}

} // namespace ostrelle
