#pragma once

// Command requests against the SoftHSM2 fixture's tokens. Kept apart from the fixture's header:
// QJsonObject brings Qt's keyword macros, which the fixture's users need not see.

#include <QByteArray>
#include <QJsonObject>

#include "softhsm-fixture.h"

namespace tolvane::test {

// A signing command's request with the first token's PIN and signer certificate ("softhsm2" in
// the test configuration); extra keys are added or replace the defaults.
QJsonObject softHsmSigningRequest(const SoftHsmFixture &hsm, int slot, const char *action, const QByteArray &data,
                                  const char *jobUUID, const QJsonObject &extra = {});

} // namespace tolvane::test
