#include "fault-module-control.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace tolvane::test {

QString faultModulePath()
{
    return QStringLiteral(TOLVANE_FAULT_MODULE);
}

FaultModuleConfig *resetFaultModule()
{
    // The same file the code under test loads: one instance in the process.
    void *module = dlopen(TOLVANE_FAULT_MODULE, RTLD_NOW);
    if (!module)
        throw std::runtime_error(std::string("cannot load the fault module: ") + dlerror());
    auto reset = reinterpret_cast<void (*)()>(dlsym(module, "fault_module_reset"));
    auto config = reinterpret_cast<FaultModuleConfig *(*)()>(dlsym(module, "fault_module_config"));
    if (!reset || !config)
        throw std::runtime_error("the fault module lacks its control functions");
    reset();
    return config();
}

} // namespace tolvane::test
