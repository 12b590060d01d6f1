#pragma once

#include <cstdint>
#include <string>

#include <QString>

namespace tolvane::test {

// Slot id of the token with this label among the slots the library lists for the PKCS#11
// module; -1 when there is none.
int32_t slotOfTokenLabel(const QString &modulePath, const std::string &tokenLabel);

} // namespace tolvane::test
