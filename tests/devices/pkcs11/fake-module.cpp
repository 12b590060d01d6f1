// A scriptable PKCS#11 module (see fake-module.h). Built twice: as it is, and with
// FAKE_BLOCKING_INITIALIZE, whose C_Initialize takes 8 seconds unless told otherwise.

#include "fake-module.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Shared by the entry points and the test: the test writes the settings through
// fake_module_config(), and the entry points read them and write back what they saw.
FakeModuleConfig config;
// Guards the search results and the cursor, not config. There is one search for the whole module,
// whatever session asks.
std::mutex searchMutex;
std::vector<CK_OBJECT_HANDLE> searchResults;
size_t searchCursor = 0;
// Remembers that the one-time "buffer too small" answer has been given; a reset arms it again.
bool slotListGrown = false;
// Incremented before use, so the first handle is 1001 and 0 stays free to mean no session. A reset
// leaves it alone, so old handles do not come back.
CK_SESSION_HANDLE nextSession = 1000;

void enter()
{
    ++config.calls;
}

// PKCS#11 text fields are filled with blanks and have no terminating zero. Text longer than the
// field is cut at its width.
void padded(unsigned char *out, size_t width, const char *text)
{
    std::memset(out, ' ', width);
    std::memcpy(out, text, std::min(width, std::strlen(text)));
}

// Returns a pointer into the table in config, so later changes by the test show through it. With
// duplicate ids the first slot wins.
FakeSlot *findSlot(CK_SLOT_ID id)
{
    for (int i = 0; i < config.slotCount; ++i) {
        if (config.slotTable[i].id == id)
            return &config.slotTable[i];
    }
    return nullptr;
}

FakeObject *findObject(CK_OBJECT_HANDLE handle)
{
    for (int i = 0; i < config.objectCount; ++i) {
        if (config.objectTable[i].handle == handle)
            return &config.objectTable[i];
    }
    return nullptr;
}

// An absent attribute does not match even an empty wanted value. The length test comes first, so
// memcmp stays within both values, and it is skipped for length 0, where pValue may be null.
bool sameBytes(const FakeAttribute &attribute, const CK_ATTRIBUTE &wanted)
{
    return attribute.present && attribute.length == wanted.ulValueLen &&
           (wanted.ulValueLen == 0 || std::memcmp(attribute.value, wanted.pValue, wanted.ulValueLen) == 0);
}

