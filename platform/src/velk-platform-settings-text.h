#pragma once

// Whether a file's bytes are a settings store's text.

#include <QByteArray>

namespace velk::platform {

// True when every line (LF, CRLF or CR ended) is blank, a comment (';' or '#' first), a group
// ("[name]") or a key ("name = value", spaces around '=' allowed, a name before it, the value's
// quotes closed, a backslash at a line's end going on with the next), and the bytes hold no NUL
// and are UTF-8: what the toolkit's writer writes and a person's edit keeps. Anything else is
// some other file at the store's name.
bool isSettingsText(const QByteArray &bytes);

} // namespace velk::platform
