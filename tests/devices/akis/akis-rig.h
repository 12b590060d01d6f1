#pragma once

// Shared pieces of the AKIS card tests on the rig (pcscd, vpcd and the card simulator):
// credentials made with openssl, the slot of a rig reader, the fixture of a test on one reader.

#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "digest-info.h"
#include "card-rig.h"
#include "card-simulator-client.h"
#include "test-support.h"

namespace tolvane::test {

// An RSA 2048, a P-256 and a P-384 credential, made once per test process (on first use).
struct RigCredentials {
    RigCredentials();
    TempDir dir;
    Credential rsa;
    Credential p256;
    Credential p384;
};
const RigCredentials &rigCredentials();

// The card object of the simulator for an AKIS card holding the credentials, in file order.
QJsonObject akisCard(const std::vector<Credential> &credentials, const QJsonObject &extra = {});

// The 1-based slot (position in the PC/SC reader list) of rig reader `index`; 0 when absent.
int slotOfRigReader(int index);

// The number of readers pcscd lists; -1 when it cannot be asked.
int rigReaderCount();

// Puts the card into rig reader `reader`; returns the reader's slot.
int insertCard(int reader, const QJsonObject &card);

// A test on one rig reader: the simulator running, every reader empty, no AKIS certificate
// cached, and `slot` the reader's slot.
class AkisRigTest : public RigTest {
protected:
    explicit AkisRigTest(int reader) : reader_(reader) {}
    void SetUp() override;

    static const RigCredentials &c() { return rigCredentials(); }

    int slot = 0;

private:
    int reader_;
};

// The bare SHA-256 / SHA-384 digests (the DigestInfo comes from digest-info.h).
QByteArray sha256(const QByteArray &message);
QByteArray sha384(const QByteArray &message);

// openssl dgst -verify of the signature over the message with the public key (opensslDgstVerifies;
// its files go to a folder of their own, whatever `dir` is).
bool opensslVerifies(const TempDir &dir, const Credential &credential, const std::string &digest,
                     const QByteArray &message, const QByteArray &signature, std::string *output);

// The log file the library writes in this test process.
std::string libraryLogFile();

} // namespace tolvane::test
