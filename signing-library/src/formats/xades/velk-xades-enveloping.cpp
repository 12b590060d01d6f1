// XAdES-BES enveloping signature: the input bytes in Base64 inside the signature.

#include <limits>
#include <utility>

#include <QtDebug>

#include <easylogging++.h>

#include "velk-xades-internal.h"
#include "velk-xades.h"

namespace velk::kxsigner::xades {

using detail::appendElement;
using detail::LOG_PREFIX;

// Builds a new document whose root is ds:Signature and whose last ds:Object holds the input as
// Base64 text. The empty elements are laid out first in their final order, then filled in: key
// info and properties, the data, the signed info and last the signature value. A failure before
// the final append leaves the output untouched, and 0 means success.
int signXadesBESEnveloping(SignedDocument *output, SigningTask *task)
{
    qDebug("Performing XAdES Enveloping");
    LOG(INFO) << LOG_PREFIX << "Performing XAdES Enveloping";
    task->signatureType = SIGNATURE_TYPE_ENVELOPING;

    // A null document is signed as empty input.
    const QByteArray empty;
    const QByteArray &input = task->document ? *task->document : empty;
    // The Base64 text, held twice (the data object and the output), must fit a byte array.
    if ((qint64(input.size()) + 2) / 3 * 4 > qint64(std::numeric_limits<int>::max()) - 1024 * 1024) {
        LOG(ERROR) << LOG_PREFIX << "The data is too large to be signed: " << input.size();
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }

    // A local object, so the returns below also end the module cycle, unless the signing call
    // already has; open() may throw a certificate lookup code.
    detail::SigningSession session(task);
    session.open();

    // Fixed Ids cannot clash with the input's own: the signature is the root of a new document,
    // and the input enters it only as Base64 text.
    task->signatureId = "Signature-Id-1";
    task->signedPropertiesId = "Signed-Properties-Id-1";
    task->referenceId = "Reference-Id-2";
    task->objectId = "Object-Id-2";
    task->signatureValueId = "Signature-Value-Id-" + detail::newUuid();

    pugi::xml_document document;
    pugi::xml_node signature = appendElement(document, "ds:Signature");
    signature.append_attribute("xmlns:ds") = NAMESPACE_DS;
    signature.append_attribute("Id") = task->signatureId.c_str();
    pugi::xml_node signedInfo = appendElement(signature, "ds:SignedInfo");
    signedInfo.append_attribute("xmlns:ds") = NAMESPACE_DS;
    pugi::xml_node signatureValue = appendElement(signature, "ds:SignatureValue");
    signatureValue.append_attribute("xmlns:ds") = NAMESPACE_DS;
    pugi::xml_node keyInfo = appendElement(signature, "ds:KeyInfo");
    keyInfo.append_attribute("xmlns:ds") = NAMESPACE_DS;
    pugi::xml_node properties = appendElement(signature, "ds:Object");
    properties.append_attribute("xmlns:ds") = NAMESPACE_DS;
    properties.append_attribute("xmlns:xades") = NAMESPACE_XADES;
    pugi::xml_node data = appendElement(signature, "ds:Object");

    buildKeyInfo(task, keyInfo);
    buildObjectOfQualifyingProperties(task, properties);

    data.append_attribute("Encoding") = ENCODING_BASE64;
    data.append_attribute("Id") = task->objectId.c_str();
    // Base64 fills whole groups, as the size check counts them: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    data.append_child(pugi::node_pcdata).set_value(input.toBase64().constData());

    int code = buildSignedInfo(task, &document, signedInfo, data, Printer::Indented);
    if (code == 0)
        code = buildSignatureValue(session.session(), task, &document, signatureValue, Printer::Indented);
    if (code != 0)
        return code;

    // Put in front only now, so both build steps above get a tree with ds:Signature as its sole
    // top node.
    pugi::xml_node declaration = document.prepend_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    // The declaration line, then the signature one element a line, without indentation.
    const qint64 expected = (qint64(input.size()) + 2) / 3 * 4 + 64 * 1024;
    QByteArray text;
    if (!detail::appendSavedDocument(document, "\t", 0, expected, &text))
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
    appendWritten(output, std::move(text));
    return 0;
}

} // namespace velk::kxsigner::xades
