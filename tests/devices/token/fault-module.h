#pragma once

// A PKCS#11 module that hands every call on to SoftHSM2 and injects the faults a real token
// cannot be asked for: a refused destroy, a C_Sign without signature bytes, a refused object
// creation, a failing logout. Tests reach its settings through fault_module_config() after
// dlopen()ing the same file the code under test loads (a loaded module is one instance).

#include <p11-kit/pkcs11.h>

#include <atomic>

struct FaultModuleConfig {
    // C_DestroyObject answers this code, destroying nothing, for objects of the class below
    // (CKR_OK: no fault).
    CK_RV destroyRv;
    CK_OBJECT_CLASS destroyFailClass;
    // C_CreateObject answers this code for templates of the class below (CKR_OK: no fault).
    CK_RV createRv;
    CK_OBJECT_CLASS createFailClass;
    // C_Sign answers CKR_OK with no signature bytes.
    bool emptySignature;
    // C_Logout answers this code after logging out (CKR_OK: no fault).
    CK_RV logoutRv;

    // What the module saw (every call of C_GetFunctionList and C_Initialize counts, so a
    // refusal "before the module is loaded" shows as no calls at all).
    std::atomic<int> functionListCalls;
    std::atomic<int> initializeCalls;
    std::atomic<int> loginCalls;
    std::atomic<int> signCalls;
    std::atomic<int> finalizeCalls;
    std::atomic<int> openSessions;
};

extern "C" FaultModuleConfig *fault_module_config();
extern "C" void fault_module_reset();
