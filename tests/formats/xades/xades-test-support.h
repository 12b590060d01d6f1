#pragma once

// Shared pieces of the XAdES tests: the token slot and reading the signed document; with
// them, xmlsec1 verification (verifiers.h) and what a call threw (thrown-code.h).

#include <cstdint>
#include <string>

#include <QByteArray>

#include "test-support.h"
#include "thrown-code.h"
#include "verifiers.h"

namespace tolvane::test {

// Slot id of the SoftHSM2 token with this label; -1 when there is none.
int32_t softHsmSlotOfToken(const std::string &tokenLabel);

// The text between the start tag of the element with this name (the first, or the one after
// `skip` others) and the following end tag of that name.
std::string elementText(const QByteArray &xml, const std::string &name, int skip = 0);

// Number of non-overlapping occurrences.
int countOf(const QByteArray &text, const QByteArray &part);

} // namespace tolvane::test
