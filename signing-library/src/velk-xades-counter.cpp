// XAdES counter signature, spliced into the input text.

#include "velk-xades-counter.h"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <QtDebug>

#include <easylogging++.h>

#include "velk-xades-c14n.h"
#include "velk-xades-document.h"
#include "velk-xades-elements.h"
#include "velk-xades-internal.h"

namespace velk::kxsigner::xades {

using detail::appendElement;
using detail::LOG_PREFIX;

namespace {

// Logs the reason and hands back the error code, so a failed check can end its caller in a single
// return statement.
int refuse(const char *message)
{
    LOG(ERROR) << LOG_PREFIX << message;
    return ERROR_INVALID_SIGNATURE_STRUCTURE;
}

// The child declares xmlns:ds itself instead of relying on an ancestor's declaration.
pugi::xml_node appendSignatureChild(pugi::xml_node signature, const char *name)
{
    pugi::xml_node child = appendElement(signature, name);
    child.append_attribute("xmlns:ds") = NAMESPACE_DS;
    return child;
}

// Where the new text goes: after the end tag of the countersigned signed properties, or
// before the end tag of the existing unsigned signature properties.
struct Splice {
    // Null after findSplice succeeds when the input has no unsigned properties yet;
    // buildCounterSignature then creates both elements and sets these handles.
    pugi::xml_node unsignedProperties;
    pugi::xml_node unsignedSignatureProperties;
    // Byte offset in the input text, not in the printed tree; -1 until a place is found.
    qint64 offset = -1;
};

// Returns 0 with the splice filled, or a logged error code. It has to run on the tree as parsed,
// because offsets come from where an element's name lies in the buffer, and nodes added later have
// no such place.
int findSplice(const QByteArray &input, std::string_view buffer, const pugi::xml_node &qualifying, Splice *splice)
{
    // An empty-element tag gives -1, as it has no end tag to insert before or after.
    auto endTag = [&](const pugi::xml_node &element) {
        const detail::EndTag end = detail::endTagOffset(input, element.name(), detail::nameOffset(element, buffer));
        return end.emptyElement ? -1 : end.offset;
    };
    splice->unsignedProperties = qualifying.child("xades:UnsignedProperties");
    if (splice->unsignedProperties) {
        splice->unsignedSignatureProperties = splice->unsignedProperties.child("xades:UnsignedSignatureProperties");
        if (!splice->unsignedSignatureProperties)
            return refuse("No node xades:UnsignedSignatureProperties can be found");
        // Inserting at the '<' of the end tag makes the counter signature the last child, behind
        // those already there.
        splice->offset = endTag(splice->unsignedSignatureProperties);
        if (splice->offset < 0)
            return refuse("The end tag of xades:UnsignedSignatureProperties cannot be found");
        return 0;
    }
    // With no unsigned properties, the new ones have to follow the signed properties. The '>' is
    // searched for because blanks may stand before it: an end tag of 25 characters starting at 100
    // has its '>' at 124, so the offset becomes 125.
    const pugi::xml_node signedProperties = qualifying.child("xades:SignedProperties");
    const qint64 end = signedProperties ? endTag(signedProperties) : -1;
    const int close = end < 0 ? -1 : input.indexOf('>', int(end));
    if (close < 0)
        return refuse("The end tag of xades:SignedProperties cannot be found");
    splice->offset = close + 1;
    return 0;
}

} // namespace

void buildObjectOfQualifyingProperties4CounterSignature(SigningTask *task, pugi::xml_node object)
{
    LOG(INFO) << LOG_PREFIX << "Building ds:Signature > ds:Object";
    // False leaves out xades:SignedDataObjectProperties.
    detail::appendQualifyingProperties(task, object, false);
}

// Expects the ds:Object next to signedInfo to be filled already, since the first reference digests
// the signed properties found there. The second reference covers the countersigned
// ds:SignatureValue.
int buildSignedInfo4CounterSignature(SigningTask *task, pugi::xml_document *document, pugi::xml_node signedInfo,
                                     pugi::xml_node countersignedValue)
{
    C14NRules rules;
    LOG(INFO) << LOG_PREFIX << "Building ds:Signature > ds:SignedInfo";

    pugi::xml_node signedProperties = signedInfo.parent()
                                          .child("ds:Object")
                                          .select_node("xades:QualifyingProperties/xades:SignedProperties")
                                          .node();
    if (!signedProperties)
        return refuse("No node xades:SignedProperties can be found");

    detail::appendMethods(signedInfo, rules);
    pugi::xml_node signedPropertiesReference = appendElement(signedInfo, "ds:Reference");
    signedPropertiesReference.append_attribute("Id") = ("Reference-Id-" + detail::newUuid()).c_str();
    signedPropertiesReference.append_attribute("URI") = ("#" + task->signedPropertiesId).c_str();
    signedPropertiesReference.append_attribute("Type") = TYPE_SIGNED_PROPERTIES;
    appendElement(signedPropertiesReference, "ds:DigestMethod").append_attribute("Algorithm") = DIGEST_METHOD_SHA256;
    rules.indentWithTab = false;
    detail::appendDigest(signedPropertiesReference,
                         canonicalizeAndCalculateTreeDigest(document, &signedProperties, &rules));

    pugi::xml_node reference = appendElement(signedInfo, "ds:Reference");
    reference.append_attribute("Id") = task->referenceId.c_str();
    reference.append_attribute("Type") = TYPE_COUNTERSIGNED_SIGNATURE;
    // Replaces the Id of the counter signature's own ds:Object, which is already written to its
    // attribute. From here on the task holds the Id of the countersigned value; an Id of "V1"
    // gives the URI "#V1".
    task->objectId = countersignedValue.attribute("Id").value();
    reference.append_attribute("URI") = ("#" + task->objectId).c_str();
    appendElement(appendElement(reference, "ds:Transforms"), "ds:Transform").append_attribute("Algorithm") =
        TRANSFORM_ENVELOPED_SIGNATURE;
    rules.indentWithTab = false;
    const QByteArray digest = canonicalizeAndCalculateTreeDigest(document, &countersignedValue, &rules);
    appendElement(reference, "ds:DigestMethod").append_attribute("Algorithm") = DIGEST_METHOD_SHA256;
    detail::appendDigest(reference, digest);
    return 0;
}

// The output is appended to only after the last check, so a nonzero return leaves it as it was.
// The Ids in the task may have been replaced by then.
int buildCounterSignature(SigningTask *task, SignedDocument *output)
{
    // Stands in for a null document; being a named local, it outlives the reference bound to it.
    const QByteArray empty;
    const QByteArray &input = task->document ? *task->document : empty;
    std::string text;
    pugi::xml_document document;
    detail::Charset charset = detail::Charset::Utf8;
    if (!detail::parseDocument(&input, detail::COUNTER_PARSE, &text, &document, &charset))
        return ERROR_INVALID_XML_FORMAT;

    // The first ds:Signature in document order is the one countersigned, even when the document
    // holds several.
    const pugi::xml_node countersigned = document.select_node("//ds:Signature").node();
    if (!countersigned)
        return refuse("No node ds:Signature can be found");
    const pugi::xml_node qualifying = countersigned.select_node("ds:Object/xades:QualifyingProperties").node();
    if (!qualifying)
        return refuse("No node xades:QualifyingProperties can be found");
    const pugi::xml_node countersignedValue = countersigned.child("ds:SignatureValue");
    if (!countersignedValue)
        return refuse("No node ds:SignatureValue can be found");
    // The counter signature refers to the value by its Id.
    if (!*countersignedValue.attribute("Id").value())
        return refuse("The node ds:SignatureValue has no Id");
    Splice splice;
    int code = findSplice(input, text, qualifying, &splice);
    if (code != 0)
        return code;

    // Opened once the input has passed its checks, so a refused document never reaches the module.
    // The session's destructor covers the early returns below.
    detail::SigningSession session(task);
    session.open();

    // Has to be read before the handle is filled in below, or it would always be false.
    const bool created = !splice.unsignedProperties;
    if (created) {
        splice.unsignedProperties = appendElement(qualifying, "xades:UnsignedProperties");
        splice.unsignedSignatureProperties =
            appendElement(splice.unsignedProperties, "xades:UnsignedSignatureProperties");
    }
    // The tree serves for building, digesting and printing the new elements; the rest of the
    // output is copied from the input bytes.
    pugi::xml_node counterSignature = appendElement(splice.unsignedSignatureProperties, "xades:CounterSignature");
    task->signatureId = "Counter-Signature-Id-" + detail::newUuid();
    task->signedPropertiesId = "Signed-Properties-Id-" + detail::newUuid();
    task->referenceId = "Reference-Id-" + detail::newUuid();
    task->objectId = "Counter-Signature-Object-Id-" + detail::newUuid();
    task->signatureValueId = "Counter-Signature-Value-Id-" + detail::newUuid();

    pugi::xml_node signature = appendElement(counterSignature, "ds:Signature");
    signature.append_attribute("Id") = task->signatureId.c_str();
    // The children are appended in their final order but filled in another: ds:SignedInfo needs
    // the finished signed properties, and the signature value needs the finished ds:SignedInfo.
    pugi::xml_node signedInfo = appendSignatureChild(signature, "ds:SignedInfo");
    pugi::xml_node signatureValue = appendSignatureChild(signature, "ds:SignatureValue");
    pugi::xml_node keyInfo = appendSignatureChild(signature, "ds:KeyInfo");
    pugi::xml_node object = appendElement(signature, "ds:Object");
    object.append_attribute("Id") = task->objectId.c_str();
    object.append_attribute("xmlns:ds") = NAMESPACE_DS;
    object.append_attribute("xmlns:xades") = NAMESPACE_XADES;

    buildKeyInfo(task, keyInfo);
    buildObjectOfQualifyingProperties4CounterSignature(task, object);
    code = buildSignedInfo4CounterSignature(task, &document, signedInfo, countersignedValue);
    if (code == 0)
        code = buildSignatureValue(session.context(), task, &document, signatureValue, Printer::Indented);
    if (code != 0)
        return code;

    QByteArray printed;
    // Created wrappers are printed along with the counter signature; existing ones are already in
    // the input, so only the new element is printed.
    detail::TextWriter writer(&printed, charset);
    (created ? splice.unsignedProperties : counterSignature).print(writer, "", pugi::format_indent, pugi::encoding_utf8);
    while (printed.endsWith(' '))
        printed.chop(1);
    // The tree goes before the text it was parsed from, and its node handles are invalid
    // afterwards. Swapping releases the buffer, which clear() need not do.
    document.reset();
    std::string().swap(text);

    // Summed in 64 bits so the check itself cannot overflow. With an input of 2147483000 bytes,
    // 644 printed bytes pass and 645 are refused.
    if (writer.failed() || qint64(input.size()) + printed.size() + 2 >= qint64(std::numeric_limits<int>::max())) {
        LOG(ERROR) << LOG_PREFIX << "The signed document is too large";
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }
    const qint64 at = splice.offset;
    // Trailing line feeds, carriage returns and blanks of the input are left out.
    qint64 end = input.size();
    // Stops at the splice offset, so the part copied first is never shortened.
    while (end > at && (input[int(end - 1)] == '\n' || input[int(end - 1)] == '\r' || input[int(end - 1)] == ' '))
        --end;
    appendSent(output, input, 0, at);
    qint64 resume = at;
    if (created) {
        // The line feed after the end tag is the one the new lines end with.
        if (at < input.size() && input[int(at)] == '\n')
            ++resume;
        // If a line feed followed the end tag, it is skipped in the input and this one replaces
        // it, while the printed text's last line feed separates it from what follows.
        printed.prepend('\n');
    } else if (at == 0 || input[int(at - 1)] != '\n') {
        // Puts the element on a line of its own. An indented end tag has a blank before it, so it
        // gets a line feed too.
        printed.prepend('\n');
    }
    // With no input left to follow, the inserted text loses its trailing whitespace just as the
    // input did.
    if (resume >= end) {
        while (printed.endsWith('\n') || printed.endsWith('\r') || printed.endsWith(' '))
            printed.chop(1);
    }
    appendWritten(output, std::move(printed));
    appendSent(output, input, resume, end - resume);
    return 0;
}

} // namespace velk::kxsigner::xades
