// XAdES counter signature, spliced into the input text.

#include "velk-xades-counter.h"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <QtDebug>

#include <easylogging++.h>
#include <libxml/tree.h>

#include "velk-xades-c14n.h"
#include "velk-xades-document.h"
#include "velk-xades-elements.h"
#include "velk-xades-internal.h"

namespace velk::kxsigner::xades {

using detail::appendElement;
using detail::LOG_PREFIX;

namespace {

int refuse(const char *message)
{
    LOG(ERROR) << LOG_PREFIX << message;
    return ERROR_INVALID_SIGNATURE_STRUCTURE;
}

pugi::xml_node appendSignatureChild(pugi::xml_node signature, const char *name)
{
    pugi::xml_node child = appendElement(signature, name);
    child.append_attribute("xmlns:ds") = NAMESPACE_DS;
    return child;
}

// Where the new text goes: before the end tag of the existing unsigned signature properties
// (an empty-element tag too), or right after the end tag of the countersigned signed
// properties.
struct Splice {
    pugi::xml_node unsignedProperties;
    pugi::xml_node unsignedSignatureProperties;
    detail::EndTag place;
};

int findSplice(const QByteArray &input, std::string_view buffer, const pugi::xml_node &qualifying, Splice *splice)
{
    auto endTag = [&](const pugi::xml_node &element) {
        return detail::endTagOffset(input, element.name(), detail::nameOffset(element, buffer));
    };
    splice->unsignedProperties = qualifying.child("xades:UnsignedProperties");
    if (splice->unsignedProperties) {
        splice->unsignedSignatureProperties = splice->unsignedProperties.child("xades:UnsignedSignatureProperties");
        if (!splice->unsignedSignatureProperties)
            return refuse("No node xades:UnsignedSignatureProperties can be found");
        splice->place = endTag(splice->unsignedSignatureProperties);
        if (splice->place.offset < 0)
            return refuse("The end tag of xades:UnsignedSignatureProperties cannot be found");
        return 0;
    }
    const pugi::xml_node signedProperties = qualifying.child("xades:SignedProperties");
    const detail::EndTag end = signedProperties ? endTag(signedProperties) : detail::EndTag{};
    const int close = end.offset < 0 || end.emptyElement ? -1 : input.indexOf('>', int(end.offset));
    if (close < 0)
        return refuse("The end tag of xades:SignedProperties cannot be found");
    splice->place.offset = close + 1;
    return 0;
}

// How a reader may take the attribute: never for an Id; always (xml:id, or one named Id, ID or
// id in any namespace, as WS-Security's wsu:Id); as the document type declares it, of type ID;
// or not declared in the internal subset, which an external subset could still declare an ID.
enum class IdReading { Never, Always, Declared, Undeclared };

IdReading idReading(const pugi::xml_node &element, const pugi::xml_attribute &attribute,
                    const detail::TokenizedAttributes &declared, std::string *key)
{
    const std::string_view name = attribute.name();
    if (name == "xml:id")
        return IdReading::Always;
    if (name == "xmlns" || name.substr(0, 6) == "xmlns:")
        return IdReading::Never;
    const size_t colon = name.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (local == "Id" || local == "ID" || local == "id")
        return IdReading::Always;
    key->assign(element.name()).append(1, '\0').append(name);
    const auto it = declared.find(*key);
    if (it == declared.end())
        return IdReading::Undeclared;
    return it->second == XML_ATTRIBUTE_ID ? IdReading::Declared : IdReading::Never;
}

// The value as a reader that knows it is of a declared type reads it: blanks at either end
// dropped, each run of blanks inside as one.
bool equalsCollapsed(std::string_view value, std::string_view id)
{
    size_t at = 0;
    for (size_t i = 0; i < value.size();) {
        if (value[i] == ' ') {
            ++i;
            continue;
        }
        if (at > 0) {
            if (at >= id.size() || id[at] != ' ')
                return false;
            ++at;
        }
        while (i < value.size() && value[i] != ' ') {
            if (at >= id.size() || id[at] != value[i])
                return false;
            ++at;
            ++i;
        }
    }
    return at == id.size();
}

// Whether the document type names an external subset (SYSTEM or PUBLIC after its name), which
// the gate never loads.
bool namesExternalSubset(const pugi::xml_node &document)
{
    for (const pugi::xml_node &node : document.children()) {
        if (node.type() != pugi::node_doctype)
            continue;
        const std::string_view text = node.value();
        size_t at = text.find_first_of(" \t\r\n[");
        at = at == std::string_view::npos ? text.size() : text.find_first_not_of(" \t\r\n", at);
        if (at == std::string_view::npos)
            return false;
        const std::string_view keyword = text.substr(at, 6);
        return keyword == "SYSTEM" || keyword == "PUBLIC";
    }
    return false;
}

enum class IdClash { None, Taken, MaybeTaken };

// Whether an element other than the countersigned value carries its Id in an attribute a
// reader takes for an Id (Taken), or, in a document naming an external subset, in one that
// subset could declare an ID (MaybeTaken); the reference "#..." would then name two elements.
// One walk over the document (pugixml's is not recursive), each attribute compared once.
IdClash idTakenElsewhere(pugi::xml_node document, const pugi::xml_node &countersignedValue,
                         const detail::TokenizedAttributes &declared)
{
    struct Walker : pugi::xml_tree_walker {
        const detail::TokenizedAttributes *declared = nullptr;
        pugi::xml_node skipped;
        std::string_view id;
        bool external = false;
        std::string key;
        IdClash found = IdClash::None;
        bool for_each(pugi::xml_node &node) override
        {
            if (node.type() != pugi::node_element || node == skipped)
                return true;
            for (const pugi::xml_attribute &attribute : node.attributes()) {
                switch (idReading(node, attribute, *declared, &key)) {
                case IdReading::Always:
                    if (attribute.value() == id)
                        found = IdClash::Taken;
                    break;
                case IdReading::Declared:
                    if (equalsCollapsed(attribute.value(), id))
                        found = IdClash::Taken;
                    break;
                case IdReading::Undeclared:
                    if (external && equalsCollapsed(attribute.value(), id))
                        found = IdClash::MaybeTaken;
                    break;
                case IdReading::Never:
                    break;
                }
                if (found == IdClash::Taken)
                    return false;
            }
            return true;
        }
    } walker;
    walker.declared = &declared;
    walker.skipped = countersignedValue;
    walker.id = countersignedValue.attribute("Id").value();
    walker.external = namesExternalSubset(document);
    document.traverse(walker);
    return walker.found;
}

} // namespace

void buildObjectOfQualifyingProperties4CounterSignature(SigningTask *task, pugi::xml_node object)
{
    LOG(INFO) << LOG_PREFIX << "Building ds:Signature > ds:Object";
    detail::appendQualifyingProperties(task, object, false);
}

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
    detail::appendDigest(signedPropertiesReference,
                         canonicalizeAndCalculateTreeDigest(document, &signedProperties, &rules));

