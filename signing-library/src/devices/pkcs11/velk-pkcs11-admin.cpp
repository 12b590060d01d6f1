// PIN verification, object listing and the token description.

#include <cstring>
#include <vector>

#include <QDebug>

#include <easylogging++.h>

#include "velk-pkcs11-admin-cycle.h"
#include "velk-pkcs11-admin.h"

namespace velk::kxsigner::pkcs11 {

// The login inside runLoggedIn is the whole check, so the work does nothing. 0 means that the PIN
// was accepted; a refused login gives the module's own code.
int verifyPIN(SignerContext *context)
{
    return detail::runLoggedIn(context, detail::Opening::VerifyPin, detail::Closing::Finalise, [] { return 0; });
}

int listAllObjectsWithLogin(SignerContext *context)
{
    return detail::runLoggedIn(context, detail::Opening::Objects, detail::Closing::Finalise, [context] {
        std::vector<CK_OBJECT_HANDLE> handles;
        const CK_RV rv = detail::findAllTokenObjects(context, &handles);
        if (rv != CKR_OK)
            return static_cast<int>(rv);
        LOG(INFO) << "PKCS11 : " << "Number of objects found on slot " << handles.size();
        qInfo().nospace() << "Number of objects found on slot " << handles.size();
        return 0;
    });
}

// Needs no session and no PIN, so it runs its own shorter cycle of load, initialise, query and
// finalise instead of runLoggedIn. The guard covers an exception in between.
int getTokenInfo(SignerContext *context, TokenInfo *info)
{
    if (!context || !info)
        return static_cast<int>(PKCS11_ARGUMENTS_BAD);
    ModuleCycle cycle(context);
    if (loadPKCS11LibraryDynamically(context) != CKR_OK) {
        unloadPKCS11LibraryDynamically(context);
        return ERROR_CANNOT_LOAD_DRIVER;
    }
    initializePKCS11AfterLoadingLibrary(context);
    if (!context->initialized) {
        *info = TokenInfo();
        unloadPKCS11LibraryDynamically(context);
        return static_cast<int>(PKCS11_NOT_INITIALIZED);
    }

    CK_TOKEN_INFO token;
    std::memset(&token, 0, sizeof token);
    const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(static_cast<int64_t>(context->slotId));
    const CK_RV rv = context->functions->C_GetTokenInfo(slot, &token);
    if (rv != CKR_OK)
        std::memset(&token, 0, sizeof token); // whatever the module wrote before failing is not used
    // After a failed query these fields become empty strings, since the structure was zeroed, and
    // the failure code is still returned at the end.
    info->label = pkcs11FieldToQString(token.label, sizeof token.label).toUtf8().toStdString();
    info->manufacturerID =
        pkcs11FieldToQString(token.manufacturerID, sizeof token.manufacturerID).toUtf8().toStdString();
    info->serialNumber = pkcs11FieldToQString(token.serialNumber, sizeof token.serialNumber).toUtf8().toStdString();
    info->model = pkcs11FieldToQString(token.model, sizeof token.model).toUtf8().toStdString();
    finalize(context);
    return static_cast<int>(rv);
}

// PKCS#11 text fields have a fixed width, padded with blanks and without a terminator, so the
// length has to be worked out.
QString pkcs11FieldToQString(const unsigned char *field, int32_t width)
{
    if (!field || width <= 0)
        return QString();
    // Trailing blanks and NULs go first, then the text is cut at the first NUL left. For the eight
    // bytes A, B, NUL, C and four blanks, length falls from 8 to 4, then to 2, giving AB.
    int32_t length = width;
    while (length > 0 && (field[length - 1] == 0x20 || field[length - 1] == 0x00))
        --length;
    const auto *end = static_cast<const unsigned char *>(std::memchr(field, 0, static_cast<size_t>(length)));
    if (end)
        length = static_cast<int32_t>(end - field);
    if (length == 0)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char *>(field), length);
}

} // namespace velk::kxsigner::pkcs11
