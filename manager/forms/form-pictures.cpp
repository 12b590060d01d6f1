/*
 * Registers the wizard's pictures once, even when several threads call at the same time.
 */
#include "form-pictures.h"

#include <QtGlobal>

#include <mutex>

// Stays outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initWizardResources()
{
    Q_INIT_RESOURCE(wizard);
}

namespace tolvane::forms {

void initPictures()
{
    static std::once_flag once;
    std::call_once(once, initWizardResources);
}

} // namespace tolvane::forms
