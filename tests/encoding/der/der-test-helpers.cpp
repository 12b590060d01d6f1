/*
 * Writes DER bytes to a temporary file, runs the openssl command on it and turns each printed line
 * into a ParsedElement. A line that does not fit the expected layout fails the whole parse, so a
 * caller does not mistake partial output for success. The summary then joins type and value into
 * one short text for comparison.
 */
#include "der-test-helpers.h"

#include "test-support.h"

#include <cstdio>
#include <sstream>

namespace tolvane::test {

namespace {

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

} // namespace

std::string ParsedElement::summary() const
{
    std::string text = trimmed(type);
    if (!value.empty())
        text += ":" + value;
    return text;
}

bool asn1parse(const QByteArray &der, std::vector<ParsedElement> *elements, std::string *diagnostic)
{
    TempDir dir;
    const std::string path = dir.file("element.der");
    writeFile(path, der);
    std::string output;
    const int status = runCommand("openssl asn1parse -inform DER -in " + shellQuote(path), &output);
    if (diagnostic)
        *diagnostic = output;
    // Leaves *elements as the caller passed it; it is cleared only once the tool has succeeded.
    if (status != 0)
        return false;
    std::istringstream lines(output);
    std::string text;
    elements->clear();
    while (std::getline(lines, text)) {
        ParsedElement element;
        char kind[5] = {};
        int consumed = 0;
        // Five conversions must succeed; %n is not counted and gives the position just after
        // "prim" or "cons", where a colon must stand. The width 4 leaves room for the terminator
        // in kind.
        if (std::sscanf(text.c_str(), " %ld:d=%d hl=%d l=%ld %4[a-z]%n", &element.offset, &element.depth,
                        &element.headerLength, &element.length, kind, &consumed) != 5 ||
            size_t(consumed) >= text.size() || text[size_t(consumed)] != ':')
            return false;
        const std::string kindText = kind;
        if (kindText != "prim" && kindText != "cons")
            return false;
        element.constructed = kindText == "cons";
        const std::string rest = text.substr(size_t(consumed) + 1);
        // Only the first colon separates type from value, so later colons stay in the value.
        const size_t colon = rest.find(':');
        element.type = trimmed(rest.substr(0, colon));
        if (colon != std::string::npos)
            element.value = rest.substr(colon + 1);
        elements->push_back(element);
    }
    return !elements->empty();
}

QByteArray bytesOf(const QString &hex)
{
    return QByteArray::fromHex(hex.toLatin1());
}

} // namespace tolvane::test
