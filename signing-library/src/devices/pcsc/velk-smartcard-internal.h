#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include <QString>

namespace velk::smartcard::detail {

// The process-wide configuration document (empty until configure).
pugi::xml_document &document();

// Key of the `operatingSystem` attribute for a code; nullptr when the code has none.
// The digest and download-link lookups know no Linux key.
const char *operatingSystemKey(int code);
const char *operatingSystemKeyForDownloads(int code);

// Evaluates an expression on the document with named string variables (the caller's values are
// never written into the expression text). Empty when it cannot be evaluated, and when a value
// holds a NUL: no text of the document does.
pugi::xpath_node_set select(const char *expression,
                            std::initializer_list<std::pair<const char *, std::string_view>> variables);

// The executable's folder ("{app}").
QString applicationFolder();

} // namespace velk::smartcard::detail
