#pragma once

// A wall clock for this test process that, while started, reads an hour before the next midnight
// (UTC) at its first `readsBeforeMidnight` reads and past midnight at every later read: where
// midnight falls is set by the order of the reads, never by how long the code between them takes.
// Before and after its jump the clock runs at its real pace. Only CLOCK_REALTIME and gettimeofday
// are changed; the monotonic clocks keep their real values.

namespace tolvane::test {

void startWallClockBeforeMidnight(int readsBeforeMidnight);
void stopWallClock();

} // namespace tolvane::test
