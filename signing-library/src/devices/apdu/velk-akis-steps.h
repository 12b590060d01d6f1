#pragma once

// Steps that every AKIS card operation takes on the connected card.

#include "velk-pcsc.h"

namespace velk::kxsigner::pcsc::detail {

// SELECT MF and the identity-card check both answered 0.
bool identityCardFlag(const CardConnection &connection);

// SELECT MF again, then the e-signature application: the first non-zero result, else 0.
unsigned long selectESignatureApplication(const CardConnection &connection, bool isTCKK);

} // namespace velk::kxsigner::pcsc::detail
