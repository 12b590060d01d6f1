#pragma once

// The parts of a XAdES-BES ds:Signature, built into a pugixml DOM (names are literal
// qualified names; nothing resolves namespaces). A flow creates the empty ds:Signature
// children and fills them in this order, since each digest covers what the earlier ones wrote:
//   buildKeyInfo, buildObjectOfQualifyingProperties, buildSignedInfo, buildSignatureValue.
// Log records: logger "default", prefix "XaDES : ".

#include <string>

#include <QDateTime>

#include <pugixml.hpp>

#include "velk-signer-calls.h"
#include "velk-signing-task.h"
#include "velk-xades-c14n.h"

namespace velk::kxsigner::xades {

constexpr const char *NAMESPACE_DS = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char *NAMESPACE_XADES = "http://uri.etsi.org/01903/v1.3.2#";
constexpr const char *SIGNATURE_METHOD_RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char *DIGEST_METHOD_SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr const char *TRANSFORM_ENVELOPED_SIGNATURE = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr const char *TYPE_SIGNED_PROPERTIES = "http://uri.etsi.org/01903#SignedProperties";
constexpr const char *TYPE_COUNTERSIGNED_SIGNATURE = "http://uri.etsi.org/01903#CountersignedSignature";
constexpr const char *ENCODING_BASE64 = "http://www.w3.org/2000/09/xmldsig#base64";

// Response codes of the XAdES builders.
constexpr int ERROR_UNDEFINED_SIGNER_EXCEPTION = 12;   // an XPath expression that does not compile
constexpr int ERROR_INVALID_XML_FORMAT = 51;
constexpr int ERROR_INVALID_XML_SIGNATURE_TARGET = 52;
constexpr int ERROR_INVALID_SIGNATURE_STRUCTURE = 53;

// ds:KeyInfo > ds:X509Data > ds:X509Certificate; for the enveloped kind (signatureType 2)
// also ds:KeyValue > ds:RSAKeyValue > [ds:Modulus, ds:Exponent] first and
// ds:X509SubjectName after the certificate.
void buildKeyInfo(SigningTask *task, pugi::xml_node keyInfo);

// Id "Object-Id-1" on the object, and in it xades:QualifyingProperties with
// xades:SignedProperties: signing time (when asked), signing certificate, claimed role (when
// not empty), and the data object format of the reference `referenceId`.
void buildObjectOfQualifyingProperties(SigningTask *task, pugi::xml_node object);

// ds:CanonicalizationMethod, ds:SignatureMethod, the reference to this signature's
// xades:SignedProperties and the reference to the data, each with its digest. `data` is the
// node the data reference covers: the node to sign (enveloped; the signature, the parent of
// signedInfo, is left out of its digest as the enveloped-signature transform says) or the
// data ds:Object (enveloping). The flow has checked `data` before the token is used: an
// element at or after it, outside the signature.
// 0; 53 when the signed properties are missing: ds:SignedInfo is then incomplete and must
// not be signed. `printer`: how the flow prints the document (velk-xades-c14n.h).
// `dataDigest`, when given, is the enveloped data's digest read from the bytes sent, and
// `document` may then hold only the document's head.
int buildSignedInfo(SigningTask *task, pugi::xml_document *document, pugi::xml_node signedInfo, pugi::xml_node data,
                    Printer printer, const QByteArray &dataDigest = QByteArray());

// Id `signatureValueId`, then the signature over the SHA-256 DigestInfo of the canonical
// ds:SignedInfo next to it, in Base64. 0; 53 when there is no ds:SignedInfo or the signer
// key is not RSA (nothing is signed then). Codes of the signing call pass through.
int buildSignatureValue(velk::kxsigner::signer::SignerSession *session, SigningTask *task,
                        pugi::xml_document *document, pugi::xml_node signatureValue, Printer printer);

// The text of xades:SigningTime for a local time: "yyyy-MM-ddTHH:mm:ss.zzz" and the time's
// UTC offset as "+hh:mm" or "-hh:mm".
std::string signingTimeText(const QDateTime &localTime);

} // namespace velk::kxsigner::xades
