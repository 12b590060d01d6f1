// Opening and closing steps of the token operations, and the search of all token objects.

#include <easylogging++.h>

#include "velk-pkcs11-admin-cycle.h"
#include "velk-pkcs11-objects.h"

namespace velk::kxsigner::pkcs11::detail {

// Callers must catch by type: the PIN conditions named here leave as an int, other codes as an
// unsigned long, and a handler for one does not catch the other.
void throwLoginCode(CK_RV rv)
{
    switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
        throw ERROR_INVALID_PIN;
    case CKR_PIN_EXPIRED:
        throw ERROR_PIN_EXPIRED;
    case CKR_PIN_LOCKED:
        throw ERROR_PIN_LOCKED;
    default:
        throw static_cast<unsigned long>(rv);
    }
}

// Works in the order load, initialise, open session, log in. Each failure undoes what was done
// before it, so the caller has closing steps to run only after a 0.
int openAndLogin(SignerContext *context, Opening opening)
{
    const char *sessionFailure = opening == Opening::VerifyPin
                                     ? "Cancelling login - Cannot start session on smart card due to "
                                     : "Cancelling list of objects - Cannot start session on smart card due to ";
    // A context reused from an earlier operation must not hand its stale handle to the module.
    context->session = 0;

    if (loadPKCS11LibraryDynamically(context) != CKR_OK) {
        unloadPKCS11LibraryDynamically(context);
        return ERROR_CANNOT_LOAD_DRIVER;
    }
    // Its return value is CKR_OK on failure as well, so the outcome is read from
    // context->initialized.
    initializePKCS11AfterLoadingLibrary(context);
    if (!context->initialized) {
        // Nothing more is called in the module: no session to end, no C_Finalize.
        LOG(ERROR) << "PKCS11 : " << sessionFailure << PKCS11_NOT_INITIALIZED;
        unloadPKCS11LibraryDynamically(context);
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }

    const CK_RV sessionResult = openSessionOnProvidedSlotOfSmartCard(context);
    if (sessionResult != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << sessionFailure << sessionResult;
        // Cleaning up before the throw gives the lock back; the ModuleCycle guard in runLoggedIn
        // then finds nothing held and does not end the cycle twice.
        endModuleCycle(context);
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }
    LOG(INFO) << "PKCS11 : " << "Slot ID (0): " << context->slotId;
    LOG(INFO) << "PKCS11 : " << "Session handle (0): " << context->session;

    const CK_RV loginResult = loginToSmartCardAfterStartingSessionOnSlot(context);
    if (loginResult == CKR_OK)
        return 0;
    if (opening == Opening::VerifyPin)
        LOG(ERROR) << "PKCS11 : " << "Cannot login due to error code " << loginResult;
    else
        LOG(ERROR) << "PKCS11 : " << "Cancelling signing due to error code " << loginResult;
    endModuleCycle(context);
    // For VerifyPin a wrong PIN, 0xA0, comes back as 160, where the other operations throw the int
    // 27.
    if (opening == Opening::VerifyPin)
        return static_cast<int>(loginResult);
    throwLoginCode(loginResult);
}

void closeAfterLogin(SignerContext *context, Closing closing)
{
    logout(context);
    if (closing == Closing::Unload) {
        endModuleCycle(context);
        return;
    }
    // finalize also releases the module cycle lock, so it comes last: ending the session after it
    // would reach a module that another cycle may already be using.
    endSession(context);
    finalize(context);
}

CK_RV findAllTokenObjects(SignerContext *context, std::vector<CK_OBJECT_HANDLE> *handles)
{
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE allTokenObjects[] = {{CKA_TOKEN, &onToken, sizeof onToken}};
    // findPKCS11Object lets the module write up to MAX_FOUND_OBJECTS handles, so the vector gets
    // that size before its data pointer is passed.
    handles->assign(MAX_FOUND_OBJECTS, 0);
    CK_ULONG found = 0;
    const CK_RV rv = findPKCS11Object(context, allTokenObjects, 1, &found, handles->data());
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot retrieve the list of objects from smartcard";
        handles->clear();
        return rv;
    }
    handles->resize(found); // the search never reports more than its room
    return CKR_OK;
}

} // namespace velk::kxsigner::pkcs11::detail
