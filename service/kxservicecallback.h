#pragma once

#include <QByteArray>

namespace kxservice {

// Longest callback written back, in bytes.
constexpr int MAX_CALLBACK_SIZE = 128;

// True for a callback that is a name path of at most MAX_CALLBACK_SIZE bytes: identifiers
// ([A-Za-z_$][A-Za-z0-9_$]*) joined by "." and followed by indexes such as "[3]", as page
// libraries make them ("cb", "jQuery36001_1700000000", "angular.callbacks._0", "cbs[3]").
// Anything else, written back, could run as script in a page that allows the service's.
bool acceptableCallback(const QByteArray &callback);

} // namespace kxservice
