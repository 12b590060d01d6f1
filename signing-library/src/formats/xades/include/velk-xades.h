#pragma once

// XAdES-BES signatures made with a PKCS#11 token or, for the library "akisp11", an AKIS card.
//
// Enveloping: the input bytes, whatever they are, become the Base64 content of a ds:Object
// in a new document whose root is the ds:Signature.
// Enveloped: the input is an XML document; the new ds:Signature becomes the last child of
// the element signatureNodeXPath selects, and its data reference covers the node
// nodeToSignXPath selects (the whole document when empty or "/") without that signature.
// The document returned is the bytes sent with the signature inserted before the target's end
// tag (an empty-element tag becomes a start tag, the signature and an end tag), and
// `<?xml version="1.0"?>` and a line feed in front (after a byte order mark) when they had
// no declaration; nothing else is added or taken away.
// With counterSign, the first ds:Signature of the document is countersigned instead.
//
// The input is checked before any card or token is used. Codes: 0; 12 an XPath expression
// that checkXPath (velk-xpath-check.h) refuses, or that does not compile or evaluate; 51 input that is not well-formed XML
// with namespaces (or declares entities or attribute defaults, refers to an entity other than
// the predefined ones, passes the shape bounds of velk-xades-internal.h, declares a relative
// namespace URI, or declares a version or an encoding a reader would read otherwise, see
// parseDocument in velk-xades-internal.h); 52 a target that
// is not exactly one element, or a node to sign that selects nothing (or lies inside the new
// signature); 53 a signer key other than RSA, a structure a counter signature cannot be
// added to, or a text the signature would hold (a certificate name, the role, the node path)
// that is not UTF-8 of characters XML 1.0 allows, a NUL included: thrown before the key is
// used, with a record naming the field. In an XML 1.1 document U+007F to U+009F and U+2028
// stand in the signature as character references. Codes thrown by the certificate lookup and
// the signing call pass through.
// Log records: logger "default", prefix "XaDES : ".

#include <QByteArray>

#include "velk-signing-task.h"
#include "velk-xades-document.h"
#include "velk-xades-elements.h"

namespace velk::kxsigner::xades {

// Appends the signed document's pieces to *output (on success only).
int signXadesBESEnveloping(SignedDocument *output, SigningTask *task);
int signXadesBESEnveloped(SignedDocument *output, SigningTask *task);

// Prepares the XML parser that checks every enveloped and countersigned document; called once
// at the start of a program, before its threads.
void initializeXmlParser();

// The enveloped flow itself (the entry point above without counterSign).
int buildXaDESEnvelopedSignature(SigningTask *task, SignedDocument *output);

} // namespace velk::kxsigner::xades
