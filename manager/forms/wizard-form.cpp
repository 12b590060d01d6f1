#include "wizard-form.h"

#include <QtGlobal>

static void initWizardResources()
{
    Q_INIT_RESOURCE(wizard);
}

namespace tolvane::wizardform {

void initResources()
{
    initWizardResources();
}

} // namespace tolvane::wizardform
