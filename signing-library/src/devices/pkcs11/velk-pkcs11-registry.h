#pragma once

// Process-wide state of the PKCS#11 modules: one entry per module file, never removed.

#include <p11-kit/pkcs11.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QString>

#include "velk-pkcs11.h"

namespace velk::kxsigner::pkcs11::detail {

struct ModuleEntry {
    std::mutex mutex;
    std::condition_variable released;
    // Cycle lock: taken by one thread (through one or more contexts) at a time; free when no
    // context holds it.
    std::thread::id owner;
    int holds = 0;
    // The function list the module handed out first; reused while the module is blocked.
    CK_FUNCTION_LIST_PTR functions = nullptr;
    // A C_Initialize is running: from its start until it returns. Once its caller gave up
    // waiting, the module is blocked: not called again until that call returns.
    bool initializing = false;
    // Set in a module's host process: the module is loaded and initialised once, and every
    // cycle takes this list, whose C_Initialize and C_Finalize do not reach the module.
    CK_FUNCTION_LIST_PTR held = nullptr;
};

// The entry of a module file (by its canonical path when it exists). Never null.
ModuleEntry *moduleEntry(const QString &driverPath);

// One context's hold on a module's cycle lock; released once, by release() or destruction.
class ModuleCycleHold {
public:
    explicit ModuleCycleHold(ModuleEntry *entry);
    ~ModuleCycleHold();
    ModuleCycleHold(const ModuleCycleHold &) = delete;
    ModuleCycleHold &operator=(const ModuleCycleHold &) = delete;

    void release();
    bool held();
    ModuleEntry *entry() const { return entry_; }

private:
    ModuleEntry *entry_;
    std::mutex mutex_;
    bool held_ = true;
};

// Makes every later load of the module at this path take the given function list.
void holdModule(const QString &driverPath, CK_FUNCTION_LIST_PTR functions);

// Waits for and takes the module's cycle lock for the context, unless it already holds it.
void acquireModuleCycle(SignerContext *context, ModuleEntry *entry);

} // namespace velk::kxsigner::pkcs11::detail
