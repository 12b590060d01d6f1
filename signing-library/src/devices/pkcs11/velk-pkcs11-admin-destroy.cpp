// Destroying token objects: all of them, those with one CKA_ID, a certificate and its keys.

#include <algorithm>
#include <vector>

#include <QDebug>

#include <easylogging++.h>

#include "velk-pkcs11-admin-cycle.h"
#include "velk-pkcs11-admin.h"
#include "velk-pkcs11-objects.h"

namespace velk::kxsigner::pkcs11 {

namespace {

// Handles fetched per C_FindObjects call; it sizes the stack array and bounds the loop over it.
constexpr CK_ULONG DESTROY_ROUND = 64;

// The work after the opening: destroys every token object with the CKA_ID, which is not empty.
int destroyByCkaIdAfterLogin(SignerContext *context, const QByteArray &ckaId)
{
    CK_FUNCTION_LIST_PTR functions = context->functions;
    CK_BBOOL onToken = CK_TRUE;
    // The module only reads the template's value.
    CK_ATTRIBUTE withCkaId[] = {{CKA_TOKEN, &onToken, sizeof onToken},
                                {CKA_ID, const_cast<char *>(ckaId.constData()), static_cast<CK_ULONG>(ckaId.size())}};
    // Searching and destroying run inside one open search, so once this succeeds the way out has
    // to pass C_FindObjectsFinal.
    const CK_RV rv = functions->C_FindObjectsInit(context->session, withCkaId, 2);
    if (rv != CKR_OK)
        return static_cast<int>(rv);

    CK_RV searchResult = CKR_OK;
    CK_RV lastDestroyFailure = CKR_OK;
    CK_ULONG destroyed = 0;
    CK_OBJECT_HANDLE handles[DESTROY_ROUND];
    // Attempts are counted, refused ones included, so the loop ends even if the module keeps
    // reporting the same undestroyable object. The limit is tested between rounds: with destroyed
    // one below it a full round of 64 still runs, ending 63 past the limit.
    while (destroyed < MAX_DESTROYED_OBJECTS) {
        CK_ULONG count = 0;
        searchResult = functions->C_FindObjects(context->session, handles, DESTROY_ROUND, &count);
        if (searchResult != CKR_OK || count == 0)
            break;
        // A module that reports more than it was given room for must not drive the loop past the
        // end of handles.
        count = std::min(count, DESTROY_ROUND);
        for (CK_ULONG i = 0; i < count; ++i) {
            const CK_RV destroyResult = functions->C_DestroyObject(context->session, handles[i]);
            if (destroyResult != CKR_OK) {
                qDebug() << "Cannot destroy handle" << handles[i] << "rv=" << destroyResult;
                // A refusal does not stop the loop; the remaining objects are still tried, and the
                // latest refusal is kept for the result.
                lastDestroyFailure = destroyResult;
            } else {
                qDebug() << "Destroyed handle" << handles[i];
            }
        }
        destroyed += count;
    }
    const CK_RV finalResult = functions->C_FindObjectsFinal(context->session);

    // The first failure in this order is returned: the search, the last refused destroy, the
    // closing of the search. If one object is refused and the search also closes badly, the caller
    // gets the refusal.
    CK_RV result = searchResult;
    if (result == CKR_OK)
        result = lastDestroyFailure;
    if (result == CKR_OK)
        result = finalResult;
    return static_cast<int>(result);
}

} // namespace

int destroyAllObjects(SignerContext *context)
{
    return detail::runLoggedIn(context, detail::Opening::Objects, detail::Closing::Finalise, [context] {
        std::vector<CK_OBJECT_HANDLE> handles;
        // The handles are collected and the search is closed before the first object is destroyed,
        // so no search is open while objects go. One run takes at most MAX_FOUND_OBJECTS; objects
        // beyond that stay on the token.
        const CK_RV rv = detail::findAllTokenObjects(context, &handles);
        if (rv != CKR_OK)
            return static_cast<int>(rv);
        LOG(INFO) << "PKCS11 : " << "Number of objects found at slot " << handles.size();
        qDebug().nospace() << "Number of objects found at slot " << handles.size();
        qDebug() << "Destroying objects at thee slot";

        CK_RV lastFailure = CKR_OK;
        for (size_t i = 0; i < handles.size(); ++i) {
            qDebug().nospace() << "Destroying object with index " << i;
            const CK_RV destroyResult = context->functions->C_DestroyObject(context->session, handles[i]);
            if (destroyResult != CKR_OK) {
                qDebug().nospace() << "Warning !! - Cannot destroy object at index " << i;
                lastFailure = destroyResult;
            } else {
                qDebug().nospace() << "Successfully destroyed object at index " << i;
            }
        }
        // Zero means that each object found was destroyed; otherwise this is the code of the last
        // refusal, even if later objects went.
        return static_cast<int>(lastFailure);
    });
}

int destroyAllObjectsWitkCkaId(SignerContext *context, const QByteArray &ckaId)
{
    // An empty CKA_ID would match every object without one.
    if (ckaId.isEmpty())
        return static_cast<int>(PKCS11_ARGUMENTS_BAD);
    return detail::runLoggedIn(context, detail::Opening::Objects, detail::Closing::Finalise,
                               [&] { return destroyByCkaIdAfterLogin(context, ckaId); });
}

int destroyCertificateObjectsWithCertificateSerialNumber(SignerContext *context, std::string serialNumber)
{
    return detail::runLoggedIn(context, detail::Opening::Objects, detail::Closing::Finalise, [&] {
        // The serial number serves to find the certificate; what is destroyed is everything on the
        // token that shares its CKA_ID, which is how its keys go with it. The lookup closes its
        // own search, so destroyByCkaIdAfterLogin can open the next one.
        const QByteArray ckaId = getCkaIdByCertificateSerialDecimal(context->functions, context->session,
                                                                    QString::fromStdString(serialNumber));
        qInfo().noquote().nospace() << "++++++ Found CKA_ID: " << QString::fromLatin1(ckaId.toBase64());
        if (ckaId.isEmpty()) {
            // Every object without a CKA_ID would match an empty one.
            LOG(ERROR) << "PKCS11 : " << "No certificate with a CKA_ID has the serial number " << serialNumber
                       << " - nothing is destroyed";
            return static_cast<int>(ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE);
        }
        return destroyByCkaIdAfterLogin(context, ckaId);
    });
}

int destroyCertificateWithSerialNumber(SignerContext *context, const std::string &serialNumber)
{
    return detail::runLoggedIn(context, detail::Opening::Objects, detail::Closing::Finalise, [&] {
        // With a null CKA_ID target the lookup gives just the handle, and that one object is
        // destroyed: keys with the same CKA_ID remain.
        const CK_OBJECT_HANDLE certificate = findCertificateBySerialDecimal(
            context->functions, context->session, QString::fromStdString(serialNumber), nullptr);
        if (certificate == CK_INVALID_HANDLE) {
            LOG(ERROR) << "PKCS11 : " << "No certificate has the serial number " << serialNumber
                       << " - nothing is destroyed";
            return static_cast<int>(ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE);
        }
        return static_cast<int>(context->functions->C_DestroyObject(context->session, certificate));
    });
}

} // namespace velk::kxsigner::pkcs11
