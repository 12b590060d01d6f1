#pragma once

// A scriptable PKCS#11 module for tests of what SoftHSM2 cannot show: refused logins
// (locked, expired PIN), blocking or failing initialisation, odd slot lists, and hostile
// attribute lengths. Tests reach its settings through fake_module_config() after
// dlopen()ing the same file the code under test loads (a loaded module is one instance).

#include <p11-kit/pkcs11.h>

#include <atomic>

constexpr int FAKE_MAX_SLOTS = 8;
constexpr int FAKE_MAX_OBJECTS = 16;

struct FakeSlot {
    CK_SLOT_ID id;
    char label[33];          // padded with blanks to 32 bytes on the way out unless rawLabel is set
    unsigned char rawLabel[32];
    bool useRawLabel;
    char description[65];
    CK_RV slotInfoRv;
    CK_RV tokenInfoRv;
};

// Length reported for an attribute instead of its true one (0: the true length).
struct FakeAttribute {
    unsigned char value[2048];
    CK_ULONG length;
    bool present;
    CK_ULONG reportedLength;      // answer of the length query
    CK_ULONG secondCallLength;    // ulValueLen written by the value call (0: the true length)
};

struct FakeObject {
    CK_OBJECT_HANDLE handle;
    CK_OBJECT_CLASS objectClass;
    FakeAttribute label;
    FakeAttribute id;
    FakeAttribute value;
    FakeAttribute serialNumber;
};

struct FakeModuleConfig {
    // Behaviour, set by the test before the code under test runs.
    int initializeDelayMs;
    // C_Initialize waits while this is set (a minute at most): the test says when it answers.
    std::atomic<bool> initializeHeld;
    CK_RV initializeRv;
    CK_RV openSessionRv;
    CK_RV sessionInfoRv;
    CK_RV loginRv;
    CK_RV logoutRv;
    CK_RV findObjectsRv;
    bool slotListBufferTooSmallOnce; // the filling call first answers CKR_BUFFER_TOO_SMALL with one more slot
    CK_ULONG slotListCountOverride;  // count answered by the length query (0: the true one)
    int slotCount;
    FakeSlot slotTable[FAKE_MAX_SLOTS];
    int objectCount;
    FakeObject objectTable[FAKE_MAX_OBJECTS];

    // What the module saw.
    std::atomic<int> calls;          // every entry point, C_GetFunctionList included
    std::atomic<int> initializeCalls;
    std::atomic<int> initializeReturned;
    std::atomic<int> finalizeCalls;
    std::atomic<int> loginCalls;
    std::atomic<int> openSessions;   // sessions open now
    CK_ULONG lastPinLength;
    bool lastPinPointerNull;
    CK_SLOT_ID lastOpenedSlot;
};

extern "C" FakeModuleConfig *fake_module_config();
// Back to an empty module (no slots, every call answering CKR_OK, counters at 0).
extern "C" void fake_module_reset();
