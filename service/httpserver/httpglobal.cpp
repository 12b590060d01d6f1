#include "httpglobal.h"

namespace ostrelle {

const char *getHttpServerVersion()
{
    return "1.7.2";
}

} // namespace ostrelle
