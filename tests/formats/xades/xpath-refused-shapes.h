#pragma once

// XPath expressions whose evaluation costs far more than the document (measured: minutes,
// gigabytes), each with a document it was measured on, as a page would send them to
// "signXaDES_BES_Enveloped". Every one must be answered 12 at once by both channels.

#include <ostream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonObject>

#include "lazy-document.h"

namespace tolvane::test {

struct RefusedXPathShape {
    std::string name;
    LazyDocument document;
    std::string signatureNodeXPath;
    std::string nodeToSignXPath;
    // The expression refused (one of the two above).
    const std::string &refused() const { return nodeToSignXPath.empty() ? signatureNodeXPath : nodeToSignXPath; }
};

inline void PrintTo(const RefusedXPathShape &shape, std::ostream *out)
{
    *out << shape.name;
}

const std::vector<RefusedXPathShape> &refusedXPathShapes();

// The enveloped signing request of a shape; the token named need not exist, the answer comes
// before it is used.
QJsonObject refusedXPathRequest(const RefusedXPathShape &shape, const QString &transaction);

// The part `times` times, with the separator between.
std::string repeatedText(const std::string &part, int times, const std::string &separator = "");

// //*[count(...)>0] around //*, `levels` times: cost ~N^(levels+1) over N elements.
std::string nestedCountXPath(int levels);

// The one record that says why the expression was refused.
std::string xpathRefusalRecord(const std::string &expression);

} // namespace tolvane::test