// The conditions are joined by AND: an empty template matches every object, and an attribute type
// not handled here matches none.
bool matches(const FakeObject &object, const CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = attributes[i];
        switch (a.type) {
        case CKA_CLASS:
            if (object.objectClass != *static_cast<const CK_OBJECT_CLASS *>(a.pValue))
                return false;
            break;
        case CKA_TOKEN:
            // The objects count as token objects, so a search for session objects finds nothing.
            if (*static_cast<const CK_BBOOL *>(a.pValue) != CK_TRUE)
                return false;
            break;
        case CKA_CERTIFICATE_TYPE:
            // The requested type value is not compared; asking for a certificate type just
            // restricts the search to certificates.
            if (object.objectClass != CKO_CERTIFICATE)
                return false;
            break;
        case CKA_LABEL:
            if (!sameBytes(object.label, a))
                return false;
            break;
        case CKA_ID:
            if (!sameBytes(object.id, a))
                return false;
            break;
        case CKA_SERIAL_NUMBER:
            if (!sameBytes(object.serialNumber, a))
                return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

// Serves both steps of the PKCS#11 protocol: a null pValue asks for the length, a second call
// fetches the bytes. The scripted lengths change what is reported, not what is copied. With length
// 10 and reportedLength 500 the query says 500, yet the value call copies 10 bytes.
CK_RV readAttribute(const FakeAttribute &attribute, CK_ATTRIBUTE &out)
{
    if (!attribute.present) {
        out.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (!out.pValue) {
        out.ulValueLen = attribute.reportedLength ? attribute.reportedLength : attribute.length;
        return CKR_OK;
    }
    // Compared with the true length, so a caller that trusted a reportedLength of 4 for a 10-byte
    // value is refused here and nothing is written to its buffer.
    if (out.ulValueLen < attribute.length) {
        out.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out.pValue, attribute.value, attribute.length);
    out.ulValueLen = attribute.secondCallLength ? attribute.secondCallLength : attribute.length;
    return CKR_OK;
}

// initializeCalls rises before the waits and initializeReturned after them, so a test can tell a
// call still running from one that has finished. The hold is waited out first, and the delay
// counts from its end.
CK_RV fakeInitialize(void *)
{
    enter();
    ++config.initializeCalls;
    const auto released = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The deadline frees the calling thread even if a test ends without clearing the flag. The
    // flag is atomic because another thread clears it while this loop polls.
    while (config.initializeHeld && std::chrono::steady_clock::now() < released)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.initializeDelayMs);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ++config.initializeReturned;
    return config.initializeRv;
}

CK_RV fakeFinalize(void *)
{
    enter();
    ++config.finalizeCalls;
    return CKR_OK;
}

CK_RV fakeGetSlotList(unsigned char, CK_SLOT_ID *list, CK_ULONG *count)
{
    enter();
    const CK_ULONG present = static_cast<CK_ULONG>(config.slotCount);
    if (!list) {
        // The override affects this length query alone; the filling call below still works with
        // the true number. Without it, slotListBufferTooSmallOnce makes three slots look like two
        // until the filling call has been refused once.
        if (config.slotListCountOverride)
            *count = config.slotListCountOverride;
        else
            *count = config.slotListBufferTooSmallOnce && !slotListGrown && present > 0 ? present - 1 : present;
        return CKR_OK;
    }
    // Refuses the first filling call whatever the buffer size, as if a slot had appeared since the
    // query. The count now tells the true number, so a caller that retries with it succeeds.
    if (config.slotListBufferTooSmallOnce && !slotListGrown) {
        slotListGrown = true;
        *count = present;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (*count < present) {
        *count = present;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < present; ++i)
        list[i] = config.slotTable[i].id;
    *count = present;
    return CKR_OK;
}

CK_RV fakeGetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO *info)
{
    enter();
    FakeSlot *slot = findSlot(id);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (slot->slotInfoRv != CKR_OK)
        return slot->slotInfoRv;
    padded(info->slotDescription, sizeof info->slotDescription, slot->description);
    padded(info->manufacturerID, sizeof info->manufacturerID, "Tolvane Tests");
    info->flags = CKF_TOKEN_PRESENT;
    return CKR_OK;
}

CK_RV fakeGetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO *info)
{
    enter();
    FakeSlot *slot = findSlot(id);
    if (!slot)
        return CKR_SLOT_ID_INVALID;
    if (slot->tokenInfoRv != CKR_OK)
        return slot->tokenInfoRv;
    // The raw label goes out unpadded, so a test can send bytes that the char label cannot carry,
    // such as embedded zeros.
    if (slot->useRawLabel)
        std::memcpy(info->label, slot->rawLabel, sizeof info->label);
    else
        padded(info->label, sizeof info->label, slot->label);
    padded(info->manufacturerID, sizeof info->manufacturerID, "Tolvane Tests");
    padded(info->model, sizeof info->model, "Fake");
    padded(info->serialNumber, sizeof info->serialNumber, "0001");
    info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
    return CKR_OK;
}

CK_RV fakeOpenSession(CK_SLOT_ID id, CK_FLAGS, void *, CK_NOTIFY, CK_SESSION_HANDLE *session)
{
    enter();
    // Recorded before either refusal, so a test can check which slot was asked for even when
    // opening fails. On failure the caller's session handle is left untouched.
    config.lastOpenedSlot = id;
    if (config.openSessionRv != CKR_OK)
        return config.openSessionRv;
    if (!findSlot(id))
        return CKR_SLOT_ID_INVALID;
    *session = ++nextSession;
    ++config.openSessions;
    return CKR_OK;
}

CK_RV fakeCloseSession(CK_SESSION_HANDLE)
{
    enter();
    // The handle is not checked: each close lowers the count, whichever session it names.
    --config.openSessions;
    return CKR_OK;
}

CK_RV fakeGetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO *info)
{
    enter();
    if (config.sessionInfoRv != CKR_OK)
        return config.sessionInfoRv;
    // Sessions are not tracked one by one, so this is the slot of the latest open attempt,
    // whatever handle was passed.
    info->slotID = config.lastOpenedSlot;
    info->state = CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    return CKR_OK;
}

CK_RV fakeLogin(CK_SESSION_HANDLE, CK_USER_TYPE, unsigned char *pin, CK_ULONG length)
{
    enter();
    ++config.loginCalls;
    // Kept before the scripted answer is returned, so refused logins are recorded too. The null
    // flag tells an empty PIN passed as text from no PIN at all, as both have length 0.
    config.lastPinLength = length;
    config.lastPinPointerNull = pin == nullptr;
    return config.loginRv;
}

CK_RV fakeLogout(CK_SESSION_HANDLE)
{
    enter();
    return config.logoutRv;
}

CK_RV fakeFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    enter();
    std::lock_guard<std::mutex> lock(searchMutex);
    // Starting a search drops any earlier one. The matches are fixed here in table order, so
    // objects added afterwards do not appear until the next search.
    searchResults.clear();
    searchCursor = 0;
    for (int i = 0; i < config.objectCount; ++i) {
        if (matches(config.objectTable[i], attributes, count))
            searchResults.push_back(config.objectTable[i].handle);
    }
    return CKR_OK;
}

CK_RV fakeFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE *handles, CK_ULONG maximum, CK_ULONG *count)
{
    enter();
    if (config.findObjectsRv != CKR_OK)
        return config.findObjectsRv;
    std::lock_guard<std::mutex> lock(searchMutex);
    *count = 0;
    // The cursor survives between calls: five matches fetched two at a time come as 2, 2, 1 and
    // then 0, which tells the caller that the search is over.
    while (*count < maximum && searchCursor < searchResults.size())
        handles[(*count)++] = searchResults[searchCursor++];
    return CKR_OK;
}

