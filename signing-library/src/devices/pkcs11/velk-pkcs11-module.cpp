// Loading, initialising and finalising a PKCS#11 module, and the context itself.

#include <dlfcn.h>

#include <chrono>

#include <openssl/crypto.h>

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-pkcs11-registry.h"
#include "velk-pkcs11.h"
#include "velk-runtime.h"

using velk::kxsigner::pkcs11::SignerContext;
namespace detail = velk::kxsigner::pkcs11::detail;

namespace {

void clearPin(std::string *pin)
{
    if (!pin->empty())
        OPENSSL_cleanse(&(*pin)[0], pin->size());
}

// The entry of the module whose cycle the context holds, else of its path (one lookup of the
// file system less).
detail::ModuleEntry *entryOf(const SignerContext *context)
{
    return context->cycle ? context->cycle->entry() : detail::moduleEntry(context->driverPath);
}

// Cycles are exclusive per module, so a C_Initialize still running when a cycle asks is one whose
// caller gave up waiting.
bool isBlocked(detail::ModuleEntry *entry)
{
    std::lock_guard<std::mutex> lock(entry->mutex);
    return entry->initializing;
}

void setInitializing(detail::ModuleEntry *entry, bool running)
{
    std::lock_guard<std::mutex> lock(entry->mutex);
    entry->initializing = running;
}

} // namespace

namespace velk::kxsigner::pkcs11 {

SignerContext::~SignerContext()
{
    clearPin(&pin);
}

SignerContext &SignerContext::operator=(const SignerContext &other)
{
    if (this == &other)
        return *this;
    // The string assignment would reuse or free the old PIN's buffer as it is.
    clearPin(&pin);
    reserved = other.reserved;
    library = other.library;
    driverPath = other.driverPath;
    functions = other.functions;
    session = other.session;
    initialized = other.initialized;
    pin = other.pin;
    slotId = other.slotId;
    slotIndexHint = other.slotIndexHint;
    tokenLabelHint = other.tokenLabelHint;
    certificate = other.certificate;
    hostRefusal = other.hostRefusal;
    cycle = other.cycle;
    return *this;
}

ModuleCycle::~ModuleCycle()
{
    if (context_ && context_->cycle && context_->cycle->held())
        endModuleCycle(context_);
    releaseModuleCycle(context_);
}

void endModuleCycle(SignerContext *context)
{
    endSession(context);
    finalize(context);
    unloadPKCS11LibraryDynamically(context);
}

void releaseModuleCycle(SignerContext *context)
{
    if (context && context->cycle) {
        context->cycle->release();
        context->cycle.reset();
    }
}

bool isModuleBlocked(const QString &driverPath)
{
    return isBlocked(detail::moduleEntry(driverPath));
}

} // namespace velk::kxsigner::pkcs11

namespace {

// The loader's own text of its last failure (the first dlerror()). glibc keeps it in a record of
// the calling thread that only a dlerror() after the one that reads it frees; a request's thread
// may end first.
std::string takeLoaderError()
{
    const char *text = dlerror();
    const std::string error = text ? text : "no reason given";
    dlerror();
    return error;
}

} // namespace

