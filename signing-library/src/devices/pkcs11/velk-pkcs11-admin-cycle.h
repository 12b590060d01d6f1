#pragma once

// The module cycle of the token operations that log in (administration and storing), the
// thrown form of a refused login (shared with signing), and the search of all token objects.

#include <p11-kit/pkcs11.h>

#include <vector>

#include "velk-pkcs11.h"

namespace velk::kxsigner::pkcs11::detail {

// Throws a refused login's code: 0xA0 and 0xA1 as the int 27, 0xA3 as the int 39, 0xA4 as
// the int 38, anything else as the unsigned long itself.
[[noreturn]] void throwLoginCode(CK_RV rv);

enum class Opening {
    VerifyPin, // a refused login is returned, not thrown
    Objects,   // every other operation
};

enum class Closing {
    Finalise, // logout, endSession, finalise (administration)
    Unload,   // the same, then the unload step (storing)
};

// Loads and initialises the module, opens a session on slotId and logs in.
// 0: logged in, the module cycle lock held. Otherwise the operation returns this code at
// once (37, or for VerifyPin the login code), everything already cleaned up. Throws the int
// 33 (no session, or the module did not initialise) and the login codes after clean-up.
int openAndLogin(SignerContext *context, Opening opening);

// The closing steps, each once, their results not examined. Gives the lock back.
void closeAfterLogin(SignerContext *context, Closing closing);

// One whole logged-in operation: openAndLogin; when that gives 0, the work (which returns the
// operation's result) and then the closing steps. Otherwise the opening's code; 7 for a null
// context. A ModuleCycle guard ends the cycle should the work leave by an exception.
template <typename Work>
int runLoggedIn(SignerContext *context, Opening opening, Closing closing, Work work)
{
    if (!context)
        return static_cast<int>(PKCS11_ARGUMENTS_BAD);
    ModuleCycle cycle(context);
    const int opened = openAndLogin(context, opening);
    if (opened != 0)
        return opened;
    const int result = work();
    closeAfterLogin(context, closing);
    return result;
}

// Every token object of the session through the object search (which logs each one), at most
// MAX_FOUND_OBJECTS, into *handles. The search's code; a failure is logged.
CK_RV findAllTokenObjects(SignerContext *context, std::vector<CK_OBJECT_HANDLE> *handles);

} // namespace velk::kxsigner::pkcs11::detail
