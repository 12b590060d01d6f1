#pragma once

// A wall clock for this test process that, while started, begins half a second before the next
// midnight (UTC) and runs a thousand times too fast. Only CLOCK_REALTIME and gettimeofday are
// changed; the monotonic clocks keep their real values.

namespace tolvane::test {

void startFastWallClock();
void stopFastWallClock();

} // namespace tolvane::test
