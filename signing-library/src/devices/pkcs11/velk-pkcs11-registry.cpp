/*
 * Lends each PKCS#11 module to one thread at a time. moduleEntry finds or creates the shared entry
 * for a driver path, and acquireModuleCycle blocks until that entry is free or already belongs to
 * the calling thread. The hold it stores in the context gives its share back through release().
 */
#include "velk-pkcs11-registry.h"

#include <map>
#include <memory>

#include <QFileInfo>

namespace velk::kxsigner::pkcs11::detail {

ModuleEntry *moduleEntry(const QString &driverPath)
{
    static std::mutex registryMutex;
    static std::map<QString, std::unique_ptr<ModuleEntry>> registry;

    const QString canonical = QFileInfo(driverPath).canonicalFilePath();
    const QString key = canonical.isEmpty() ? driverPath : canonical;
    std::lock_guard<std::mutex> lock(registryMutex);
    auto &entry = registry[key];
    if (!entry)
        entry = std::make_unique<ModuleEntry>();
    // The map owns entries through unique_ptr, so later insertions never move them and the pointer
    // stays valid after the lock is dropped.
    return entry.get();
}

void holdModule(const QString &driverPath, CK_FUNCTION_LIST_PTR functions)
{
    ModuleEntry *entry = moduleEntry(driverPath);
    std::lock_guard<std::mutex> lock(entry->mutex);
    entry->held = functions;
}

ModuleCycleHold::ModuleCycleHold(ModuleEntry *entry) : entry_(entry) {}

ModuleCycleHold::~ModuleCycleHold()
{
    release();
}

void ModuleCycleHold::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_)
            return;
        // Cleared before the count drops, so the destructor after an explicit release() does not
        // decrement twice.
        held_ = false;
    }
    std::lock_guard<std::mutex> lock(entry_->mutex);
    if (--entry_->holds == 0) {
        entry_->owner = std::thread::id();
        entry_->released.notify_all();
    }
}

bool ModuleCycleHold::held()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

void acquireModuleCycle(SignerContext *context, ModuleEntry *entry)
{
    if (context->cycle) {
        if (context->cycle->entry() == entry && context->cycle->held())
            return;
        // Given up before the wait below, so this context never blocks on one module while holding
        // another.
        context->cycle->release();
        context->cycle.reset();
    }
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(entry->mutex);
    // A thread never waits for itself: it may run a second context on the same module.
    entry->released.wait(lock, [&] { return entry->holds == 0 || entry->owner == self; });
    entry->owner = self;
    // Two contexts of one thread make this 2; other threads wait until both are released.
    ++entry->holds;
    lock.unlock();
    context->cycle = std::make_shared<ModuleCycleHold>(entry);
}

} // namespace velk::kxsigner::pkcs11::detail
