#pragma once

#include <string>

#include <QByteArray>

namespace kxservice {

// Longest callback written back, in bytes.
constexpr int MAX_CALLBACK_SIZE = 128;

// True for a callback that is a name path of at most MAX_CALLBACK_SIZE bytes: identifiers
// ([A-Za-z_$][A-Za-z0-9_$]*) joined by "." and followed by indexes such as "[3]", as page
// libraries make them ("cb", "jQuery36001_1700000000", "angular.callbacks._0", "cbs[3]").
// Anything else, written back, could run as script in a page that allows the service's.
bool acceptableCallback(const QByteArray &callback);

// The bytes for one log record: control characters, non-ASCII bytes and the backslash written
// as \xNN, so that a value can neither forge a record nor pass for an escape; at most
// velk::logging::MAX_LOGGED_VALUE bytes of that, a longer value cut before an escape and marked.
std::string loggableText(const QByteArray &bytes);

} // namespace kxservice
