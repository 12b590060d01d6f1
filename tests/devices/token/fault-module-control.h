#pragma once

// The fault module (fault-module.h) as a test program reaches it: its path, for the code under
// test to load, and its settings and call record.

#include <QString>

#include "fault-module.h"

namespace tolvane::test {

QString faultModulePath();
// The fault module's settings and call record, reset (the module is loaded on first use).
FaultModuleConfig *resetFaultModule();

} // namespace tolvane::test
