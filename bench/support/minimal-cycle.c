/* The whole cycle of one token signature written plainly against the PKCS#11 interface, as
 * the yardstick for the library's own cycle: load, initialise, open a session, log in, find
 * the key by its CKA_ID, sign, log out, close, finalise. Returns CKR_OK and the signature. */

#include "minimal-cycle.h"

#include <dlfcn.h>
#include <string.h>

CK_RV minimal_sign_cycle(const char *modulePath, CK_SLOT_ID slot, const char *pin, const unsigned char *keyId,
                         CK_ULONG keyIdLength, const unsigned char *data, CK_ULONG dataLength,
                         unsigned char *signature, CK_ULONG *signatureLength)
{
    void *module = dlopen(modulePath, RTLD_NOW);
    if (!module)
        return CKR_GENERAL_ERROR;
    CK_C_GetFunctionList getFunctionList = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR f = NULL;
    CK_RV rv = getFunctionList ? getFunctionList(&f) : CKR_GENERAL_ERROR;
    if (rv == CKR_OK)
        rv = f->C_Initialize(NULL);
    if (rv != CKR_OK) {
        dlclose(module);
        return rv;
    }
    CK_SESSION_HANDLE session = 0;
    rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session);
    if (rv == CKR_OK) {
        rv = f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin));
        if (rv == CKR_OK) {
            CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE search[2] = {{CKA_CLASS, &privateKey, sizeof privateKey},
                                      {CKA_ID, (void *)keyId, keyIdLength}};
            CK_OBJECT_HANDLE key = 0;
            CK_ULONG found = 0;
            CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL, 0};
            rv = f->C_FindObjectsInit(session, search, 2);
            if (rv == CKR_OK) {
                rv = f->C_FindObjects(session, &key, 1, &found);
                f->C_FindObjectsFinal(session);
            }
            if (rv == CKR_OK && found != 1)
                rv = CKR_KEY_HANDLE_INVALID;
            if (rv == CKR_OK)
                rv = f->C_SignInit(session, &mechanism, key);
            if (rv == CKR_OK)
                rv = f->C_Sign(session, (CK_BYTE_PTR)data, dataLength, signature, signatureLength);
            f->C_Logout(session);
        }
        f->C_CloseSession(session);
    }
    f->C_Finalize(NULL);
    dlclose(module);
    return rv;
}
