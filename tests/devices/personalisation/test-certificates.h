#pragma once

// Certificates for the personalisation and identity-card tests, made by openssl at test time,
// and a few independent DER readers (OpenSSL, not the library's own decoder).

#include <string>
#include <vector>

#include <QByteArray>

#include "test-support.h"

namespace tolvane::test {

// A fresh Ed25519 private key (PEM file).
std::string makeEd25519Key(const TempDir &dir, const std::string &name);

// A certificate of exactly `size` DER bytes for the key (PEM file), serial number `serial`
// (decimal), issued by a test CA kept in `dir`. Below 300 bytes it is a version 1 certificate
// whose common name takes the slack; from 300 bytes on a version 3 certificate with a private
// extension that does. Written to dir/<name>.der; throws std::runtime_error when openssl fails
// or the size is missed.
QByteArray makeCertificateOfSize(const TempDir &dir, const std::string &name, const std::string &keyPem, int size,
                                 const std::string &serial);

// The certificate's subject, issuer and serialNumber elements, DER, as OpenSSL encodes them.
struct CertificateParts {
    QByteArray subject;
    QByteArray issuer;
    QByteArray serialNumber;
};
CertificateParts certificateParts(const QByteArray &der);

// The PKCS#15 certificate entry that the card's directory expects for the certificate, built
// from OpenSSL's reading of it.
QByteArray expectedCertificateEntry(const QByteArray &ckaId, const QByteArray &certificate);

// The elements one after another in `data` (whole TLVs); empty for malformed input.
std::vector<QByteArray> derElements(const QByteArray &data);

} // namespace tolvane::test
