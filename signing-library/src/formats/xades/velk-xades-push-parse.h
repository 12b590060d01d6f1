#pragma once

// libxml2's push parser as every pass over a page's document runs it: the gate's check and
// the streamed canonical text. Only this library's sources see it (libxml2 is private to it).

#include <cstddef>
#include <memory>

#include <libxml/parser.h>

namespace velk::kxsigner::xades::detail {

// Frees the context without the handler, which lives on the caller's stack, and the document
// libxml2 makes itself to hold an entity declared in SAX mode.
struct ParserContextRelease {
    void operator()(xmlParserCtxtPtr context) const;
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserContextRelease>;

// Reads as the flow reads: whatever the text declares, UTF-8; nothing from the network, no
// limit on names, text or depth that the flow does not have; `options` added. The handler and
// the context's _private (`state`) stay the caller's.
void prepareParser(xmlParserCtxtPtr context, xmlSAXHandler *handler, void *state, int options);

// A push parser prepared so; null when libxml2 has no memory.
ParserContext pushParser(xmlSAXHandler *handler, void *state, int options);

// Feeds the bytes (a byte order mark skipped) to the push parser in pieces until they end or
// the parser stops (an error, or xmlStopParser from a handler).
void pushAll(xmlParserCtxtPtr context, const char *data, size_t size);

} // namespace velk::kxsigner::xades::detail
