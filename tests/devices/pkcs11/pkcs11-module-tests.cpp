// Loading, initialising, sessions and login.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include "pkcs11-test-support.h"
#include "softhsm-fixture.h"
#include "velk-pkcs11-slots.h"
#include "velk-pkcs11.h"

using namespace tolvane::test;
using velk::kxsigner::pkcs11::SignerContext;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Opens a session on the SoftHSM2 token with this label (resolved by label).
SignerContext openOnToken(const std::string &tokenLabel, const std::string &pin)
{
    SignerContext context = contextFor(SoftHsmFixture::modulePath());
    context.pin = pin;
    context.tokenLabelHint = QString::fromStdString(tokenLabel);
    EXPECT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
    initializePKCS11AfterLoadingLibrary(&context);
    EXPECT_TRUE(context.initialized);
    EXPECT_EQ(resolveSlotUsingListSlots(&context), 0u);
    EXPECT_EQ(openSessionOnProvidedSlotOfSmartCard(&context), 0u);
    return context;
}

} // namespace

// A module that cannot be loaded is named with the loader's own text of why.
TEST(Pkcs11Module, ModulesThatCannotBeLoaded)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string text = folder.filePath(QStringLiteral("libtext.so")).toStdString();
    {
        QFile file(QString::fromStdString(text));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    struct Case {
        std::string path;
        std::vector<std::string> logged;
        bool unloadTried;
    } cases[] = {
        {"/nonexistent/libnothing.so",
         {"Cannot Load Driver at path/nonexistent/libnothing.so",
          "Loader: /nonexistent/libnothing.so: cannot open shared object file: No such file or directory"},
         false},
        {text, {"Cannot Load Driver at path" + text, "Loader: " + text + ": invalid ELF header"}, false},
        {TOLVANE_NOT_A_MODULE,
         {"Cannot unload not loaded pkcs11 library broken", "Loader: ", ": undefined symbol: C_GetFunctionList"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        SignerContext context = contextFor(c.path.c_str(), "broken");
        EXPECT_EQ(loadPKCS11LibraryDynamically(&context), 37u);
        EXPECT_EQ(context.functions, nullptr);
        for (const std::string &logged : c.logged)
            EXPECT_TRUE(log.contains(logged)) << logged << "\n" << log.text();
        EXPECT_EQ(log.contains("Trying to unload pkcs11 library broken"), c.unloadTried) << log.text();
        // The cycle lock went back with the failure: another thread can load at once.
        std::thread other([&] {
            SignerContext second = contextFor(c.path.c_str(), "broken");
            EXPECT_EQ(loadPKCS11LibraryDynamically(&second), 37u);
        });
        other.join();
    }
}

// A module stays loaded and initialised between operations: the second load gets the same
// function list, and its C_Initialize answer "already initialised" counts as success.
TEST(Pkcs11Module, SecondOperationFindsTheModuleLoadedAndInitialised)
{
    SoftHsmFixture hsm;
    hsm.addToken("Tolvane Test");
    LogCapture log;

    SignerContext first = contextFor(SoftHsmFixture::modulePath(), "softhsm");
    ASSERT_EQ(loadPKCS11LibraryDynamically(&first), 0u);
    initializePKCS11AfterLoadingLibrary(&first);
    ASSERT_TRUE(first.initialized);
    EXPECT_EQ(unloadPKCS11LibraryDynamically(&first), 0u); // no C_Finalize
    EXPECT_NE(first.functions, nullptr);

    SignerContext second = contextFor(SoftHsmFixture::modulePath(), "softhsm");
    ASSERT_EQ(loadPKCS11LibraryDynamically(&second), 0u);
    EXPECT_EQ(second.functions, first.functions);
    initializePKCS11AfterLoadingLibrary(&second);
    EXPECT_TRUE(second.initialized);
    EXPECT_EQ(log.count("Successfully async initialized pkcs11 context for softhsm"), 2);
    EXPECT_EQ(finalize(&second), 0u);
    EXPECT_EQ(unloadPKCS11LibraryDynamically(&second), 0u);
    EXPECT_TRUE(log.contains("Unloaded pkcs11 library softhsm"));
}

TEST(Pkcs11Module, RefusedInitialisationIsReportedAtOnce)
{
    FakeModule fake;
    fake->initializeRv = CKR_GENERAL_ERROR;
    LogCapture log;
    SignerContext context = contextFor(fake.path());
    ASSERT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(initializePKCS11AfterLoadingLibrary(&context), 0u);
    EXPECT_LT(secondsSince(start), PatientMs / 1000.0);
    EXPECT_FALSE(context.initialized);
    EXPECT_TRUE(log.contains("Cannot async initialize pkcs11 context for test with code 5")) << log.text();
    // The caller took the refusal, not the end of its 5 s wait.
    EXPECT_FALSE(log.contains("Timeout - Cannot initialize")) << log.text();
    // Not initialised here, so finalising does not call the module.
    const int finalizeCalls = fake->finalizeCalls;
    EXPECT_EQ(finalize(&context), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(fake->finalizeCalls, finalizeCalls);
    EXPECT_FALSE(velk::kxsigner::pkcs11::isModuleBlocked(fake.path()));
}

// C_Initialize that does not answer within 5 seconds: while it runs, later operations fail at
// once without calling the module, and the late worker touches nothing of its (by then
// destroyed) context; once it has returned, the next initialisation calls the module again.
TEST(Pkcs11Module, InitialisationTimeOutGivesTheModuleUp)
{
    FakeModule blocking(TOLVANE_BLOCKING_MODULE);
    // It answers once the checks below are done, however late the caller woke from its wait.
    blocking->initializeDelayMs = 0;
    blocking->initializeHeld = true;
    blocking.addSlot(1, "Blocked Token");
    LogCapture log;

    auto first = std::make_unique<SignerContext>(contextFor(blocking.path(), "blocking"));
    ASSERT_EQ(loadPKCS11LibraryDynamically(first.get()), 0u);
    initializePKCS11AfterLoadingLibrary(first.get());
    EXPECT_EQ(blocking->initializeReturned, 0); // gave up before C_Initialize answered
    EXPECT_FALSE(first->initialized);
    EXPECT_TRUE(log.contains("Timeout - Cannot initialize pkcs11 library blocking"));
    EXPECT_TRUE(velk::kxsigner::pkcs11::isModuleBlocked(blocking.path()));
    EXPECT_EQ(unloadPKCS11LibraryDynamically(first.get()), 0u);
    first.reset();

    const int calls = blocking->calls;
    const auto start = std::chrono::steady_clock::now();
    SignerContext listing = contextFor(blocking.path(), "blocking");
    std::vector<velk::kxsigner::pkcs11::PKCS11Card> cards(1);
    EXPECT_EQ(velk::kxsigner::pkcs11::listAvailablePKCS11Slots(&listing, &cards), 0);
    EXPECT_EQ(cards.size(), 1u); // left as it was
    SignerContext certificates = contextFor(blocking.path(), "blocking");
    std::vector<velk::x509::Certificate> found;
    try {
        velk::kxsigner::pkcs11::listCertificatesOnSmartCardSlot(&certificates, &found);
        ADD_FAILURE() << "no exception";
    } catch (int code) {
        EXPECT_EQ(code, 33);
    }
    // A wait for the held C_Initialize lasts the module's minute; a second wait of 5 s calls it
    // again and times out again.
    EXPECT_LT(secondsSince(start), PatientMs / 1000.0); // no second wait
    EXPECT_EQ(blocking->calls, calls);
    EXPECT_EQ(blocking->initializeCalls, 1);
    EXPECT_EQ(log.count("Timeout - Cannot initialize pkcs11 library blocking"), 1) << log.text();

    // The worker ends later on its own, logs, and frees the module.
    blocking->initializeHeld = false;
    for (int i = 0; i < PatientMs / 20 && blocking->initializeReturned == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(blocking->initializeReturned, 1);
    for (int i = 0; i < PatientMs / 20 && !log.contains("Successfully async initialized pkcs11 context for blocking"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(log.contains("Successfully async initialized pkcs11 context for blocking"));
    SignerContext after = contextFor(blocking.path(), "blocking");
    ASSERT_EQ(loadPKCS11LibraryDynamically(&after), 0u);
    initializePKCS11AfterLoadingLibrary(&after);
    EXPECT_TRUE(after.initialized);
    EXPECT_EQ(blocking->initializeCalls, 2);
    EXPECT_FALSE(velk::kxsigner::pkcs11::isModuleBlocked(blocking.path()));
    EXPECT_EQ(finalize(&after), 0u);
}

TEST(Pkcs11Module, LoginCodes)
{
    struct Case {
        CK_RV answer;
        CK_RV result;
        const char *logged; // null: nothing logged
    } cases[] = {
        {CKR_OK, 0, "Successfully logged in to the smartcard"},
        {CKR_USER_ALREADY_LOGGED_IN, 0, "Successfully logged in to the smartcard"},
        {CKR_PIN_LOCKED, 164, "Provided PIN is locked"},
        {CKR_PIN_EXPIRED, 163, "Provided PIN is expired"},
        {CKR_PIN_INCORRECT, 160, "Provided PIN is incorrect"},
        {CKR_PIN_LEN_RANGE, 0xA2, nullptr},
        {CKR_PIN_INVALID, 0xA1, nullptr},
    };
    FakeModule fake;
    fake.addSlot(7, "Fake Token");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        LogCapture log;
        QtMessageCapture messages;
        fake->loginRv = c.answer;
        SignerContext context = contextFor(fake.path());
        context.slotId = 7;
        context.pin = "918273";
        ASSERT_TRUE(openSessionOn(&context));
        EXPECT_EQ(loginToSmartCardAfterStartingSessionOnSlot(&context), c.result);
        EXPECT_EQ(fake->lastPinLength, 6u);
        if (c.logged) {
            EXPECT_TRUE(log.contains(std::string("PKCS11 : ") + c.logged)) << log.text();
            EXPECT_TRUE(messages.contains(c.logged));
        } else {
            EXPECT_FALSE(log.contains("Provided PIN"));
            EXPECT_FALSE(log.contains("Successfully logged in"));
        }
        EXPECT_FALSE(log.contains("918273"));
        EXPECT_FALSE(messages.contains("918273"));
        endSession(&context);
        finalize(&context);
    }
}

TEST(Pkcs11Module, EmptyPinIsPassedAsAnEmptyText)
{
    FakeModule fake;
    fake.addSlot(7, "Fake Token");
    fake->loginRv = CKR_PIN_INCORRECT;
    SignerContext context = contextFor(fake.path());
    context.slotId = 7;
    ASSERT_TRUE(openSessionOn(&context));
    EXPECT_EQ(loginToSmartCardAfterStartingSessionOnSlot(&context), 160u);
    EXPECT_EQ(fake->loginCalls, 1);
    EXPECT_EQ(fake->lastPinLength, 0u);
    EXPECT_FALSE(fake->lastPinPointerNull);
    finalize(&context);
}

// On a real token: wrong PIN, right PIN, a second login, logout, the session ended twice.
TEST(Pkcs11Module, LoginAndLogoutOnSoftHsm)
{
    SoftHsmFixture hsm;
    hsm.addToken("Tolvane Test", "12345678", "1234");
    LogCapture log;

    SignerContext context = openOnToken("Tolvane Test", "975318");
    EXPECT_EQ(loginToSmartCardAfterStartingSessionOnSlot(&context), CKR_PIN_INCORRECT);
    context.pin = "1234";
    EXPECT_EQ(loginToSmartCardAfterStartingSessionOnSlot(&context), 0u);
    EXPECT_EQ(loginToSmartCardAfterStartingSessionOnSlot(&context), 0u); // already logged in
    EXPECT_EQ(logout(&context), 0u);
    EXPECT_EQ(log.count("Successfully logged out from the smart card"), 1);
    EXPECT_EQ(endSession(&context), 0u);
    EXPECT_EQ(endSession(&context), CKR_SESSION_HANDLE_INVALID); // the stale handle is kept
    EXPECT_TRUE(log.contains("Cannot end session with ID "));
    EXPECT_EQ(finalize(&context), 0u);
    EXPECT_FALSE(log.contains("975318"));
}

TEST(Pkcs11Module, LogoutCodes)
{
    FakeModule fake;
    fake.addSlot(7, "Fake Token");
    SignerContext context = contextFor(fake.path());
    context.slotId = 7;
    ASSERT_TRUE(openSessionOn(&context));
    {
        LogCapture log;
        fake->logoutRv = CKR_USER_NOT_LOGGED_IN;
        EXPECT_EQ(logout(&context), 257u);
        EXPECT_EQ(log.text(), "");
    }
    {
        LogCapture log;
        fake->logoutRv = CKR_DEVICE_REMOVED;
        EXPECT_EQ(logout(&context), CKR_DEVICE_REMOVED);
        EXPECT_TRUE(log.contains("Cannot log out from the smart card due to code 50")) << log.text();
    }
    endSession(&context);
    finalize(&context);
}

TEST(Pkcs11Module, WithoutSessionLogoutAndEndSessionGive179)
{
    LogCapture log;
    SignerContext context;
    EXPECT_EQ(logout(&context), 179u);
    EXPECT_EQ(endSession(&context), 179u);
    EXPECT_EQ(log.count("No session handle is provided to logout"), 2);
    EXPECT_FALSE(log.contains("PKCS11 : No session handle"));
}

TEST(Pkcs11Module, OpeningASession)
{
    FakeModule fake;
    fake.addSlot(static_cast<CK_SLOT_ID>(-1), "Wide Token");
    LogCapture log;
    SignerContext context = contextFor(fake.path());
    context.slotId = -1; // widened with its sign
    ASSERT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
    initializePKCS11AfterLoadingLibrary(&context);

    fake->openSessionRv = CKR_SLOT_ID_INVALID;
    EXPECT_EQ(openSessionOnProvidedSlotOfSmartCard(&context), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(fake->lastOpenedSlot, static_cast<CK_SLOT_ID>(-1));
    EXPECT_EQ(context.session, 0u);
    EXPECT_TRUE(log.contains("Cannot start session on PKCS11 device due to code 3"));

    fake->openSessionRv = CKR_OK;
    fake->sessionInfoRv = CKR_DEVICE_ERROR;
    EXPECT_EQ(openSessionOnProvidedSlotOfSmartCard(&context), CKR_DEVICE_ERROR);
    EXPECT_NE(context.session, 0u); // open, though reported as failed
    EXPECT_TRUE(log.contains("Session Info RV: 48"));
    EXPECT_EQ(endSession(&context), 0u);
    finalize(&context);
}

TEST(Pkcs11Module, ByteConverters)
{
    const unsigned char bytes[] = {0x41, 0x42, 0x00, 0x43};
    EXPECT_EQ(CKBYTEtoString(bytes, 4), "AB");
    EXPECT_EQ(CKBYTEtoString(bytes, 1), "A");
    EXPECT_EQ(CKBYTEtoString(bytes, 0), "");
    EXPECT_EQ(CKBYTEtoString(bytes, -3), "");
    EXPECT_EQ(CKUTF8CHARtoString(bytes, 4), std::string("AB\0C", 4));
    EXPECT_EQ(CKUTF8CHARtoString(bytes, -1), "");

    const std::string text("x\0y", 3);
    CK_UTF8CHAR *copy = String_To_CK_UTF8CHAR(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, text.data(), 3), 0);
    free(copy);
    copy = String_To_CK_UTF8CHAR("");
    EXPECT_NE(copy, nullptr);
    free(copy);
}

// One module cycle at a time per module: a second thread's load waits until the first
// context has finalised; the same thread never waits for itself.
TEST(Pkcs11Module, ModuleCycleIsExclusiveAcrossThreads)
{
    FakeModule fake;
    fake.addSlot(1, "Fake Token");

    auto holder = std::make_unique<SignerContext>(contextFor(fake.path()));
    ASSERT_EQ(loadPKCS11LibraryDynamically(holder.get()), 0u);
    initializePKCS11AfterLoadingLibrary(holder.get());

    SignerContext sameThread = contextFor(fake.path());
    ASSERT_EQ(loadPKCS11LibraryDynamically(&sameThread), 0u); // no self-deadlock
    unloadPKCS11LibraryDynamically(&sameThread);

    std::atomic<bool> finalised{false};
    std::atomic<bool> sawFinalised{false};
    std::thread other([&] {
        SignerContext context = contextFor(fake.path());
        EXPECT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
        sawFinalised = finalised.load();
        unloadPKCS11LibraryDynamically(&context);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finalised = true;
    EXPECT_EQ(finalize(holder.get()), 0u);
    other.join();
    EXPECT_TRUE(sawFinalised);

    // A context destroyed mid-cycle gives the lock back too.
    auto abandoned = std::make_unique<SignerContext>(contextFor(fake.path()));
    ASSERT_EQ(loadPKCS11LibraryDynamically(abandoned.get()), 0u);
    std::thread waiter([&] {
        SignerContext context = contextFor(fake.path());
        EXPECT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abandoned.reset();
    waiter.join();
}

// The guard ends a cycle that an unexpected exit left open (the session, C_Finalize, the lock),
// and calls nothing in the module for a cycle whose own steps ended it.
TEST(Pkcs11Module, ModuleCycleGuardEndsOnlyACycleLeftOpen)
{
    FakeModule fake;
    fake.reset();
    fake.addSlot(7, "Fake Token");
    SignerContext context = contextFor(fake.path());
    context.slotId = 7;
    try {
        velk::kxsigner::pkcs11::ModuleCycle cycle(&context);
        ASSERT_TRUE(openSessionOn(&context));
        throw std::runtime_error("an exit no closing step took");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(fake->openSessions, 0);
    EXPECT_EQ(fake->finalizeCalls, 1);
    EXPECT_FALSE(context.cycle);

    int calls = 0;
    {
        velk::kxsigner::pkcs11::ModuleCycle cycle(&context);
        ASSERT_TRUE(openSessionOn(&context));
        EXPECT_EQ(endSession(&context), 0u);
        EXPECT_EQ(finalize(&context), 0u);
        calls = fake->calls;
    }
    EXPECT_EQ(fake->calls, calls);
    EXPECT_EQ(fake->finalizeCalls, 2);
    EXPECT_FALSE(context.cycle);
}

// A reused context whose next load fails keeps no function list of the earlier load: it counts
// as not loaded.
TEST(Pkcs11Module, AFailedLoadForgetsTheFunctionListOfAnEarlierOne)
{
    FakeModule fake;
    for (const char *path : {"/nonexistent/libnothing.so", TOLVANE_NOT_A_MODULE}) {
        SCOPED_TRACE(path);
        SignerContext context = contextFor(fake.path(), "reused");
        ASSERT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
        ASSERT_NE(context.functions, nullptr);
        EXPECT_EQ(unloadPKCS11LibraryDynamically(&context), 0u);

        context.driverPath = QString::fromLatin1(path);
        LogCapture log;
        EXPECT_EQ(loadPKCS11LibraryDynamically(&context), 37u);
        EXPECT_EQ(context.functions, nullptr);
        EXPECT_EQ(unloadPKCS11LibraryDynamically(&context), 7u);
        EXPECT_FALSE(log.contains("Unloaded pkcs11 library reused")) << log.text();
    }
}

// Assignment copies every field, the cycle hold included, and survives self-assignment.
TEST(Pkcs11Module, ContextAssignmentCopiesEveryField)
{
    FakeModule fake;
    velk::x509::Certificate certificate;
    SignerContext source = contextFor(fake.path(), "lib");
    ASSERT_EQ(loadPKCS11LibraryDynamically(&source), 0u);
    source.reserved = "unused";
    source.session = 42;
    source.initialized = true;
    source.pin = "1234";
    source.slotId = -3;
    source.slotIndexHint = 2;
    source.tokenLabelHint = QStringLiteral("Token");
    source.certificate = &certificate;

    SignerContext target;
    target.pin = std::string(64, '9'); // longer than the new PIN: its buffer is reused or freed
    target = source;
    EXPECT_EQ(target.reserved, "unused");
    EXPECT_EQ(target.library, "lib");
    EXPECT_EQ(target.driverPath, source.driverPath);
    EXPECT_EQ(target.functions, source.functions);
    EXPECT_EQ(target.session, 42u);
    EXPECT_TRUE(target.initialized);
    EXPECT_EQ(target.pin, "1234");
    EXPECT_EQ(target.slotId, -3);
    EXPECT_EQ(target.slotIndexHint, 2);
    EXPECT_EQ(target.tokenLabelHint, QStringLiteral("Token"));
    EXPECT_EQ(target.certificate, &certificate);
    EXPECT_TRUE(target.cycle && target.cycle == source.cycle);

    SignerContext &self = target;
    target = self;
    EXPECT_EQ(target.pin, "1234");
    unloadPKCS11LibraryDynamically(&source);
}
