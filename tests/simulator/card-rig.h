#pragma once

// The card rig as every suite that uses it sees it: the credentials the simulated cards hold
// (certificates issued by the rig CA, made with openssl) and the fixture of a test on the rig.

#include <string>

#include <QByteArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "test-support.h"

namespace tolvane::test {

// A certificate with its key, as files, and what the tests read of it.
struct Credential {
    std::string certificate;  // DER file
    std::string privateKey;   // PEM file
    std::string publicKey;    // PEM file, for the verifier
    std::string serial;       // decimal, as the certificate record holds it
    QByteArray der;           // the certificate's bytes
};

enum class KeyKind { Rsa2048, P256, P384 };

// The rig's certificate authority (PEM), made by openssl once per test process: every
// credential's certificate is issued by it, and signatures are verified against it.
const std::string &rigCaCertificate();

// A certificate issued by the rig CA with the common name and the serial number (decimal
// text), and its key; files in the folder. Throws std::runtime_error when openssl fails.
Credential makeCredential(const TempDir &dir, const std::string &name, KeyKind kind, const std::string &serial);

// The credential as the simulator's card description names it.
QJsonObject credentialJson(const Credential &credential);

// A test on the rig: the simulator running and every reader empty.
class RigTest : public ::testing::Test {
protected:
    void SetUp() override;
};

} // namespace tolvane::test
