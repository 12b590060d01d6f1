#pragma once

// JSON text from a page, a peer or a portal, parsed through one door.

#include <cstddef>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace velk::json {

// The document of the text, as QJsonDocument::fromJson reads it, except that:
// - every key and string value reads exactly as written, a U+FEFF at its start included (the
//   toolkit reads a string without escapes as UTF-8 and drops a leading U+FEFF as a byte-order
//   mark, so such a string is handed to it with that character escaped, in a copy of the text
//   that is cleared once parsed);
// - a text giving more than `keyLimit` keys in all gives an empty document and
//   QJsonParseError::DocumentTooLarge, found before more than `keyLimit` keys are held;
// - an object giving one key twice gives an empty document and QJsonParseError::IllegalValue:
//   such a text cannot be read one way only, and Qt 5's parser never frees an array or object
//   given before the last value.
// Keys compare as the text they stand for, escapes read; they are compared where they stand in
// the text, 4 bytes held per key of the objects open at once.
QJsonDocument parseText(const QByteArray &text, std::size_t keyLimit, QJsonParseError *error);

// parseText of a text that must read exactly, told in the same pass over it: bytes that are not
// strictly well-formed UTF-8 (an overlong form, an encoded surrogate, a code point above
// U+10FFFF, a cut or stray sequence), or a \u escape of a surrogate that is not part of a
// high-low pair, give an empty document and QJsonParseError::IllegalUTF8String, whatever else
// is wrong with the text.
QJsonDocument parseExactText(const QByteArray &text, std::size_t keyLimit, QJsonParseError *error);

// Where the text opens (after JSON blanks) with an object that gives `key`, written as is
// (without escapes), a string value: true, with [*from, *to) the value's text between its
// quotes (escapes left as written). Only the object's own keys are looked at, up to that one;
// whether the text is JSON at all is not decided here.
bool topLevelString(const char *data, std::size_t size, const char *key, std::size_t *from, std::size_t *to);

} // namespace velk::json
