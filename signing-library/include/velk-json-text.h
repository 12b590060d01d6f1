#pragma once

// JSON text from a page, a peer or a portal, parsed through one door.

#include <cstddef>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace velk::json {

// The document of the text, as QJsonDocument::fromJson reads it, except that an object giving one
// key twice gives an empty document and QJsonParseError::IllegalValue: such a text cannot be read
// one way only, and Qt 5's parser never frees an array or object given before the last value.
QJsonDocument parseText(const QByteArray &text, QJsonParseError *error);

// False when an object of the JSON text holds one key twice (compared as Qt compares them, after
// the escapes). Reads no value into memory: only the keys.
bool keysAreUnique(const char *data, std::size_t size);

} // namespace velk::json