    pugi::xml_node reference = appendElement(signedInfo, "ds:Reference");
    reference.append_attribute("Id") = task->referenceId.c_str();
    reference.append_attribute("Type") = TYPE_COUNTERSIGNED_SIGNATURE;
    task->objectId = countersignedValue.attribute("Id").value();
    detail::appendTextAttribute(reference, "URI", "#" + task->objectId);
    appendElement(appendElement(reference, "ds:Transforms"), "ds:Transform").append_attribute("Algorithm") =
        TRANSFORM_ENVELOPED_SIGNATURE;
    const QByteArray digest = canonicalizeAndCalculateTreeDigest(document, &countersignedValue, &rules);
    appendElement(reference, "ds:DigestMethod").append_attribute("Algorithm") = DIGEST_METHOD_SHA256;
    detail::appendDigest(reference, digest);
    return 0;
}

int buildCounterSignature(SigningTask *task, SignedDocument *output)
{
    const QByteArray empty;
    const QByteArray &input = task->document ? *task->document : empty;
    std::string text;
    pugi::xml_document document;
    detail::Charset charset = detail::Charset::Utf8;
    detail::TokenizedAttributes declared;
    if (!detail::parseDocument(&input, detail::COUNTER_PARSE, &text, &document, &charset, &declared))
        return ERROR_INVALID_XML_FORMAT;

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
    switch (idTakenElsewhere(document, countersignedValue, declared)) {
    case IdClash::Taken:
        return refuse("The Id of ds:SignatureValue is another element's Id too");
    case IdClash::MaybeTaken:
        return refuse("The Id of ds:SignatureValue stands in an attribute the external document type may declare "
                      "an ID, which is not loaded");
    case IdClash::None:
        break;
    }
    Splice splice;
    int code = findSplice(input, text, qualifying, &splice);
    if (code != 0)
        return code;

    detail::SigningSession session(task);
    session.open();

    const bool created = !splice.unsignedProperties;
    if (created) {
        splice.unsignedProperties = appendElement(qualifying, "xades:UnsignedProperties");
        splice.unsignedSignatureProperties =
            appendElement(splice.unsignedProperties, "xades:UnsignedSignatureProperties");
    }
    pugi::xml_node counterSignature = appendElement(splice.unsignedSignatureProperties, "xades:CounterSignature");
    task->signatureId = "Counter-Signature-Id-" + detail::newUuid();
    task->signedPropertiesId = "Signed-Properties-Id-" + detail::newUuid();
    task->referenceId = "Reference-Id-" + detail::newUuid();
    task->objectId = "Counter-Signature-Object-Id-" + detail::newUuid();
    task->signatureValueId = "Counter-Signature-Value-Id-" + detail::newUuid();

    pugi::xml_node signature = appendElement(counterSignature, "ds:Signature");
    signature.append_attribute("Id") = task->signatureId.c_str();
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
        code = buildSignatureValue(session.session(), task, &document, signatureValue, Printer::Indented);
    if (code != 0)
        return code;

    // Printed as it was digested; the lines it holds end in line feeds, its last one too.
    QByteArray printed;
    detail::TextWriter writer(&printed, charset, detail::declaresVersion11(document));
    (created ? splice.unsignedProperties : counterSignature).print(writer, "", pugi::format_indent, pugi::encoding_utf8);
    const std::string spliceName = splice.unsignedSignatureProperties.name();
    document.reset();
    std::string().swap(text);
    if (writer.failed() || qint64(input.size()) + printed.size() + 64 >= qint64(std::numeric_limits<int>::max())) {
        LOG(ERROR) << LOG_PREFIX << "The signed document is too large";
        return ERROR_UNDEFINED_SIGNER_EXCEPTION;
    }
    // The new lines start on a line of their own. New unsigned properties take the place of
    // the line feed after the signed properties' end tag, where there is one: that stays after
    // them.
    const qint64 at = splice.place.offset;
    if (created) {
        printed.prepend('\n');
        if (at < input.size() && input[int(at)] == '\n')
            printed.chop(1);
    } else if (splice.place.emptyElement || at == 0 || input[int(at - 1)] != '\n') {
        printed.prepend('\n');
    }
    detail::appendSpliced(output, input, true, splice.place, spliceName, std::move(printed));
    return 0;
}

} // namespace velk::kxsigner::xades
