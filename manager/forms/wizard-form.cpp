/*
 * Registers the wizard's Qt resources once per process, however many callers or threads ask.
 */
#include "wizard-form.h"

#include <QtGlobal>

#include <mutex>

// Kept outside the namespace because Q_INIT_RESOURCE declares a global function and fails inside
// one.
static void initWizardResources()
{
    Q_INIT_RESOURCE(wizard);
}

namespace tolvane::wizardform {

void initResources()
{
    static std::once_flag once;
    std::call_once(once, initWizardResources);
}

} // namespace tolvane::wizardform
