#pragma once

// Shared pieces of the AKIS card tests on the rig (pcscd, vpcd and the card simulator):
// credentials made with openssl, the slot of a rig reader, the simulator's APDU log.

#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include "test-support.h"

namespace tolvane::test {

struct Credential {
    std::string certificate;  // DER file
    std::string privateKey;   // PEM file
    std::string publicKey;    // PEM file, for the verifier
    std::string serial;       // decimal, as the certificate record holds it
};

enum class KeyKind { Rsa2048, P256, P384 };

// A self-signed certificate with the serial number (decimal text) and its key, made by openssl.
Credential makeCredential(const TempDir &dir, const std::string &name, KeyKind kind, const std::string &serial);

// The card object of the simulator for an AKIS card holding the credentials, in file order.
QJsonObject akisCard(const std::vector<Credential> &credentials, const QJsonObject &extra = {});

// The 1-based slot (position in the PC/SC reader list) of rig reader `index`; 0 when absent.
int slotOfRigReader(int index);

// Commands of the simulator's APDU log for the reader, upper-case hexadecimal.
std::vector<std::string> loggedCommands(int reader);
// How many logged commands start with the prefix (hexadecimal).
int countCommands(const std::vector<std::string> &commands, const std::string &prefix);

// DigestInfo of SHA-256 over the message, and the bare SHA-256 / SHA-384 digests.
QByteArray sha256DigestInfo(const QByteArray &message);
QByteArray sha256(const QByteArray &message);
QByteArray sha384(const QByteArray &message);

// openssl dgst -verify of the signature over the message with the public key.
bool opensslVerifies(const TempDir &dir, const Credential &credential, const std::string &digest,
                     const QByteArray &message, const QByteArray &signature, std::string *output);

// The log file the library writes in this test process.
std::string libraryLogFile();

} // namespace tolvane::test
