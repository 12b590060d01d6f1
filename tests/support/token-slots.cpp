/*
 * Finds a token's slot by going through the slots the library lists for one driver.
 */
#include "token-slots.h"

#include <vector>

#include "velk-pkcs11-slots.h"

namespace tolvane::test {

int32_t slotOfTokenLabel(const QString &modulePath, const std::string &tokenLabel)
{
    velk::kxsigner::pkcs11::SignerContext context;
    context.library = "softhsm";
    context.driverPath = modulePath;
    std::vector<velk::kxsigner::pkcs11::PKCS11Card> cards;
    velk::kxsigner::pkcs11::listAvailablePKCS11Slots(&context, &cards);
    for (const auto &card : cards) {
        // The first match wins when several tokens carry the same label.
        if (card.tokenLabel == tokenLabel)
            return card.slotId;
    }
    return -1;
}

} // namespace tolvane::test
