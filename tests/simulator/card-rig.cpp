/*
 * Makes the keys and certificates that the simulated cards hold by running openssl, and prepares
 * the rig before each test. One certificate authority is built when first needed and then signs
 * every credential of the process, so one CA file serves for all checks. RSA keys are taken from a
 * pool, EC keys are generated with the certificate. The simulator is given paths and not contents,
 * so a credential's files must exist when its card is inserted.
 */
#include "card-rig.h"

#include <stdexcept>

#include "card-simulator-client.h"
#include "key-pool.h"

namespace tolvane::test {

namespace {

// Members are initialised in the order they are declared, before the constructor's body runs. Keep
// dir first: both paths are made from it, and openssl writes to them.
struct RigCa {
    RigCa()
    {
        std::string output;
        if (runCommand("openssl req -x509 -key " + shellQuote(nextPooledRsaKey(2048)) +
                           " -sha256 -nodes -days 3650 -subj " + shellQuote("/C=TR/O=Tolvane Test/CN=Tolvane Rig CA") +
                           " -keyout " + shellQuote(key) + " -out " + shellQuote(certificate),
                       &output) != 0)
            throw std::runtime_error("openssl could not make the rig CA: " + output);
    }
    TempDir dir;
    std::string certificate = dir.file("rig-ca.pem");
    std::string key = dir.file("rig-ca.key");
};

const RigCa &rigCa()
{
    // Built on the first call, and by one thread if several arrive together. If the constructor
    // throws, nothing is kept and the next call tries again.
    static const RigCa ca;
    return ca;
}

} // namespace

const std::string &rigCaCertificate()
{
    return rigCa().certificate;
}

Credential makeCredential(const TempDir &dir, const std::string &name, KeyKind kind, const std::string &serial)
{
    Credential credential;
    credential.certificate = dir.file(name + ".der");
    credential.privateKey = dir.file(name + ".key.pem");
    credential.publicKey = dir.file(name + ".pub.pem");
    credential.serial = serial;

    std::string keyOptions;
    std::string digest = "-sha256";
    switch (kind) {
    case KeyKind::Rsa2048:
        // With -key openssl uses an existing key, where the EC cases below have it make a new one.
        keyOptions = "-key " + shellQuote(nextPooledRsaKey(2048));
        break;
    case KeyKind::P256:
        keyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
        break;
    case KeyKind::P384:
        keyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:P-384";
        digest = "-sha384";
        break;
    }
    // -CA and -CAkey make openssl issue the certificate from the rig CA instead of signing it with
    // its own key. The public key is extracted from the finished certificate, and && skips that
    // step if issuing failed.
    const std::string command =
        "openssl req -x509 -CA " + shellQuote(rigCa().certificate) + " -CAkey " + shellQuote(rigCa().key) + " " +
        keyOptions + " " + digest + " -nodes -days 365 -set_serial " + serial +
        " -subj " + shellQuote("/C=TR/O=Tolvane Test/CN=" + name + "/serialNumber=12345678901") +
        " -keyout " + shellQuote(credential.privateKey) + " -outform DER -out " + shellQuote(credential.certificate) +
        " && openssl x509 -inform DER -in " + shellQuote(credential.certificate) + " -pubkey -noout > " +
        shellQuote(credential.publicKey);
    std::string output;
    if (runCommand(command, &output) != 0)
        throw std::runtime_error("openssl could not make the credential " + name + ": " + output);
    credential.der = readFile(credential.certificate);
    return credential;
}

QJsonObject credentialJson(const Credential &credential)
{
    return QJsonObject{{"certificate", QString::fromStdString(credential.certificate)},
                       {"privateKey", QString::fromStdString(credential.privateKey)}};
}

void RigTest::SetUp()
{
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a
    // simulator that is not there.
    ASSERT_TRUE(CardSimulator::isRunning()) << "the card rig is not running: bash tests/rig/services.sh start";
    CardSimulator::resetAll();
}

} // namespace tolvane::test
