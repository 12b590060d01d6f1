#pragma once

#include <vector>

#include "velk-pkcs11.h"

namespace velk::kxsigner::detail {

// An "akisp11" slot whose terminal is that of the last "aetpkss1" slot is the same card seen
// twice: removes it (logged); the module's slot and the order of the rest stay.
void removeCardsSeenTwice(std::vector<velk::kxsigner::pkcs11::PKCS11Card> *cards);

} // namespace velk::kxsigner::detail
