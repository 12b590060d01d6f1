// XAdES-BES enveloped signature: a ds:Signature appended to an element of the input document.

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <QtDebug>

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-xades-c14n-events.h"
#include "velk-xades-counter.h"
#include "velk-xades-document.h"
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

int signXadesBESEnveloped(SignedDocument *output, SigningTask *task)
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

namespace {

// No node path: the data is the whole document.
bool coversWholeDocument(const std::string &nodeToSign)
{
    return nodeToSign.empty() || nodeToSign == "/";
}

// "/*" or "/name" (ASCII, one prefix at most): the same selection on the document's head as on
// the whole document, the document element or nothing.
bool selectsOnlyTheDocumentElement(const std::string &expression)
{
    if (expression == "/*")
        return true;
    if (expression.size() < 2 || expression[0] != '/')
        return false;
    bool nameStart = true;
    int colons = 0;
    for (size_t i = 1; i < expression.size(); ++i) {
        const char c = expression[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (c == ':' && !nameStart && ++colons == 1) {
            nameStart = true;
            continue;
        }
        if (!letter && !(other && !nameStart))
            return false;
        nameStart = false;
    }
    return !nameStart;
}

// The signature made into *working (the whole document, or its head with `dataDigest` read
// from the bytes) and spliced into the bytes sent. `text`: the buffer the tree was parsed in
// place from, a copy of the bytes or of their beginning.
int signDocument(SigningTask *task, SignedDocument *output, const QByteArray &input, pugi::xml_document *working,
                 std::string *text, detail::Charset charset, const QByteArray &dataDigest)
{
    // A document without a declaration gets one in front; node paths see it as they see a
    // declaration that was sent.
    const bool declared = working->first_child().type() == pugi::node_declaration;
    if (!declared)
        working->prepend_child(pugi::node_declaration).append_attribute("version") = "1.0";

    task->signatureId = "Signature-Id-" + detail::newUuid();
    task->signedPropertiesId = "Signed-Properties-Id-" + detail::newUuid();
    task->referenceId = "Reference-Id-" + detail::newUuid();
    task->objectId.clear();
    task->signatureValueId = "Signature-Value-Id-" + detail::newUuid();

    pugi::xpath_node_set targets;
    int code = detail::selectNodes(*working, task->signatureNodeXPath, &targets);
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
    // The signature goes into the bytes sent, where the target's content ends.
    const std::string targetName = target.name();
    const detail::EndTag place = detail::endTagOffset(input, targetName, detail::nameOffset(target, *text));
    if (place.offset < 0) {
        LOG(ERROR) << LOG_PREFIX << "The end of the target signature node cannot be found in the text";
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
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
    code = selectNodeToSign(*working, task->nodeToSignXPath, *text, signature, &data);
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
    code = buildSignedInfo(task, working, signedInfo, data, Printer::Raw, dataDigest);
    if (code == 0)
        code = buildSignatureValue(session.session(), task, working, signatureValue, Printer::Raw);
    if (code != 0)
        return code;

    // The signature printed as it was digested: no line breaks, every text as built.
    QByteArray printed;
    detail::TextWriter writer(&printed, charset, detail::declaresVersion11(*working));
    signature.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    working->reset();
    std::string().swap(*text);
    if (writer.failed() || qint64(input.size()) + printed.size() + 64 + qint64(targetName.size()) >=
                               qint64(std::numeric_limits<int>::max())) {
        LOG(ERROR) << LOG_PREFIX << "The signed document is too large";
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }
    detail::appendSpliced(output, input, declared, place, targetName, std::move(printed));
    return 0;
}

} // namespace

int buildXaDESEnvelopedSignature(SigningTask *task, SignedDocument *output)
{
    const QByteArray empty;
    const QByteArray &input = task->document ? *task->document : empty;
    detail::Charset charset = detail::Charset::Utf8;
    detail::TokenizedAttributes tokenized;
    // The whole document under its document element: the gate's one pass over the bytes also
    // digests them, and only the document's head becomes a tree. Anything that pass declines
    // takes the whole tree.
    const bool streamable =
        coversWholeDocument(task->nodeToSignXPath) && selectsOnlyTheDocumentElement(task->signatureNodeXPath);
    std::unique_ptr<detail::StreamCanonicalizer> canonical;
    if (streamable)
        canonical = std::make_unique<detail::StreamCanonicalizer>();
    if (!detail::checkDocument(&input, detail::ENVELOPED_PARSE, &charset, &tokenized, canonical.get()))
        return ERROR_INVALID_XML_FORMAT;
    if (canonical && tokenized.empty() && canonical->complete()) {
        detail::DocumentHead head;
        if (detail::parseDocumentHead(input, detail::ENVELOPED_PARSE, &head))
            return signDocument(task, output, input, &head.tree, &head.text, charset, canonical->digest());
    }
    // The copy the tree is parsed in place from; it outlives the tree.
    std::string text;
    pugi::xml_document working;
    if (!detail::parseCheckedDocument(&input, detail::ENVELOPED_PARSE, tokenized, &text, &working))
        return ERROR_INVALID_XML_FORMAT;
    return signDocument(task, output, input, &working, &text, charset, QByteArray());
}

} // namespace velk::kxsigner::xades
