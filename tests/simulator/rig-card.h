#pragma once

// Raw PC/SC access to a rig reader and the fixtures of the simulator tests.

#include "card-rig.h"
#include "card-simulator-client.h"
#include "test-support.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <gtest/gtest.h>
#include <winscard.h>

#include <memory>
#include <string>

namespace tolvane::test {

QByteArray hex(const char *text);   // "00 A4 04 00" -> bytes; blanks are ignored
int statusWord(const QByteArray &response);
QByteArray responseData(const QByteArray &response);

// A shared PC/SC connection to one rig reader, released on destruction.
class RigCard {
public:
    explicit RigCard(int reader);
    ~RigCard();
    RigCard(const RigCard &) = delete;
    RigCard &operator=(const RigCard &) = delete;

    QByteArray transmit(const QByteArray &command);        // response with SW1 SW2
    QByteArray transmit(const char *command) { return transmit(hex(command)); }
    int sw(const char *command) { return statusWord(transmit(command)); }
    QByteArray atr();

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

// Certificates with their keys, made once per test program.
class Credentials {
public:
    static const Credential &rsa();
    static const Credential &ec256();
    static const Credential &ec384();
    static const Credential &rsaSecond();
    static TempDir &folder();
};

QJsonObject akisCard(std::initializer_list<const Credential *> credentials);
QJsonObject tckkCard(const Credential &credential);


// DER helpers independent of the simulator: raw children of a constructed element.
QList<QByteArray> derChildren(const QByteArray &element);
QByteArray derContent(const QByteArray &element);
// elements one after another, as in a PKCS#15 directory file
QList<QByteArray> derElements(const QByteArray &data);
// r||s, each half the field size -> ECDSA-Sig-Value
QByteArray ecdsaRawToDer(const QByteArray &raw);

// Runs openssl to verify a signature over the message; returns its output on failure.
::testing::AssertionResult opensslVerifies(const std::string &arguments, const Credential &credential,
                                           const QByteArray &message, const QByteArray &signature);

} // namespace tolvane::test
