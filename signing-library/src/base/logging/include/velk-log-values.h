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

// The text a record writes for a value from outside: its well-formed UTF-8 letters, marks,
// numbers, punctuation, symbols and spaces as they are; each byte of an ill-formed sequence, of a
// control, format, private-use or unassigned character, of a line or paragraph separator and of
// the backslash written as \xHH, so that a value can neither start a record of its own, nor read
// as another text than its bytes, nor pass for an escape. At most MAX_LOGGED_VALUE bytes of that:
// a longer value is cut before the character (or its escapes) that would pass the bound and
// followed by cutMark() of its full size. A QString counts and escapes the bytes of its UTF-8.
std::string loggableText(std::string_view value);
std::string loggableText(const QByteArray &value);
std::string loggableText(const QString &value);
// A C string would lose what follows a NUL in the value: pass it with its length.
std::string loggableText(const char *value) = delete;

// " [cut, <fullSize> bytes]": what follows the part of a value that was written.
std::string cutMark(std::size_t fullSize);

} // namespace velk::logging
