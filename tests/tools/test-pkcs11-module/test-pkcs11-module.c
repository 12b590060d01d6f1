/* A PKCS#11 module for the tests: it forwards every function to SoftHSM2's module and, when told,
 * misbehaves in one named function, as users' vendor modules can.
 *
 * What to do is read at each call of a function below (so "slow once, then fast" is a rewrite
 * of the control file) from, in this order:
 *   the file named by TOLVANE_TEST_PKCS11_CONTROL, when it exists and is not empty;
 *   the variable TOLVANE_TEST_PKCS11_FAULT.
 * Both hold lines "<function> <action>" (in the variable separated by ';'), for instance
 * "C_Initialize sleep 8"; the first line naming the function is obeyed:
 *   sleep N       wait N seconds, then forward;
 *   hang          never return;
 *   crash         end the process with SIGSEGV;
 *   exit          end the process with exit(0);
 *   fork          start a helper that keeps every descriptor and sleeps until it is ended
 *                 (as vendor modules start daemons), then forward;
 *   leak N        allocate and touch N MiB that are never freed, then forward;
 *   hold FILE     wait until FILE exists, then forward (the test decides when the call ends).
 * and for C_Sign only, a signature that is not the key's (as a faulty token gives):
 *   otherkey      signed with another private key of the token (the first one found that is
 *                 not the key C_SignInit was given);
 *   flip          every byte of the real signature XOR 0x5a;
 *   longer N      the real signature's length reported N bytes longer than what was written;
 *   shorter N     the real signature's length reported N bytes shorter.
 * When TOLVANE_TEST_PKCS11_EVENTS names a file, "<function> entered" is appended to it when a
 * told function is called and "<function> returned <rv>" after it returns, so a test can wait
 * for those events.
 * The forwarded module is TOLVANE_TEST_PKCS11_TARGET, by default /usr/lib/softhsm/libsofthsm2.so.
 * Functions that can be told: C_Initialize, C_Finalize, C_GetInfo, C_GetSlotList,
 * C_GetSlotInfo, C_GetTokenInfo, C_OpenSession, C_Login, C_FindObjectsInit, C_FindObjects,
 * C_GetAttributeValue, C_SignInit, C_Sign; the others go straight through. */
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static CK_FUNCTION_LIST target;
static CK_FUNCTION_LIST forwarding;
static pthread_once_t loaded = PTHREAD_ONCE_INIT;
static int targetReady;

static void loadTarget(void) {
    const char *path = getenv("TOLVANE_TEST_PKCS11_TARGET");
    void *library = dlopen(path && *path ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return;
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR list = NULL;
    if (!get || get(&list) != CKR_OK || !list)
        return;
    target = *list;
    targetReady = 1;
}

/* The told lines, or an empty text. */
static void readOrders(char *text, size_t size) {
    text[0] = '\0';
    const char *controlPath = getenv("TOLVANE_TEST_PKCS11_CONTROL");
    if (controlPath && *controlPath) {
        FILE *control = fopen(controlPath, "r");
        if (control) {
            size_t got = fread(text, 1, size - 1, control);
            text[got] = '\0';
            fclose(control);
        }
    }
    if (!text[0]) {
        const char *fault = getenv("TOLVANE_TEST_PKCS11_FAULT");
        if (fault)
            snprintf(text, size, "%s", fault);
    }
}

/* The line of the orders that names function `name`, split into its action and argument. */
static int findOrder(const char *name, char *action, char *argument) {
    char text[4096];
    readOrders(text, sizeof text);
    char *saved = NULL;
    for (char *line = strtok_r(text, ";\n", &saved); line; line = strtok_r(NULL, ";\n", &saved)) {
        char function[64] = "";
        action[0] = argument[0] = '\0';
        if (sscanf(line, "%63s %15s %899s", function, action, argument) >= 2 && strcmp(function, name) == 0)
            return 1;
    }
    return 0;
}

static void startHelper(void) {
    pid_t helper = fork();
    if (helper == 0) {
        for (;;)
            pause();
    }
}

/* The last leaked block stays reachable from here, so that the compiler keeps the allocation. */
static char *volatile leaked;

static void leak(unsigned long mebibytes) {
    char *block = malloc(mebibytes * 1024 * 1024);
    if (block)
        memset(block, 0x5A, mebibytes * 1024 * 1024);
    leaked = block;
}

static void noteEvent(const char *name, const char *event) {
    const char *eventsPath = getenv("TOLVANE_TEST_PKCS11_EVENTS");
    if (!eventsPath || !*eventsPath)
        return;
    FILE *events = fopen(eventsPath, "a");
    if (events) {
        fprintf(events, "%s %s\n", name, event);
        fclose(events);
    }
}

static void noteReturn(const char *name, CK_RV rv) {
    char event[64];
    snprintf(event, sizeof event, "returned %lu", (unsigned long)rv);
    noteEvent(name, event);
}

/* Misbehaves as told for function `name`; returns whether it was told (for the event). */
static int obey(const char *name) {
    char action[16] = "", argument[900] = "";
    if (!findOrder(name, action, argument))
        return 0;
    noteEvent(name, "entered");
    if (strcmp(action, "sleep") == 0) {
        unsigned seconds = (unsigned)strtoul(argument, NULL, 10);
        while (seconds > 0)
            seconds = sleep(seconds);
    } else if (strcmp(action, "hang") == 0) {
        for (;;)
            pause();
    } else if (strcmp(action, "crash") == 0) {
        raise(SIGSEGV);
    } else if (strcmp(action, "exit") == 0) {
        exit(0);
    } else if (strcmp(action, "fork") == 0) {
        startHelper();
    } else if (strcmp(action, "leak") == 0) {
        leak(strtoul(argument, NULL, 10));
    } else if (strcmp(action, "hold") == 0) {
        while (access(argument, F_OK) != 0)
            usleep(20000);
    }
    return 1;
}

#define TOLD(name, parameters, arguments)                                                          \
    static CK_RV told_##name parameters {                                                          \
        int told = obey(#name);                                                                    \
        CK_RV rv = target.name arguments;                                                          \
        if (told)                                                                                  \
            noteReturn(#name, rv);                                                                 \
        return rv;                                                                                 \
    }

TOLD(C_Initialize, (CK_VOID_PTR args), (args))
TOLD(C_Finalize, (CK_VOID_PTR reserved), (reserved))
TOLD(C_GetInfo, (CK_INFO_PTR info), (info))
TOLD(C_GetSlotList, (CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count), (present, slots, count))
TOLD(C_GetSlotInfo, (CK_SLOT_ID slot, CK_SLOT_INFO_PTR info), (slot, info))
TOLD(C_GetTokenInfo, (CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info), (slot, info))
TOLD(C_OpenSession,
     (CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session),
     (slot, flags, application, notify, session))
TOLD(C_Login, (CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength),
     (session, user, pin, pinLength))
TOLD(C_FindObjectsInit, (CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count), (session, templ, count))
TOLD(C_FindObjects, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR count),
     (session, objects, most, count))
TOLD(C_GetAttributeValue, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count),
     (session, object, templ, count))
