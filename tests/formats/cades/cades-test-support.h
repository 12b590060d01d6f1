#pragma once

// Shared pieces of the CAdES tests: certificates made with openssl and the shape of a CMS
// structure as python3-asn1crypto reads it; with them, verification with `openssl cms -verify`
// (verifiers.h) and the numeric value of a thrown code (thrown-code.h).

#include <string>

#include <QByteArray>
#include <QJsonObject>

#include "test-support.h"
#include "thrown-code.h"
#include "velk-certificate.h"
#include "verifiers.h"

namespace tolvane::test {

// A self-signed certificate made by openssl in the folder, read into a record.
struct TestCertificate {
    std::string certificatePath;  // PEM
    std::string keyPath;          // PEM
    QByteArray der;
    velk::x509::Certificate record;
};

// keyOptions: e.g. "rsa:2048" or "ec -pkeyopt ec_paramgen_curve:P-384"; serial: openssl
// -set_serial value (decimal or 0x hex); subject: openssl -subj text.
TestCertificate makeTestCertificate(const TempDir &dir, const std::string &name, const std::string &keyOptions,
                                    const std::string &serial, const std::string &subject);

// The DER bytes of a hexadecimal text; the test fails when it is not hexadecimal.
QByteArray derOfHex(const std::string &hex);

// tests/formats/cades/cms-shape.py over the DER (a JSON object; empty when the script fails, with
// its output in *error).
QJsonObject cmsShape(const TempDir &dir, const QByteArray &der, std::string *error = nullptr);

} // namespace tolvane::test
