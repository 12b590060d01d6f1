#pragma once

// SoftHSM2 tokens for tests: a private token folder and configuration, tokens made with
// softhsm2-util, RSA 2048 key pairs and certificates made with openssl and written to the
// token with pkcs11-tool.
//
// One fixture per test process: the constructor sets SOFTHSM2_CONF for the process, and a
// module once loaded keeps the configuration it first read. Register the tests with
// PRE_TEST discovery so that each test runs in its own process.
//
// SoftHSM2 always shows one extra slot with an uninitialised token (empty label), and its
// slot ids change when a token is initialised: select slots by token label.

#include <QByteArray>
#include <string>
#include <vector>

#include "test-support.h"

namespace tolvane::test {

struct HsmToken {
    std::string label;
    std::string soPin;
    std::string userPin;
};

// A certificate written to a token (CKA_LABEL, CKA_ID) and what the tests compare it with.
struct HsmCertificate {
    std::string tokenLabel;
    std::string label;          // CKA_LABEL of the certificate object
    QByteArray id;              // CKA_ID of the certificate object
    QByteArray der;
    std::string pem;
    std::string serialDecimal;  // as the certificate record writes it
    std::string subjectCommonName;
    std::string certificatePath; // PEM file in the fixture folder
    std::string keyPath;         // PEM private key in the fixture folder (empty when the key is not known)
    bool expired = false;
};

struct HsmCertificateOptions {
    std::string commonName = "Test Signer";
    std::string subjectSerialNumber; // subject "serialNumber" attribute; none when empty
    std::string serialHex = "";      // certificate serial number in hex; a fresh one when empty
    bool expired = false;            // validity 2020-01-01 .. 2021-01-01
};

class SoftHsmFixture {
public:
    // Makes the folder, the configuration and a test CA, and sets SOFTHSM2_CONF.
    // Throws std::runtime_error on failure and std::logic_error for a second fixture in one process.
    SoftHsmFixture();
    ~SoftHsmFixture();
    SoftHsmFixture(const SoftHsmFixture &) = delete;
    SoftHsmFixture &operator=(const SoftHsmFixture &) = delete;

    static const char *modulePath(); // /usr/lib/softhsm/libsofthsm2.so

    const std::string &directory() const { return dir_.path(); }
    std::string configPath() const { return dir_.file("softhsm2.conf"); }
    std::string caCertificatePath() const { return dir_.file("ca/ca.pem"); }

    // Initialises the free slot's token (softhsm2-util). Throws on failure.
    const HsmToken &addToken(const std::string &label, const std::string &soPin = "12345678",
                             const std::string &userPin = "1234");

    // A fresh RSA 2048 key pair: the private and public key objects get keyLabel/keyId, and a
    // certificate for it, issued by the fixture CA, is written with certificateLabel/certificateId.
    // Throws on failure.
    HsmCertificate addKeyPairWithCertificate(const std::string &tokenLabel, const std::string &keyLabel,
                                             const QByteArray &keyId, const std::string &certificateLabel,
                                             const QByteArray &certificateId,
                                             const HsmCertificateOptions &options = {});
    // Same label and CKA_ID for the keys and the certificate.
    HsmCertificate addKeyPairWithCertificate(const std::string &tokenLabel, const std::string &label,
                                             const QByteArray &id, const HsmCertificateOptions &options = {});

    // Objects one at a time (for unusual token layouts).
    void addPrivateKey(const std::string &tokenLabel, const std::string &keyPath, const std::string &label,
                       const QByteArray &id);
    HsmCertificate addCertificate(const std::string &tokenLabel, const std::string &keyPath, const std::string &label,
                                  const QByteArray &id, const HsmCertificateOptions &options = {});
    // A new RSA 2048 private key as a PEM file in the fixture folder; returns its path.
    std::string newKey();

    // The standard layout:
    //   token "Tolvane Test" (SO PIN 12345678, user PIN 1234) with
    //     "signer"  CKA_ID 01: key pair and a valid certificate (CN Test Signer, serialNumber 12345678901)
    //     "expired" CKA_ID 02: key pair and an expired certificate (CN Expired Signer)
    //   token "Second Token" (SO PIN 87654321, user PIN 4321) with
    //     "other"   CKA_ID 01: key pair and a valid certificate (CN Other Signer)
    // Made once a day per test program (some thirty runs of openssl, softhsm2-util and
    // pkcs11-tool) and copied into each later fixture's folder: the same keys and certificates,
    // each fixture's tokens its own.
    void createStandardTokens();
    // Valid after createStandardTokens().
    const HsmToken &firstToken() const { return token("Tolvane Test"); }
    const HsmToken &secondToken() const { return token("Second Token"); }
    const HsmCertificate &signerCertificate() const { return signer_; }
    const HsmCertificate &expiredCertificate() const { return expired_; }
    const HsmCertificate &otherCertificate() const { return other_; }

    // Every token and certificate made so far, in order.
    const std::vector<HsmToken> &tokens() const { return tokens_; }
    const std::vector<HsmCertificate> &certificates() const { return certificates_; }
    const HsmToken &token(const std::string &label) const;

    // Runs pkcs11-tool on the module with the given arguments (already quoted);
    // returns its exit status, output (stdout and stderr) in *output.
    int pkcs11Tool(const std::string &arguments, std::string *output = nullptr) const;
    // "--token-label <label> --login --pin <user PIN>" for a token of the fixture.
    std::string loginArguments(const std::string &tokenLabel) const;
    // SoftHSM2's record of a failed login on the token (the flag "user PIN count low"), which
    // the next good login clears: false when no wrong PIN was tried since.
    bool pinCountLow(const std::string &tokenLabel) const;

private:
    void run(const std::string &command) const;
    std::string nextSerialHex();
    void makeStandardTokens();
    // The standard layout kept for later fixtures of this test program: saved from this fixture's
    // folder, or copied into it with what it records.
    void saveLayout(const std::string &folder) const;
    void loadLayout(const std::string &folder);

    TempDir dir_;
    std::vector<HsmToken> tokens_;
    std::vector<HsmCertificate> certificates_;
    HsmCertificate signer_, expired_, other_;
    int files_ = 0;
    int serials_ = 0;
};

} // namespace tolvane::test
