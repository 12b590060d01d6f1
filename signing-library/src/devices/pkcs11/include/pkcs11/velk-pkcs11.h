#pragma once

// PKCS#11 layer: the per-operation context, loading and initialising a vendor module,
// sessions and login. Log records go to the logger "default" with the prefix "PKCS11 : ".
//
// Every token operation runs one module cycle on one context:
//   load, initialise, (resolve the slot), open a session, (log in), the operation's calls,
//   (log out), end the session, finalise, unload.
//
// Module cycle lock. Two threads must never finalise a module under each other, so a cycle
// is exclusive per module file within the process:
//   - loadPKCS11LibraryDynamically() takes the module's cycle lock for the context, waiting
//     while a context on another thread holds it (a context that already holds it, e.g. one
//     reused for a second operation, does not wait; a thread never waits for itself);
//   - finalize() and unloadPKCS11LibraryDynamically() give it back, and so does the
//     context's destruction; a failed load gives it back at once.
// Hence an operation:
//   - starts with loadPKCS11LibraryDynamically(), also on a context used before;
//   - calls C_Finalize only through finalize(ctx), never through ctx->functions directly;
//   - ends with finalize() and/or unloadPKCS11LibraryDynamically() on every path;
//   - may put a ModuleCycle guard on its stack, which ends a cycle that an unexpected exit
//     left open (see ModuleCycle below).
//
// Initialisation time-out. A module whose C_Initialize did not answer within 5 seconds is
// not called again while that call runs: later initialisations of it fail at once
// (initialized stays false, nothing is started in the module), and loading it again does
// not call its C_GetFunctionList. Once the late call returns, the next initialisation tries
// the module again (a slow token or daemon may be ready by then); the late call is logged
// with the time it took. Operations must test ctx->initialized after
// initializePKCS11AfterLoadingLibrary() and then make no call into the module; the code
// they report for that case is PKCS11_NOT_INITIALIZED.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include "velk-certificate.h"
#include "velk-signature.h"

namespace velk::kxsigner::pkcs11 {

// ---- Codes ---------------------------------------------------------------------------------

// The layer's own results (besides the module's CK_RV passed through).
constexpr CK_RV PKCS11_GENERAL_ERROR = CKR_GENERAL_ERROR;                  // 5: resolved slot id negative
constexpr CK_RV PKCS11_ARGUMENTS_BAD = CKR_ARGUMENTS_BAD;                  // 7: nothing to work on
constexpr CK_RV PKCS11_SESSION_HANDLE_INVALID = CKR_SESSION_HANDLE_INVALID; // 179: no session
constexpr CK_RV PKCS11_TOKEN_NOT_PRESENT = CKR_TOKEN_NOT_PRESENT;          // 224: no slot / no key found
// Initialisation did not succeed (time-out, refusal): the module is not called further.
constexpr CK_RV PKCS11_NOT_INITIALIZED = CKR_CRYPTOKI_NOT_INITIALIZED;     // 400
// An attribute whose reported length is unusable (CK_UNAVAILABLE_INFORMATION with CKR_OK,
// or above MAX_ATTRIBUTE_LENGTH).
constexpr CK_RV PKCS11_ATTRIBUTE_LENGTH_INVALID = CKR_ATTRIBUTE_VALUE_INVALID; // 0x13

// Response codes this layer returns or throws.
constexpr int ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND = 23;
constexpr int ERROR_INVALID_PIN = 27;
constexpr int ERROR_INVALID_DIGEST = 41;  // a raw PKCS#1 digest that is not 32 bytes (SHA-256)
constexpr int ERROR_CANNOT_OPEN_CERTIFICATE_STORAGE = 32;
constexpr int ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES = 33;
constexpr int ERROR_CANNOT_LOAD_DRIVER = 37;
constexpr int ERROR_PIN_LOCKED = 38;
constexpr int ERROR_PIN_EXPIRED = 39;
constexpr int ERROR_NO_PUBLIC_KEY_FOUND = 42;
constexpr int ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE = 516;

// Longest C_Initialize wait, in seconds.
constexpr int32_t INITIALIZE_TIMEOUT_SECONDS = 5;

// ---- Records -------------------------------------------------------------------------------

namespace detail {
class ModuleCycleHold;
}

// The state of one PKCS#11 operation. Its maker default-constructs it, sets what the
// operation needs, runs the operation and destroys it. The function list belongs to the
// module, the certificate to the caller. The destructor and the assignment clear the bytes of
// the PIN they drop.
struct SignerContext {
    std::string reserved;             // never read or written
    std::string library;              // library name from the smart-card configuration (logs, "akisp11")
    QString driverPath;               // absolute path of the module file
    CK_FUNCTION_LIST_PTR functions = nullptr; // set by loading; not owned
    CK_SESSION_HANDLE session = 0;    // the open session; 0 = none; not reset when it ends
    bool initialized = false;         // C_Initialize succeeded within the time limit
    std::string pin;                  // user PIN for C_Login
    int32_t slotId = 0;               // widened with its sign to CK_SLOT_ID
    int32_t slotIndexHint = 0;        // 1-based position among token-present slots; 0 = none
    QString tokenLabelHint;           // token label to look for; empty = none
    velk::x509::Certificate *certificate = nullptr; // the key's certificate (signing); not owned
    // Set when the module's host could not open this signing cycle: the code its later steps throw.
    int hostRefusal = 0;

    // The module cycle lock while this context holds it (see the top of this header).
    std::shared_ptr<detail::ModuleCycleHold> cycle;

