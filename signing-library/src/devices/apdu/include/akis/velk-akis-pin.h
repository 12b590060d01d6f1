#pragma once

// Holder PIN changes on the AKIS card in the reader at a slot (1-based position in the
// PC/SC reader list). Each call opens and ends its own card session.

#include <string>

namespace velk::kxsigner::pcsc {

// Sets a new holder PIN under the security officer PIN (also unblocks a locked PIN).
// 0 on success; 2 (no PC/SC context or reader list); 8 (no reader at the slot); the PC/SC
// code of a failed connection; the SELECT MF status word; 73 (application, security officer
// PIN or RESET RETRY COUNTER refused); 27 (a PIN too long to send); 12 (unexpected failure).
unsigned long resetPin(int slot, const std::string &soPin, const std::string &newPin);

// Replaces the holder PIN. As resetPin, with 27 when the current PIN is refused (or a PIN is
// too long to send) and 73 when CHANGE REFERENCE DATA is refused.
unsigned long changePin(int slot, const std::string &oldPin, const std::string &newPin);

} // namespace velk::kxsigner::pcsc
