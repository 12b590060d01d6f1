#pragma once

// XAdES counter signature: a new ds:Signature in the unsigned properties of the document's
// first ds:Signature, covering that signature's ds:SignatureValue. The new text is spliced
// into the input text, so everything the input held keeps its bytes:
//   - without xades:UnsignedProperties, the new xades:UnsignedProperties follows the end tag
//     of the countersigned xades:SignedProperties, on lines of their own;
//   - with them, the new xades:CounterSignature goes at the end of the existing
//     xades:UnsignedSignatureProperties (an empty-element tag becomes a start tag, the counter
//     signature and an end tag).
// The writer of both flows (appendSpliced) puts it there: every other byte of the input,
// its final line end included, is the one sent.
// Log records: logger "default", prefix "XaDES : ".

#include <QByteArray>

#include <pugixml.hpp>

#include "velk-signing-task.h"
#include "velk-xades-document.h"

namespace velk::kxsigner::xades {

// Counter-signs the task's document; appends the pieces to *output on success. Checks the input
// before any card or token is used: 51 not well-formed XML; 53 no ds:Signature, no
// ds:Object/xades:QualifyingProperties or xades:SignedProperties in it, no
// ds:SignatureValue or one without Id, existing unsigned properties without
// xades:UnsignedSignatureProperties, or an end tag that cannot be found in the text; 53 also
// for a signer key other than RSA. Codes of the certificate lookup and signing pass through.
int buildCounterSignature(SigningTask *task, SignedDocument *output);

// xades:QualifyingProperties > xades:SignedProperties of the counter signature, in its
// ds:Object: signing time (when asked), signing certificate, claimed role; no data object format.
void buildObjectOfQualifyingProperties4CounterSignature(SigningTask *task, pugi::xml_node object);

// Methods, the reference to the counter signature's signed properties and the reference
// (type CountersignedSignature) to the countersigned ds:SignatureValue; sets the task's
// objectId to that value's Id. 0, or 53 when the signed properties are missing.
int buildSignedInfo4CounterSignature(SigningTask *task, pugi::xml_document *document, pugi::xml_node signedInfo,
                                     pugi::xml_node countersignedValue);

} // namespace velk::kxsigner::xades
