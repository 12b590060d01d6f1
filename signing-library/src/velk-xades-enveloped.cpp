// XAdES-BES enveloped signature: a ds:Signature appended to an element of the input document.

#include <string>
#include <string_view>

#include <QtDebug>

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-xades-counter.h"
#include "velk-xades-internal.h"
#include "velk-xades.h"

namespace velk::kxsigner::xades {

using detail::appendElement;
using detail::LOG_PREFIX;

namespace {

// The node the data reference covers. The empty expression and "/" start at the document's
// first node (the digest moves on to the element). Any other expression gives the first node
// it selects in document order, null when none, and 52 (logged) when that is not an element:
// a reference naming a text, comment or attribute would cover another node than it names.
// 12 for an expression refused or not compiling.
int selectNodeToSign(const pugi::xml_document &document, const std::string &expression, std::string_view buffer,
                     const pugi::xml_node &signature, pugi::xml_node *node)
{
    if (expression.empty() || expression == "/") {
        *node = document.first_child();
        return 0;
    }
    pugi::xpath_node_set nodes;
    const int code = detail::selectNodes(document, expression, &nodes);
    if (code != 0)
        return code;
    const pugi::xpath_node first = detail::firstInDocumentOrder(nodes, buffer, signature);
    if (first && first.node().type() != pugi::node_element) {
        LOG(ERROR) << LOG_PREFIX << "The first node the XPath " << velk::logging::loggableText(expression)
                   << " selects is not an element";
        return ERROR_INVALID_XML_SIGNATURE_TARGET;
    }
    *node = first.node();
    return 0;
}

pugi::xml_node appendSignatureChild(pugi::xml_node signature, const char *name)
{
    pugi::xml_node child = appendElement(signature, name);
    child.append_attribute("xmlns:ds") = NAMESPACE_DS;
    return child;
}

} // namespace

int signXadesBESEnveloped(QByteArray *output, SigningTask *task)
{
    qDebug("Performing XAdES Enveloped");
    LOG(INFO) << LOG_PREFIX << "Performing XAdES Enveloped";
    task->signatureType = SIGNATURE_TYPE_ENVELOPED;
    if (task->counterSign) {
        qDebug("Adding counter signature");
        return buildCounterSignature(task, output);
    }
    qDebug("Building XAdES Enveloped Signature");
    return buildXaDESEnvelopedSignature(task, output);
}

int buildXaDESEnvelopedSignature(SigningTask *task, QByteArray *output)
{
    // The working document's text; it outlives the document parsed in place from it.
    std::string text;
    pugi::xml_document working;
    const size_t size = task->document ? size_t(task->document->size()) : 0;
    text.reserve(size + size / 8 + 4096);
    if (!detail::normalizeDocument(task->document, &text, &working, &task->keepText)) {
        LOG(INFO) << LOG_PREFIX << "Cannot parse XML data";
        return ERROR_INVALID_XML_FORMAT;
    }

    task->signatureId = "Signature-Id-" + detail::newUuid();
    task->signedPropertiesId = "Signed-Properties-Id-" + detail::newUuid();
    task->referenceId = "Reference-Id-" + detail::newUuid();
    task->objectId.clear();
    task->signatureValueId = "Signature-Value-Id-" + detail::newUuid();

    pugi::xpath_node_set targets;
    int code = detail::selectNodes(working, task->signatureNodeXPath, &targets);
    if (code != 0)
        return code;
    if (targets.size() != 1) {
        LOG(ERROR) << LOG_PREFIX << "Cannot find target signature node";
        return ERROR_INVALID_XML_SIGNATURE_TARGET;
    }
    pugi::xml_node target = targets.first().node();
    if (target.type() != pugi::node_element) {
        LOG(ERROR) << LOG_PREFIX << "The target signature node is not an element";
        return ERROR_INVALID_XML_SIGNATURE_TARGET;
    }

    pugi::xml_node signature = appendElement(target, "ds:Signature");
    signature.append_attribute("xmlns:ds") = NAMESPACE_DS;
    signature.append_attribute("Id") = task->signatureId.c_str();
    pugi::xml_node signedInfo = appendSignatureChild(signature, "ds:SignedInfo");
    pugi::xml_node signatureValue = appendSignatureChild(signature, "ds:SignatureValue");
    pugi::xml_node keyInfo = appendSignatureChild(signature, "ds:KeyInfo");
    pugi::xml_node object = appendSignatureChild(signature, "ds:Object");
    object.append_attribute("xmlns:xades") = NAMESPACE_XADES;

    pugi::xml_node data;
    code = selectNodeToSign(working, task->nodeToSignXPath, text, signature, &data);
    if (code != 0)
        return code;
    const pugi::xml_node digested = detail::digestedElement(data);
    if (!digested || detail::isWithin(digested, signature)) {
        LOG(ERROR) << LOG_PREFIX << "The node to be signed cannot be found with XPath "
                   << velk::logging::loggableText(task->nodeToSignXPath);
        return ERROR_INVALID_XML_SIGNATURE_TARGET;
    }

    detail::SigningSession session(task);
    session.open();
    buildKeyInfo(task, keyInfo);
    buildObjectOfQualifyingProperties(task, object);
    code = buildSignedInfo(task, &working, signedInfo, data);
    if (code == 0)
        code = buildSignatureValue(session.context(), task, &working, signatureValue);
    if (code != 0)
        return code;

    // Written as parsed, every text node as given: nothing is put between the elements.
    if (!detail::appendSavedDocument(working, "", pugi::format_raw, qint64(text.size()) + 64 * 1024, output))
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
    return 0;
}

} // namespace velk::kxsigner::xades
