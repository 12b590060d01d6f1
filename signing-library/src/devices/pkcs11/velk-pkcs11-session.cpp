// Sessions, login and the small converters of the PKCS#11 layer.

#include <cstdlib>
#include <cstring>

#include <QtGlobal>

#include <easylogging++.h>

#include "velk-pkcs11.h"

using velk::kxsigner::pkcs11::SignerContext;

namespace {

// Logs a text on the logger and writes the same text as a toolkit message.
void logLoginResult(bool success, const char *text)
{
    if (success) {
        LOG(INFO) << "PKCS11 : " << text;
        // The text goes through "%s" so that a percent sign in it is not read as a format
        // directive.
        qInfo("%s", text);
    } else {
        LOG(ERROR) << "PKCS11 : " << text;
        qWarning("%s", text);
    }
}

// What logout and endSession answer before calling the module: 179 without a session (logged,
// with the text both share), 7 without a function list, else 0.
CK_RV sessionMissing(const SignerContext *context)
{
    // Zero means "no session", the value openSessionOnProvidedSlotOfSmartCard stores before it
    // tries to open one. The null test has to come first, because the rest of the function reads
    // the context.
    if (!context || context->session == 0) {
        LOG(ERROR) << "No session handle is provided to logout";
        return velk::kxsigner::pkcs11::PKCS11_SESSION_HANDLE_INVALID;
    }
    if (!context->functions)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    return CKR_OK;
}

} // namespace

CK_RV openSessionOnProvidedSlotOfSmartCard(SignerContext *context)
{
    if (!context || !context->functions)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    LOG(INFO) << "PKCS11 : " << "Starting session on PKCS11 device";
    // The slot id is widened with its sign, as the module handed it out.
    const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(static_cast<int64_t>(context->slotId));
    // A failed open must not leave an earlier operation's handle to be closed.
    context->session = 0;
    // PKCS#11 requires CKF_SERIAL_SESSION on every open; CKF_RW_SESSION asks for read/write
    // access. No notification callback is registered, hence the two null pointers.
    CK_RV rv = context->functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                 &context->session);
    if (rv != CKR_OK) {
        LOG(ERROR) << "PKCS11 : " << "Cannot start session on PKCS11 device due to code " << rv;
        return rv;
    }
    LOG(INFO) << "PKCS11 : " << "Started session on PKCS11 device successfully";

    CK_SESSION_INFO info;
    // Zeroed so that the log lines below print defined values even when C_GetSessionInfo fails and
    // fills in nothing.
    std::memset(&info, 0, sizeof info);
    rv = context->functions->C_GetSessionInfo(context->session, &info);
    LOG(INFO) << "PKCS11 : " << "Session Info RV: " << rv;
    LOG(INFO) << "PKCS11 : " << "Session ID: " << context->session;
    LOG(INFO) << "PKCS11 : " << "Session flags: " << info.flags;
    LOG(INFO) << "PKCS11 : " << "Session slot ID: " << info.slotID;
    LOG(INFO) << "PKCS11 : " << "Session state: " << info.state;
    LOG(INFO) << "PKCS11 : " << "Session ul device error: " << info.ulDeviceError;
    // This is the result of C_GetSessionInfo, not of the open. An error here can therefore come
    // with a live handle in context->session, which endSession can still close.
    return rv;
}

CK_RV loginToSmartCardAfterStartingSessionOnSlot(SignerContext *context)
{
    if (!context || !context->functions)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    // Every byte of the PIN, with its length (an empty PIN is an empty text); the module only reads them.
    const CK_ULONG length = context->pin.size();
    auto *pin = reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(context->pin.c_str()));
    const CK_RV rv = context->functions->C_Login(context->session, CKU_USER, pin, length);
    switch (rv) {
    case CKR_OK:
    // Login state in PKCS#11 is shared by all sessions an application has on a token, so an
    // earlier login already covers this session. It is reported as CKR_OK, and callers cannot tell
    // the two cases apart.
    case CKR_USER_ALREADY_LOGGED_IN:
        logLoginResult(true, "Successfully logged in to the smartcard");
        return CKR_OK;
    case CKR_PIN_LOCKED:
        logLoginResult(false, "Provided PIN is locked");
        return rv;
    case CKR_PIN_EXPIRED:
        logLoginResult(false, "Provided PIN is expired");
        return rv;
    case CKR_PIN_INCORRECT:
        logLoginResult(false, "Provided PIN is incorrect");
        return rv;
    // Other codes reach the caller unchanged and without a log line from this function.
    default:
        return rv;
    }
}

CK_RV logout(SignerContext *context)
{
    const CK_RV missing = sessionMissing(context);
    if (missing != CKR_OK)
        return missing;
    const CK_RV rv = context->functions->C_Logout(context->session);
    // Returned as it is but not logged as an error: there was no login to end, and the caller can
    // still see the code.
    if (rv == CKR_USER_NOT_LOGGED_IN)
        return rv;
    if (rv == CKR_OK) {
        LOG(INFO) << "PKCS11 : " << "Successfully logged out from the smart card";
        return rv;
    }
    LOG(ERROR) << "PKCS11 : " << "Cannot log out from the smart card due to code " << rv;
    return rv;
}

CK_RV endSession(SignerContext *context)
{
    const CK_RV missing = sessionMissing(context);
    if (missing != CKR_OK)
        return missing;
    // Closing an application's last session on a token also ends its login there, so a separate
    // logout has to come before this call, while the handle is still valid.
    const CK_RV rv = context->functions->C_CloseSession(context->session);
    if (rv == CKR_OK) {
        LOG(INFO) << "PKCS11 : " << "Successfully ended the session on the smart card";
        return rv;
    }
    LOG(ERROR) << "PKCS11 : " << "Cannot end session with ID " << context->session << " due to error code " << rv;
    return rv;
}

// Only logs: the code is not returned or thrown, so a caller that must stop on failure has to test
// rv itself. A null text is printed as an empty one.
void checkReturnValue(CK_RV rv, const char *text)
{
    if (rv != CKR_OK)
        LOG(ERROR) << "PKCS11 : " << "Error at " << (text ? text : "") << " with code " << rv;
}

std::string CKBYTEtoString(const unsigned char *bytes, int32_t length)
{
    if (!bytes || length <= 0)
        return std::string();
    // Stops at the first zero byte within length, so the input needs no terminator. With length 4,
    // the bytes 'A', 'B', 0, 'C' give "AB", while four non-zero bytes are all kept.
    const auto *end = static_cast<const unsigned char *>(std::memchr(bytes, 0, static_cast<size_t>(length)));
    const size_t count = end ? static_cast<size_t>(end - bytes) : static_cast<size_t>(length);
    return std::string(reinterpret_cast<const char *>(bytes), count);
}

std::string CKUTF8CHARtoString(const unsigned char *bytes, int32_t length)
{
    if (!bytes || length <= 0)
        return std::string();
    // Unlike CKBYTEtoString, this keeps all length bytes, including zeros and trailing blanks. A
    // 32-byte blank-padded label holding "KEY" comes back with its 29 blanks.
    return std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
}

// The caller owns the buffer and must release it with free(). No terminator is added, so the
// length has to be passed along separately from text.size().
CK_UTF8CHAR *String_To_CK_UTF8CHAR(const std::string &text)
{
    // At least one byte is requested because malloc(0) may return null; a null result thus always
    // means that the allocation failed.
    auto *buffer = static_cast<CK_UTF8CHAR *>(std::malloc(text.empty() ? 1 : text.size()));
    if (buffer && !text.empty())
        std::memcpy(buffer, text.data(), text.size());
    return buffer;
}