CK_RV loadPKCS11LibraryDynamically(SignerContext *context)
{
    if (!context)
        return velk::kxsigner::pkcs11::ERROR_CANNOT_LOAD_DRIVER;
    const std::string path = context->driverPath.toUtf8().toStdString();
    LOG(INFO) << "PKCS11 : " << "Loading library " << path;

    detail::ModuleEntry *entry = detail::moduleEntry(context->driverPath);
    detail::acquireModuleCycle(context, entry);
    // A reused context must not keep the function list of an earlier load when this one fails.
    context->functions = nullptr;
    {
        std::lock_guard<std::mutex> lock(entry->mutex);
        if (entry->held) {
            context->functions = entry->held;
            return CKR_OK;
        }
    }

    // The handle is dropped on purpose: a loaded module stays loaded until the process ends.
    void *module = dlopen(path.c_str(), RTLD_NOW);
    if (!module) {
        const std::string error = takeLoaderError();
        LOG(ERROR) << "PKCS11 : " << "Cannot Load Driver at path" << path;
        LOG(ERROR) << "PKCS11 : " << "Loader: " << error;
        velk::kxsigner::pkcs11::releaseModuleCycle(context);
        return velk::kxsigner::pkcs11::ERROR_CANNOT_LOAD_DRIVER;
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (!getFunctionList) {
        LOG(ERROR) << "PKCS11 : " << "Loader: " << takeLoaderError();
        unloadPKCS11LibraryDynamically(context);
        return velk::kxsigner::pkcs11::ERROR_CANNOT_LOAD_DRIVER;
    }
    {
        std::lock_guard<std::mutex> lock(entry->mutex);
        if (entry->initializing && entry->functions) {
            // Its late initialisation still runs: not even C_GetFunctionList is called.
            context->functions = entry->functions;
            return CKR_OK;
        }
    }
    const CK_RV rv = getFunctionList(&context->functions);
    if (rv != CKR_OK || !context->functions) {
        unloadPKCS11LibraryDynamically(context);
        return velk::kxsigner::pkcs11::ERROR_CANNOT_LOAD_DRIVER;
    }
    std::lock_guard<std::mutex> lock(entry->mutex);
    if (!entry->functions)
        entry->functions = context->functions;
    return CKR_OK;
}

CK_RV unloadPKCS11LibraryDynamically(SignerContext *context)
{
    if (!context)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    LOG(INFO) << "PKCS11 : " << "Trying to unload pkcs11 library " << velk::logging::loggableText(context->library);
    velk::kxsigner::pkcs11::releaseModuleCycle(context);
    if (context->functions) {
        LOG(INFO) << "PKCS11 : " << "Unloaded pkcs11 library " << velk::logging::loggableText(context->library);
        return CKR_OK;
    }
    LOG(ERROR) << "PKCS11 : " << "Cannot unload not loaded pkcs11 library "
               << velk::logging::loggableText(context->library);
    return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
}

CK_RV initializePKCS11AfterLoadingLibrary(SignerContext *context)
{
    if (!context)
        return CKR_OK;
    LOG(INFO) << "PKCS11 : " << "Initializing pkcs11 context for " << velk::logging::loggableText(context->library);
    context->initialized = false;
    if (!context->functions) {
        LOG(ERROR) << "PKCS11 : " << "Cannot initialize not loaded pkcs11 library "
                   << velk::logging::loggableText(context->library);
        return CKR_OK;
    }
    detail::ModuleEntry *entry = entryOf(context);
    {
        // A module held initialised by its host: nothing to call, nothing to wait for.
        std::lock_guard<std::mutex> lock(entry->mutex);
        if (entry->held && context->functions == entry->held) {
            context->initialized = true;
            return CKR_OK;
        }
    }
    if (isBlocked(entry)) {
        LOG(ERROR) << "PKCS11 : " << "Cannot initialize pkcs11 library "
                   << velk::logging::loggableText(context->library)
                   << " - an earlier initialization timed out and has not returned yet";
        return CKR_OK;
    }
    const int32_t seconds = velk::kxsigner::pkcs11::INITIALIZE_TIMEOUT_SECONDS;
    velk::thread::executeMethodWithTimeout(asyncInitializePKCS11, context, seconds, asyncInitializePKCS11Timeout);
    return CKR_OK;
}

void *asyncInitializePKCS11(void *waitContext)
{
    auto *wait = static_cast<velk::thread::TaskWaitContext *>(waitContext);
    CK_FUNCTION_LIST_PTR functions = nullptr;
    std::string library;
    detail::ModuleEntry *entry = nullptr;
    // Marked running while the caller still waits, so that its giving up always finds the mark.
    const bool started = velk::thread::useArgument(wait, [&](void *argument) {
        auto *context = static_cast<SignerContext *>(argument);
        functions = context->functions;
        library = context->library;
        entry = entryOf(context);
        setInitializing(entry, true);
    });
    if (!started) {
        // The caller gave up before this thread ran: the module is left alone.
        velk::thread::completeTask(wait);
        return nullptr;
    }

    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = functions->C_Initialize(nullptr);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // A late success leaves the module initialised: the next cycle's C_Initialize answers
    // "already initialised"; a late failure leaves it to be tried afresh.
    setInitializing(entry, false);
    const bool outcome = rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (outcome)
        LOG(INFO) << "PKCS11 : " << "Successfully async initialized pkcs11 context for "
                  << velk::logging::loggableText(library);
    else
        LOG(ERROR) << "PKCS11 : " << "Cannot async initialize pkcs11 context for "
                   << velk::logging::loggableText(library)
                   << " with code " << rv;

    const bool waited = velk::thread::completeTask(wait, [outcome](void *argument) {
        static_cast<SignerContext *>(argument)->initialized = outcome;
    });
    if (!waited)
        LOG(WARNING) << "PKCS11 : " << "Slow pkcs11 library " << velk::logging::loggableText(library)
                     << ": C_Initialize returned " << rv << " after " << tookMs << " ms, beyond the "
                     << velk::kxsigner::pkcs11::INITIALIZE_TIMEOUT_SECONDS
                     << " s bound; the next request tries it again";
    return nullptr;
}

void asyncInitializePKCS11Timeout(void *waitContext)
{
    auto *wait = static_cast<velk::thread::TaskWaitContext *>(waitContext);
    auto *context = static_cast<SignerContext *>(wait->argument);
    LOG(INFO) << "PKCS11 : " << "Timeout - Cannot initialize pkcs11 library "
              << velk::logging::loggableText(context->library);
    context->initialized = false;
}

CK_RV finalize(SignerContext *context)
{
    if (!context)
        return velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    CK_RV rv = velk::kxsigner::pkcs11::PKCS11_ARGUMENTS_BAD;
    if (context->functions && (!context->initialized || isBlocked(entryOf(context))))
        rv = velk::kxsigner::pkcs11::PKCS11_NOT_INITIALIZED;
    else if (context->functions)
        rv = context->functions->C_Finalize(nullptr);
    velk::kxsigner::pkcs11::releaseModuleCycle(context);
    return rv;
}
