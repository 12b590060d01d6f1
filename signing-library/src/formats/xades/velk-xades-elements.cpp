// The parts of a XAdES-BES ds:Signature: key info, qualifying properties, signed info and
// signature value.

#include "velk-xades-elements.h"

#include <cstdlib>

#include <easylogging++.h>

#include "velk-log-values.h"
#include "velk-signer-calls.h"
#include "velk-xades-c14n.h"
#include "velk-xades-internal.h"

#include "base/logging/velk-test-seams.h"

namespace velk::kxsigner::xades {

using detail::appendElement;
using detail::appendTextElement;
using detail::LOG_PREFIX;

namespace detail {

// Fills the children of a ds:Signature that the caller has already placed in the tree, reading ids
// and certificate from the task. Order matters because each digest covers what was built before
// it: the qualifying properties come first, then buildSignedInfo digests them together with the
// data, and buildSignatureValue digests and signs the finished ds:SignedInfo. A change to a
// digested part after its step makes the signature fail to verify. The task's ids must be set
// before the first call, as elements refer to each other by them.
pugi::xml_node appendQualifyingProperties(SigningTask *task, pugi::xml_node object, bool withDataObjectFormat)
{
    pugi::xml_node qualifying = appendElement(object, "xades:QualifyingProperties");
    qualifying.append_attribute("xmlns:xades") = NAMESPACE_XADES;
    qualifying.append_attribute("Target") = ("#" + task->signatureId).c_str();

    pugi::xml_node signedProperties = appendElement(qualifying, "xades:SignedProperties");
    // This Id is what the first ds:Reference in ds:SignedInfo points to, as "#" plus the same task
    // field.
    signedProperties.append_attribute("Id") = task->signedPropertiesId.c_str();
    signedProperties.append_attribute("xmlns:ds") = NAMESPACE_DS;
    signedProperties.append_attribute("xmlns:xades") = NAMESPACE_XADES;

    pugi::xml_node signatureProperties = appendElement(signedProperties, "xades:SignedSignatureProperties");
    if (task->addSigningTime)
        appendTextElement(signatureProperties, "xades:SigningTime", signingTimeText(velk::testseams::now()));

    const velk::x509::Certificate &certificate = task->certificate;
    pugi::xml_node cert = appendElement(appendElement(signatureProperties, "xades:SigningCertificate"), "xades:Cert");
    pugi::xml_node certDigest = appendElement(cert, "xades:CertDigest");
    appendElement(certDigest, "ds:DigestMethod").append_attribute("Algorithm") = DIGEST_METHOD_SHA256;
    appendTextElement(certDigest, "ds:DigestValue", certificate.sha256DigestBase64);
    pugi::xml_node issuerSerial = appendElement(cert, "xades:IssuerSerial");
    appendTextElement(issuerSerial, "ds:X509IssuerName", certificate.issuerRfc4514);
    appendTextElement(issuerSerial, "ds:X509SerialNumber", certificate.serialNumber);

    // Without a claimed role the whole xades:SignerRole element is left out, rather than written
    // empty.
    if (!task->signerClaimedRole.empty()) {
        pugi::xml_node roles = appendElement(appendElement(signatureProperties, "xades:SignerRole"), "xades:ClaimedRoles");
        appendTextElement(roles, "xades:ClaimedRole", task->signerClaimedRole);
    }

    // ObjectReference must equal the Id of the data's ds:Reference, which buildSignedInfo writes
    // later from the same task field. The counter signature passes false and gets no format entry.
    if (withDataObjectFormat) {
        pugi::xml_node format =
            appendElement(appendElement(signedProperties, "xades:SignedDataObjectProperties"), "xades:DataObjectFormat");
        format.append_attribute("ObjectReference") = ("#" + task->referenceId).c_str();
        appendTextElement(format, "xades:MimeType",
                          task->signatureType == SIGNATURE_TYPE_ENVELOPING ? "application/octet-stream" : "text/xml");
    }
    return signedProperties;
}

// The algorithm named comes from the same rules the digests are made with, so a verifier repeats
// the same canonicalization. Call this before adding any ds:Reference: the XML Signature schema
// wants both methods first.
void appendMethods(pugi::xml_node signedInfo, const C14NRules &rules)
{
    appendElement(signedInfo, "ds:CanonicalizationMethod").append_attribute("Algorithm") = rules.algorithm;
    appendElement(signedInfo, "ds:SignatureMethod").append_attribute("Algorithm") = SIGNATURE_METHOD_RSA_SHA256;
}

// Takes the raw digest, not hex: 32 bytes of SHA-256 become 44 Base64 characters. Call it after
// ds:DigestMethod is appended, which the schema places before the value.
void appendDigest(pugi::xml_node reference, const QByteArray &digest)
{
    appendTextElement(reference, "ds:DigestValue", digest.toBase64().toStdString());
}

// Moves along the siblings, never down, past a declaration, document type or comment. Starting at
// a document's first node it ends at the document element; it gives a null node when no element
// follows.
pugi::xml_node digestedElement(pugi::xml_node start)
{
    while (start && start.type() != pugi::node_element)
        start = start.next_sibling();
    return start;
}

} // namespace detail

void buildKeyInfo(SigningTask *task, pugi::xml_node keyInfo)
{
    LOG(INFO) << LOG_PREFIX << "Building key info";
    const velk::x509::Certificate &certificate = task->certificate;
    // The signature type must be set before this call. A counter signature started from
    // signXadesBESEnveloped has the enveloped type too, so it also carries the key value and
    // subject name.
    const bool enveloped = task->signatureType == SIGNATURE_TYPE_ENVELOPED;
    if (enveloped) {
        pugi::xml_node rsa = appendElement(appendElement(keyInfo, "ds:KeyValue"), "ds:RSAKeyValue");
        appendTextElement(rsa, "ds:Modulus", certificate.publicKeyModulus);
        appendTextElement(rsa, "ds:Exponent", certificate.publicKeyExponent);
    }
    pugi::xml_node data = appendElement(keyInfo, "ds:X509Data");
    appendTextElement(data, "ds:X509Certificate", certificate.certificateBase64);
    if (enveloped)
        appendTextElement(data, "ds:X509SubjectName", certificate.subject);
}

void buildObjectOfQualifyingProperties(SigningTask *task, pugi::xml_node object)
{
    LOG(INFO) << LOG_PREFIX << "Building ds:Signature > ds:Object";
    object.append_attribute("Id") = "Object-Id-1";
    detail::appendQualifyingProperties(task, object, true);
}

int buildSignedInfo(SigningTask *task, pugi::xml_document *document, pugi::xml_node signedInfo, pugi::xml_node data,
                    Printer printer, const QByteArray &dataDigest)
{
    C14NRules rules;
    // The digest has to match the text finally written, so this must agree with how the caller
    // prints the tree: the enveloped signature uses Raw here and prints without line breaks.
    rules.printer = printer;
    LOG(INFO) << LOG_PREFIX << "Building ds:Signature > ds:SignedInfo";

    const pugi::xml_node signature = signedInfo.parent();
    pugi::xml_node signedProperties =
        signature.select_node("ds:Object/xades:QualifyingProperties/xades:SignedProperties").node();
    // Null when the qualifying properties have not been built under this signature yet.
    if (!signedProperties) {
        LOG(ERROR) << LOG_PREFIX << "No node xades:SignedProperties can be found";
        return ERROR_INVALID_SIGNATURE_STRUCTURE;
    }
    const bool enveloped = task->signatureType == SIGNATURE_TYPE_ENVELOPED;
    const pugi::xml_node apex = detail::digestedElement(data);

    detail::appendMethods(signedInfo, rules);
    pugi::xml_node signedPropertiesReference = appendElement(signedInfo, "ds:Reference");
    signedPropertiesReference.append_attribute("Id") = "Reference-Id-1";
    signedPropertiesReference.append_attribute("URI") = ("#" + task->signedPropertiesId).c_str();
    signedPropertiesReference.append_attribute("Type") = TYPE_SIGNED_PROPERTIES;
    appendElement(signedPropertiesReference, "ds:DigestMethod").append_attribute("Algorithm") = DIGEST_METHOD_SHA256;
    // Digested while rules.excluded is still unset: the signed properties lie inside the signature
    // that is excluded for the data below.
    detail::appendDigest(signedPropertiesReference, canonicalizeAndCalculateTreeDigest(document, &signedProperties, &rules));

    pugi::xml_node reference = appendElement(signedInfo, "ds:Reference");
    reference.append_attribute("Id") = task->referenceId.c_str();
    pugi::xml_node node = data;
    if (enveloped) {
        // The node path itself becomes the URI. An empty one gives the empty URI, which in XML
        // Signature means the document holding the signature.
        detail::appendTextAttribute(reference, "URI", task->nodeToSignXPath);
        appendElement(appendElement(reference, "ds:Transforms"), "ds:Transform").append_attribute("Algorithm") =
            TRANSFORM_ENVELOPED_SIGNATURE;
        appendElement(reference, "ds:DigestMethod").append_attribute("Algorithm") = DIGEST_METHOD_SHA256;
        // The signature already stands in the tree, partly built, when the data is digested. It is
        // left out here just as the enveloped-signature transform drops it on verification; a
        // digest could not cover itself.
        rules.excluded = signature;
        // A digest passed in was read from the input bytes, and the tree may then hold only the
        // document's head, so walking the tree would digest too little.
        detail::appendDigest(reference, !dataDigest.isEmpty() ? dataDigest
                                                              : canonicalizeAndCalculateTreeDigest(document, &node, &rules));
    } else {
        reference.append_attribute("URI") = ("#" + task->objectId).c_str();
        LOG(INFO) << LOG_PREFIX << "-------> Signed Object Node Id: "
                  << velk::logging::loggableText(std::string_view(apex.attribute("Id").value()));
        const QByteArray digest = canonicalizeAndCalculateTreeDigest(document, &node, &rules);
        appendElement(reference, "ds:DigestMethod").append_attribute("Algorithm") = DIGEST_METHOD_SHA256;
        detail::appendDigest(reference, digest);
    }
    return 0;
}

// The caller opens the session first and must have completed ds:SignedInfo. The result is the
// signer's own code; the value element is filled in even when that is not 0, so on failure the
// tree must be discarded.
int buildSignatureValue(velk::kxsigner::signer::SignerSession *session, SigningTask *task,
                        pugi::xml_document *document, pugi::xml_node signatureValue, Printer printer)
{
    C14NRules rules;
    rules.printer = printer;
    LOG(INFO) << LOG_PREFIX << "Building ds:Signature > ds:SignatureValue";
    // Setting the Id here leaves the signed digest alone, as that covers ds:SignedInfo, a sibling.
    // A later counter signature refers to the value by this Id.
    signatureValue.append_attribute("Id") = task->signatureValueId.c_str();
    pugi::xml_node signedInfo = signatureValue.parent().child("ds:SignedInfo");
    if (!signedInfo) {
        LOG(ERROR) << LOG_PREFIX << "No node ds:SignedInfo can be found";
        return ERROR_INVALID_SIGNATURE_STRUCTURE;
    }
    // The signature method is RSA-SHA256 and the key value an RSA key: no other key can
    // make a signature that verifies.
    if (task->certificate.publicKeyType != "RSA") {
        LOG(ERROR) << LOG_PREFIX << "Cannot sign with a key of type '" << task->certificate.publicKeyType
                   << "' - cancelling task";
        return ERROR_INVALID_SIGNATURE_STRUCTURE;
    }
    const QByteArray digest = canonicalizeAndCalculateTreeDigest(document, &signedInfo, &rules);

    velk::kxsigner::Signature signature;
    // RSA-SHA256 signs a DigestInfo structure, which names the hash algorithm beside the digest,
    // not the bare digest.
    signature.data = velk::kxsigner::signer::sha256DigestInfo(digest);
    const int result = velk::kxsigner::signer::chosenSigner(task->signer).signDigest(session, &signature);
    signatureValue.append_child(pugi::node_pcdata).set_value(signature.signature.toBase64().constData());
    return result;
}

// Gives local time with milliseconds and its distance from UTC, which is written as +00:00 rather
// than Z when zero.
std::string signingTimeText(const QDateTime &localTime)
{
    const int offset = localTime.offsetFromUtc();
    // The sign is taken from the offset separately, so that division and remainder work on a
    // positive number: -12600 seconds gives 210 minutes, hence 3 and 30, and "-03:30".
    const int minutes = std::abs(offset) / 60;
    const QString zone = QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return (localTime.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) + zone).toStdString();
}

} // namespace velk::kxsigner::xades
