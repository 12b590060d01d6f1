#pragma once

// Shared by the DER tests: running `openssl asn1parse` on encoder output; the library's log
// records through LogRecordCapture.

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

#include "log-record-capture.h"

namespace tolvane::test {

// One line of `openssl asn1parse` output.
struct ParsedElement {
    long offset = 0;
    int depth = 0;
    int headerLength = 0;
    long length = 0;
    bool constructed = false;
    std::string type;  // e.g. "INTEGER", "cont [ 0 ]", "OCTET STRING      [HEX DUMP]"
    std::string value; // the text after the first ':' of the type column, if any

    // "TYPE:value" with the type's padding removed, or "TYPE" without a value.
    std::string summary() const;
};

// Parses DER bytes with `openssl asn1parse`; false (with the tool's output in
// *diagnostic) when the tool rejects them.
bool asn1parse(const QByteArray &der, std::vector<ParsedElement> *elements, std::string *diagnostic);

// Hexadecimal text (either case) to bytes, without the library's own code.
QByteArray bytesOf(const QString &hex);

} // namespace tolvane::test
