/*
 * Sets a new holder PIN in a card session, after a login either as security officer (reset) or
 * with the old PIN (change). Both entry points hand changeHolderPin a login function and a
 * callable for the final command, so they share the session, the MF selection and the exception
 * handling. `pending` holds the latest step's result for the catch block.
 */
#include "velk-akis-pin.h"

#include <easylogging++.h>

#include "velk-akis-codes.h"
#include "velk-apdu-akis.h"
#include "velk-apdu.h"
#include "velk-pcsc.h"

namespace velk::kxsigner::pcsc {

namespace akis = velk::tolvane::apdu::akis;

namespace {

using LoginStep = unsigned long (*)(SCARDHANDLE, const SCARD_IO_REQUEST *, const std::string &);

// SELECT MF, a login with the first PIN, then the PIN command; each only after the one
// before succeeded. Neither selects the e-signature application: both PINs belong to
// the card's "PKCS-15" application.
template <typename PinCommand>
unsigned long changeHolderPin(int slot, LoginStep login, const std::string &loginPin, PinCommand pinCommand)
{
    LOG(INFO) << "PCSC: " << "Listing smartcards defined on the system";
    CardSessionOptions options;
    options.wording = SessionWording::AtSlot;
    unsigned long pending = 0;
    try {
        const long result = runCardSession(
            slot,
            [&](const CardConnection &connection) -> long {
                const int selected = velk::tolvane::apdu::apdu_SelectMF(connection.card, connection.sendPci);
                if (selected != 0) {
                    LOG(ERROR) << "PCSC: " << "Cannot select MF" << selected;
                    // Recorded as well as returned, so that an exception raised later in the
                    // session still finds the selection's failure. The widening keeps a negative
                    // code non-zero, and casting it back to long restores it.
                    pending = akis::widenResult(selected);
                    return selected;
                }
                LOG(INFO) << "PCSC: " << "SelectMF successful";
                pending = login(connection.card, connection.sendPci, loginPin);
                // After a failed login the PIN command is not sent, and the login's code becomes
                // the result.
                if (pending == 0)
                    pending = pinCommand(connection);
                return static_cast<long>(pending);
            },
            options);
        return akis::widenResult(result);
    } catch (...) {
        return akis::widenResult(resultAfterException("Cannot perform Reset PIN", static_cast<long>(pending)));
    }
}

} // namespace

unsigned long resetPin(int slot, const std::string &soPin, const std::string &newPin)
{
    return changeHolderPin(slot, akis::apdu_LoginAsSecurityOfficer, soPin, [&](const CardConnection &connection) {
        return akis::apdu_SetPin(connection.card, connection.sendPci, newPin);
    });
}

// The old PIN is used twice: for the login, and again as part of the change command itself.
unsigned long changePin(int slot, const std::string &oldPin, const std::string &newPin)
{
    return changeHolderPin(slot, akis::apdu_LoginAsStandardUser, oldPin, [&](const CardConnection &connection) {
        return akis::apdu_ChangePin(connection.card, connection.sendPci, oldPin, newPin);
    });
}

} // namespace velk::kxsigner::pcsc
