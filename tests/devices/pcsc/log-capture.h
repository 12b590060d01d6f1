#pragma once

// The log capture under the name the smart-card suites use.

#include "log-record-capture.h"

namespace tolvane::test {

using PcscLogCapture = LogRecordCapture;

} // namespace tolvane::test
