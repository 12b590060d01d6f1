// A fault-injecting front of SoftHSM2 (see fault-module.h).

#include "fault-module.h"

#include <dlfcn.h>

#include <mutex>

namespace {

// Forwards PKCS#11 calls to the SoftHSM2 module through a copied function list in which nine
// entries are replaced by wrappers that count calls or answer a configured fault.
// C_GetFunctionList hands out that copy after loading the target once; entries without a wrapper
// lead straight into the target. The wrappers share one process-wide config, which tests read and
// set through fault_module_config(). They use target unchecked, so they may run only after
// C_GetFunctionList has succeeded.
FaultModuleConfig config;
CK_FUNCTION_LIST_PTR target = nullptr;
CK_FUNCTION_LIST functionList;

CK_RV faultInitialize(void *arguments)
{
    ++config.initializeCalls;
    return target->C_Initialize(arguments);
}

CK_RV faultFinalize(void *reserved)
{
    ++config.finalizeCalls;
    return target->C_Finalize(reserved);
}

CK_RV faultOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void *application, CK_NOTIFY notify,
                       CK_SESSION_HANDLE *session)
{
    const CK_RV rv = target->C_OpenSession(slot, flags, application, notify, session);
    // Only C_CloseSession lowers this count again: sessions ended by C_CloseAllSessions or
    // C_Finalize stay counted, so a missing close shows as a rest above 0.
    if (rv == CKR_OK)
        ++config.openSessions;
    return rv;
}

CK_RV faultCloseSession(CK_SESSION_HANDLE session)
{
    const CK_RV rv = target->C_CloseSession(session);
    if (rv == CKR_OK)
        --config.openSessions;
    return rv;
}

CK_RV faultLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, unsigned char *pin, CK_ULONG length)
{
    ++config.loginCalls;
    return target->C_Login(session, user, pin, length);
}

CK_RV faultLogout(CK_SESSION_HANDLE session)
{
    const CK_RV rv = target->C_Logout(session);
    return config.logoutRv != CKR_OK ? config.logoutRv : rv;
}

CK_RV faultSign(CK_SESSION_HANDLE session, unsigned char *data, CK_ULONG dataLength, unsigned char *signature,
                CK_ULONG *signatureLength)
{
    ++config.signCalls;
    const CK_RV rv = target->C_Sign(session, data, dataLength, signature, signatureLength);
    // A null signature is the length query, whose answer must stay intact so that the caller can
    // size its buffer; only the signing call itself is emptied.
    if (rv == CKR_OK && config.emptySignature && signature)
        *signatureLength = 0;
    return rv;
}

CK_RV faultDestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    // The code is the switch, not the class, since class 0 is a real one (CKO_DATA). An object
    // whose class cannot be read is destroyed as usual.
    if (config.destroyRv != CKR_OK) {
        CK_OBJECT_CLASS objectClass = 0;
        CK_ATTRIBUTE attribute = {CKA_CLASS, &objectClass, sizeof objectClass};
        if (target->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK &&
            objectClass == config.destroyFailClass)
            return config.destroyRv;
    }
    return target->C_DestroyObject(session, object);
}

CK_RV faultCreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE *attributes, CK_ULONG count, CK_OBJECT_HANDLE *object)
{
    if (config.createRv != CKR_OK) {
        for (CK_ULONG i = 0; i < count; ++i) {
            if (attributes[i].type == CKA_CLASS && attributes[i].ulValueLen == sizeof(CK_OBJECT_CLASS) &&
                *static_cast<const CK_OBJECT_CLASS *>(attributes[i].pValue) == config.createFailClass)
                return config.createRv;
        }
    }
    return target->C_CreateObject(session, attributes, count, object);
}

bool loadTarget()
{
    static std::once_flag once;
    // Runs once even when loading fails: target then stays null and each later C_GetFunctionList
    // answers CKR_GENERAL_ERROR without another try.
    std::call_once(once, [] {
        void *module = dlopen(TOLVANE_SOFTHSM_MODULE, RTLD_NOW);
        if (!module)
            return;
        auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        if (!getFunctionList || getFunctionList(&target) != CKR_OK)
            target = nullptr;
        if (!target)
            return;
        // The wrappers go into a copy. Written into the target's own list, they would be what
        // target->C_Sign and the others reach, and would call themselves without end.
        functionList = *target;
        functionList.C_Initialize = faultInitialize;
        functionList.C_Finalize = faultFinalize;
        functionList.C_OpenSession = faultOpenSession;
        functionList.C_CloseSession = faultCloseSession;
        functionList.C_Login = faultLogin;
        functionList.C_Logout = faultLogout;
        functionList.C_Sign = faultSign;
        functionList.C_DestroyObject = faultDestroyObject;
        functionList.C_CreateObject = faultCreateObject;
    });
    return target != nullptr;
}

} // namespace

extern "C" void fault_module_reset()
{
    // Atomic members rule out assigning a whole struct, so a new field needs its own line here.
    config.destroyRv = CKR_OK;
    config.destroyFailClass = 0;
    config.createRv = CKR_OK;
    config.createFailClass = 0;
    config.emptySignature = false;
    config.logoutRv = CKR_OK;
    config.functionListCalls = 0;
    config.initializeCalls = 0;
    config.loginCalls = 0;
    config.signCalls = 0;
    config.finalizeCalls = 0;
    config.openSessions = 0;
}

extern "C" FaultModuleConfig *fault_module_config()
{
    return &config;
}

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    ++config.functionListCalls;
    if (!list)
        return CKR_ARGUMENTS_BAD;
    if (!loadTarget())
        return CKR_GENERAL_ERROR;
    *list = &functionList;
    return CKR_OK;
}
