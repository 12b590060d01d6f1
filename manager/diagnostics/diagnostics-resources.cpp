#include "diagnostics-resources.h"

#include <QtGlobal>

#include <mutex>

#include "form-pictures.h"

// Outside any namespace, as the resource's initialiser is declared there.
static void initDiagnosticsResource()
{
    Q_INIT_RESOURCE(diagnostics);
}

namespace tolvane::diagnostics {

void initResources()
{
    static std::once_flag once;
    std::call_once(once, [] {
        initDiagnosticsResource();
        tolvane::forms::initPictures();
    });
}

} // namespace tolvane::diagnostics
