#pragma once

#include <QByteArray>
#include <QString>

// "Mac" in the name is historical: this is Linux code, with no macOS part.
// Encrypts the local leaf key to this machine (AES-256-GCM under a PBKDF2 key from the machine
// identifier) and reads it back; the key file is one compact JSON object.
class VelkMacLocalTlsCrypto {
public:
    VelkMacLocalTlsCrypto() = delete;

    static bool encryptForThisMac(const QByteArray &plainPem, QByteArray *encryptedBlob, QString *error = nullptr);
    static bool decryptForThisMac(const QByteArray &encryptedBlob, QByteArray *plainPem, QString *error = nullptr);
    static bool randomBytes(QByteArray *out, int size, QString *error = nullptr);
    static QByteArray deriveAesKey(const QByteArray &salt, QString *error = nullptr);
    static QByteArray machineSecret(QString *error = nullptr);
};
