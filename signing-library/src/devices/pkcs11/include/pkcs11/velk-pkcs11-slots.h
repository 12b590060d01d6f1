#pragma once

// Token-present slots of a module, choosing a slot by token label or position, and the
// signing certificates on a slot.

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "velk-certificate.h"
#include "velk-pkcs11.h"

// Lists the token-present slots (module loaded and initialised) into *cards, emptied first.
// 0 when at least one slot was listed; 224 when none; 7 for a null context or vector or a
// missing function list; or the module's C_GetSlotList code. A slot whose token information
// cannot be read is left out.
CK_RV listSlotsAfterLoadingLibrary(velk::kxsigner::pkcs11::SignerContext *context,
                                   std::vector<velk::kxsigner::pkcs11::PKCS11Card> *cards);

// Chooses a slot among the token-present ones and sets context->slotId: the best score of
// tokenLabelHint against the token labels (equal 100, one contains the other 80, both
// contain "safenet" 50; the first slot wins ties). Without a label hint, or when no label
// scores above 0: the slot at slotIndexHint (1-based) when it is in range, else the first.
// 0; 7 for a null context; 5 when the chosen slot id is negative; or the listing's code.
CK_RV resolveSlotUsingListSlots(velk::kxsigner::pkcs11::SignerContext *context);

// Unreached helpers kept with the module.
void printSlots(velk::kxsigner::pkcs11::SignerContext *context);
void printCertificates(velk::kxsigner::pkcs11::SignerContext *context);
std::string charToString2(unsigned char byte);

namespace velk::kxsigner::pkcs11 {

// Score of a token label against a label hint, both normalised (trimmed, runs of blanks
// made one) and compared in lower case: 100, 80, 50 or 0 as above.
int tokenLabelScore(const QString &hint, const QString &label);

// One whole cycle: lists the module's token-present slots into *cards (emptied first when
// the module initialises). 0, or 37 when the module cannot be loaded (vector unchanged).
// A module that does not initialise lists nothing. Never throws.
int listAvailablePKCS11Slots(SignerContext *context, std::vector<PKCS11Card> *cards);

// One whole cycle: appends the certificates of one slot to *certificates. The slot is chosen
// with resolveSlotUsingListSlots when tokenLabelHint or slotIndexHint is set, otherwise it is
// context->slotId. Returns 0; every failure throws the int 33
// (ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES).
int listCertificatesOnSmartCardSlot(SignerContext *context, std::vector<velk::x509::Certificate> *certificates);

} // namespace velk::kxsigner::pkcs11
