#pragma once

// The XAdES operations of the signing facade: plain arguments of the XAdES commands turned
// into a signing task for the XAdES builders, the duration logged, and a failing builder's
// code thrown. Log records: logger "default", prefix "KXSigner : ".

#include <string>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "velk-signing-task.h"
#include "velk-xades-document.h"

namespace velk::kxsigner {

// XAdES-BES enveloping signature of *input; the signed document's pieces into *output. Returns 0; throws the builder's code
// as an int (12, 51, 52, 53; see velk-xades.h) and passes on what the certificate lookup and
// the signing call throw (516, 23, 27, 38, 39, PKCS#11 values as unsigned long). The signing
// time and the profile travel in the task; the XAdES builders use neither.
int signXadesBESEnveloping(const std::string &library, const QString &driverPath, const std::string &pin,
                           const std::string &certificateSerialNumber, int slotId,
                           const std::string &signatureNodeXPath, const std::string &nodeToSignXPath,
                           const std::string &signerClaimedRole, bool addSigningTime, const QDateTime &signingTime,
                           bool addSignaturePolicy, velk::kxsigner::xades::SignatureProfile profile, QByteArray *input,
                           velk::kxsigner::xades::SignedDocument *output);

// XAdES-BES enveloped signature of the XML in *input, or with counterSign a counter
// signature of its first signature; otherwise as above.
int signXadesBESEnveloped(const std::string &library, const QString &driverPath, const std::string &pin,
                          const std::string &certificateSerialNumber, int slotId, const std::string &signatureNodeXPath,
                          const std::string &nodeToSignXPath, const std::string &signerClaimedRole,
                          bool addSigningTime, const QDateTime &signingTime, bool addSignaturePolicy,
                          bool counterSign, velk::kxsigner::xades::SignatureProfile profile, QByteArray *input,
                          velk::kxsigner::xades::SignedDocument *output);

} // namespace velk::kxsigner
