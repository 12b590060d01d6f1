#pragma once

#include <QByteArray>

namespace kxservice {

// The fixed HTML page (Turkish and English) that a request without "callback" and
// "parameters" gets, as compiled into the program.
const QByteArray &statusPage();

} // namespace kxservice