CK_RV fakeFindObjectsFinal(CK_SESSION_HANDLE)
{
    enter();
    std::lock_guard<std::mutex> lock(searchMutex);
    // The cursor may stay where it is: with no results left the next fetch gives 0, and a new
    // search sets it back.
    searchResults.clear();
    return CKR_OK;
}

CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    enter();
    FakeObject *object = findObject(handle);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE &a = attributes[i];
        CK_RV rv = CKR_OK;
        switch (a.type) {
        case CKA_CLASS:
            if (a.pValue && a.ulValueLen >= sizeof object->objectClass)
                std::memcpy(a.pValue, &object->objectClass, sizeof object->objectClass);
            a.ulValueLen = sizeof object->objectClass;
            break;
        case CKA_LABEL:
            rv = readAttribute(object->label, a);
            break;
        case CKA_ID:
            rv = readAttribute(object->id, a);
            break;
        case CKA_VALUE:
            rv = readAttribute(object->value, a);
            break;
        case CKA_SERIAL_NUMBER:
            rv = readAttribute(object->serialNumber, a);
            break;
        default:
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        }
        // The remaining attributes are still answered after an error. The first error is kept,
        // except that CKR_BUFFER_TOO_SMALL replaces an earlier CKR_ATTRIBUTE_TYPE_INVALID and is
        // not replaced by a later one.
        if (rv != CKR_OK && (result == CKR_OK || rv == CKR_BUFFER_TOO_SMALL))
            result = rv;
    }
    return result;
}

CK_FUNCTION_LIST makeFunctionList()
{
    CK_FUNCTION_LIST list;
    // Entry points not assigned below stay null, so code under test that needs another function
    // needs it added here.
    std::memset(&list, 0, sizeof list);
    list.version = {2, 40};
    list.C_Initialize = fakeInitialize;
    list.C_Finalize = fakeFinalize;
    list.C_GetSlotList = fakeGetSlotList;
    list.C_GetSlotInfo = fakeGetSlotInfo;
    list.C_GetTokenInfo = fakeGetTokenInfo;
    list.C_OpenSession = fakeOpenSession;
    list.C_CloseSession = fakeCloseSession;
    list.C_GetSessionInfo = fakeGetSessionInfo;
    list.C_Login = fakeLogin;
    list.C_Logout = fakeLogout;
    list.C_FindObjectsInit = fakeFindObjectsInit;
    list.C_FindObjects = fakeFindObjects;
    list.C_FindObjectsFinal = fakeFindObjectsFinal;
    list.C_GetAttributeValue = fakeGetAttributeValue;
    return list;
}

// One static table, so repeated C_GetFunctionList calls on the loaded module return the same
// pointer.
CK_FUNCTION_LIST functionList = makeFunctionList();

} // namespace

extern "C" void fake_module_reset()
{
    // The lock is for the search state cleared at the end. The settings are reset one by one
    // because the atomic members make the struct impossible to assign as a whole, so a new field
    // needs its own line here.
    std::lock_guard<std::mutex> lock(searchMutex);
    config.initializeDelayMs =
#ifdef FAKE_BLOCKING_INITIALIZE
        8000;
#else
        0;
#endif
    config.initializeHeld = false;
    config.initializeRv = CKR_OK;
    config.openSessionRv = CKR_OK;
    config.sessionInfoRv = CKR_OK;
    config.loginRv = CKR_OK;
    config.logoutRv = CKR_OK;
    config.findObjectsRv = CKR_OK;
    config.slotListBufferTooSmallOnce = false;
    config.slotListCountOverride = 0;
    config.slotCount = 0;
    // Zero bytes are also the neutral settings: CKR_OK is 0, and a scripted length of 0 stands for
    // the true one.
    std::memset(config.slotTable, 0, sizeof config.slotTable);
    config.objectCount = 0;
    std::memset(config.objectTable, 0, sizeof config.objectTable);
    config.calls = 0;
    config.initializeCalls = 0;
    config.initializeReturned = 0;
    config.finalizeCalls = 0;
    config.loginCalls = 0;
    config.openSessions = 0;
    config.lastPinLength = 0;
    config.lastPinPointerNull = false;
    config.lastOpenedSlot = 0;
    slotListGrown = false;
    searchResults.clear();
    searchCursor = 0;
}

extern "C" FakeModuleConfig *fake_module_config()
{
    static std::once_flag once;
    // Applies the defaults on first use, including the build's own initialise delay. Running once
    // keeps later calls from wiping what the test has set.
    std::call_once(once, fake_module_reset);
    return &config;
}

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    // Comes before enter(), because a first-time reset would otherwise set the call just counted
    // back to 0. It also puts the defaults in place when no test has touched the settings.
    fake_module_config();
    enter();
    if (!list)
        return CKR_ARGUMENTS_BAD;
    *list = &functionList;
    return CKR_OK;
}