TOLD(C_SignInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key))
TOLD(C_Sign,
     (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength),
     (session, data, dataLength, signature, signatureLength))

/* A private key of the session's token other than `key`, or `key` when there is none. */
static CK_OBJECT_HANDLE otherPrivateKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE wanted = {CKA_CLASS, &privateKey, sizeof privateKey};
    CK_OBJECT_HANDLE found[16];
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE chosen = key;
    if (target.C_FindObjectsInit(session, &wanted, 1) != CKR_OK)
        return key;
    if (target.C_FindObjects(session, found, 16, &count) == CKR_OK) {
        for (CK_ULONG i = 0; i < count && chosen == key; ++i)
            if (found[i] != key)
                chosen = found[i];
    }
    target.C_FindObjectsFinal(session);
    return chosen;
}

static CK_RV faultySignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    char action[16], argument[900];
    if (findOrder("C_Sign", action, argument) && strcmp(action, "otherkey") == 0)
        key = otherPrivateKey(session, key);
    return told_C_SignInit(session, mechanism, key);
}

static CK_RV faultySign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
                        CK_ULONG_PTR signatureLength) {
    char action[16], argument[900];
    const int told = findOrder("C_Sign", action, argument);
    CK_RV rv = told_C_Sign(session, data, dataLength, signature, signatureLength);
    if (!told || rv != CKR_OK || !signature || !signatureLength)
        return rv;
    const CK_ULONG by = (CK_ULONG)strtoul(argument, NULL, 10);
    if (strcmp(action, "flip") == 0) {
        for (CK_ULONG i = 0; i < *signatureLength; ++i)
            signature[i] ^= 0x5a;
    } else if (strcmp(action, "longer") == 0) {
        *signatureLength += by;
    } else if (strcmp(action, "shorter") == 0 && by < *signatureLength) {
        *signatureLength -= by;
    }
    return rv;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list)
        return CKR_ARGUMENTS_BAD;
    pthread_once(&loaded, loadTarget);
    if (!targetReady)
        return CKR_GENERAL_ERROR;
    forwarding = target;
    forwarding.C_Initialize = told_C_Initialize;
    forwarding.C_Finalize = told_C_Finalize;
    forwarding.C_GetInfo = told_C_GetInfo;
    forwarding.C_GetSlotList = told_C_GetSlotList;
    forwarding.C_GetSlotInfo = told_C_GetSlotInfo;
    forwarding.C_GetTokenInfo = told_C_GetTokenInfo;
    forwarding.C_OpenSession = told_C_OpenSession;
    forwarding.C_Login = told_C_Login;
    forwarding.C_FindObjectsInit = told_C_FindObjectsInit;
    forwarding.C_FindObjects = told_C_FindObjects;
    forwarding.C_GetAttributeValue = told_C_GetAttributeValue;
    forwarding.C_SignInit = faultySignInit;
    forwarding.C_Sign = faultySign;
    *list = &forwarding;
    return CKR_OK;
}
