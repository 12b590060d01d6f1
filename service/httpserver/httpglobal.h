#pragma once

#include <QtGlobal>

namespace ostrelle {

// A socket descriptor handed from the listener's thread to a handler's thread by a queued call.
typedef qint64 tSocketDescriptor;

// The server code's version text.
const char *getHttpServerVersion();

} // namespace ostrelle