    SignerContext() = default;
    SignerContext(const SignerContext &) = default;
    SignerContext &operator=(const SignerContext &other);
    ~SignerContext();
};

// One PKCS#11 slot with its token, or a reader record turned into one.
struct PKCS11Card {
    std::string terminal;     // slot description reduced to ASCII letters, digits and blanks
    std::string tokenLabel;   // token label without surrounding NUL, tab, CR, LF and blanks
    QString driverPath;       // module path of the listing context
    std::string library;      // library name of the listing context
    int32_t slotId = 0;       // low 32 bits of the PKCS#11 slot id
    // The four flags of the PC/SC reader record it came from; all false from slot listing.
    bool firstFlag = false;
    bool isCardInserted = false;
    bool providesPINReader = false;
    bool isTCKK = false;
};

// Token description read by getTokenInfo: the fixed-width texts without trailing blanks and NULs.
struct TokenInfo {
    std::string label;
    std::string manufacturerID;
    std::string serialNumber;
    std::string model;
};

// Ends the context's module cycle when it goes out of scope while the context still holds the
// cycle lock, that is on an exit that no closing step took (an exception, or a caller that
// stops between the certificate lookup and the signing call): endModuleCycle. A cycle that
// its own steps ended is left alone. It does not take the lock: loadPKCS11LibraryDynamically
// does.
class ModuleCycle {
public:
    explicit ModuleCycle(SignerContext *context) : context_(context) {}
    ~ModuleCycle();
    ModuleCycle(const ModuleCycle &) = delete;
    ModuleCycle &operator=(const ModuleCycle &) = delete;

private:
    SignerContext *context_;
};

// Gives the context's module cycle lock back, if it holds it. Safe to call more than once.
void releaseModuleCycle(SignerContext *context);

// How an operation gives up once its module is loaded: endSession, finalize and
// unloadPKCS11LibraryDynamically, each once, their results not examined (no logout: ending
// the session ends the login). Gives the cycle lock back.
void endModuleCycle(SignerContext *context);

// True while an initialisation of the module at this path that timed out has not returned
// (the module is not called until it does).
bool isModuleBlocked(const QString &driverPath);

} // namespace velk::kxsigner::pkcs11

Q_DECLARE_METATYPE(velk::kxsigner::pkcs11::SignerContext)

// ---- Module, session and login (global functions) ------------------------------------------
// Each takes a context (not null unless stated) and returns a CK_RV: 0, the module's code
// passed through, or one of the layer's codes above. None throws.

// Loads the module at driverPath (RTLD_NOW) and sets functions; takes the cycle lock.
// 0, or 37 (ERROR_CANNOT_LOAD_DRIVER). The module stays loaded in the process.
CK_RV loadPKCS11LibraryDynamically(velk::kxsigner::pkcs11::SignerContext *context);

// Ends the context's use of the module (which stays loaded) and gives the cycle lock back.
// 0, or 7 when functions is null. functions keeps its value.
CK_RV unloadPKCS11LibraryDynamically(velk::kxsigner::pkcs11::SignerContext *context);

// Runs C_Initialize on a worker thread, waits at most 5 seconds and sets initialized.
// Always 0: the outcome is in initialized.
CK_RV initializePKCS11AfterLoadingLibrary(velk::kxsigner::pkcs11::SignerContext *context);

// Worker and time-out handler handed to velk::thread::executeMethodWithTimeout; both
// receive its TaskWaitContext, whose argument is the SignerContext.
void *asyncInitializePKCS11(void *waitContext);
void asyncInitializePKCS11Timeout(void *waitContext);

// Opens a read-write serial session on slotId and sets session. The C_OpenSession code
// when it fails, otherwise the C_GetSessionInfo code.
CK_RV openSessionOnProvidedSlotOfSmartCard(velk::kxsigner::pkcs11::SignerContext *context);

// C_Login as the user with pin, mapped by the login code table:
// CKR_OK / CKR_USER_ALREADY_LOGGED_IN -> 0; PIN locked 164, expired 163, incorrect 160
// (each logged); any other value unchanged.
CK_RV loginToSmartCardAfterStartingSessionOnSlot(velk::kxsigner::pkcs11::SignerContext *context);

// C_Logout: 0, 179 without a session, CKR_USER_NOT_LOGGED_IN (257, not logged), or the code.
CK_RV logout(velk::kxsigner::pkcs11::SignerContext *context);

// C_CloseSession: 0, 179 without a session, or the code. session is not reset.
CK_RV endSession(velk::kxsigner::pkcs11::SignerContext *context);

// C_Finalize(NULL) and its result, then gives the cycle lock back. Does not call the module
// when it was not initialised by this context (PKCS11_NOT_INITIALIZED) or has no function
// list (7).
CK_RV finalize(velk::kxsigner::pkcs11::SignerContext *context);

// Logs "Error at <text> with code <rv>" when rv is not 0.
void checkReturnValue(CK_RV rv, const char *text);

// The first `length` bytes up to, not including, the first NUL; empty for length <= 0.
std::string CKBYTEtoString(const unsigned char *bytes, int32_t length);
// Exactly `length` bytes, NULs included; empty for length <= 0.
std::string CKUTF8CHARtoString(const unsigned char *bytes, int32_t length);
// A malloc'd copy of the text's bytes without terminator (at least one byte is allocated);
// the caller frees it with free. Null only when the memory cannot be had.
CK_UTF8CHAR *String_To_CK_UTF8CHAR(const std::string &text);
