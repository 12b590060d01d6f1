#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>

namespace velk::logging {

// Longest text one record writes for a value from outside (a request's value, a header, a name
// read from a card, a portal's or a peer's text), in bytes, escapes included.
constexpr std::size_t MAX_LOGGED_VALUE = 1024;

// The text a record writes for a value from outside: control characters, bytes from 0x7F up and
// the backslash written as \xHH, so that a value can neither start a record of its own nor pass
// for an escape; at most MAX_LOGGED_VALUE bytes of that, a longer value cut before an escape and
// followed by cutMark() of its full size. A QString counts and escapes the bytes of its UTF-8.
std::string loggableText(std::string_view value);
std::string loggableText(const char *value);
std::string loggableText(const QByteArray &value);
std::string loggableText(const QString &value);

// " [cut, <fullSize> bytes]": what follows the part of a value that was written.
std::string cutMark(std::size_t fullSize);

} // namespace velk::logging
