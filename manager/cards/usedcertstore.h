#pragma once

// The certificates this computer has read from cards and tokens: when each was first and last
// seen, how often, on which device, and whether its latest use has been reported to the portal.
// All records are one JSON object, encrypted with AES-256-GCM under a key derived from a fixed
// pepper and the computer id, kept as one value of the tray manager's default settings store.
//
// Value: "VELK1:" + Base64(salt 16 | IV 12 | ciphertext | tag 16); key = PBKDF2-HMAC-SHA256
// (pepper "|" computer id, salt, 100000 iterations, 32 bytes). Every public operation holds one
// process-wide mutex from its first read to its last write.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class UsedCertStore {
public:
    static const QString kSettingsKey; // "telemetry/used_certs_enc"

    explicit UsedCertStore(const QString &computerId);

    // Records one use of the certificate read from the device (the reader's name). True when
    // written. An unreadable stored value is replaced by one holding only this record.
    bool recordUsageFromCertDer(const QByteArray &der, const QString &deviceId, QString *error = nullptr);

    // Every record whose "syncPending" is true, in ascending order of record key.
    QJsonArray pendingCertificatesForSync() const;

    // Marks the records reported now. True when the store was written; an unreadable value
    // is left as it is.
    bool markCertificatesAsSynced(const QStringList &certKeys, QString *error = nullptr);

    QJsonObject loadAll() const;                 // empty when absent or unreadable
    bool saveAll(const QJsonObject &records);
    void clear();
    QJsonArray toCertificatesArray() const;      // every record, ascending key order
    static QString utcNowIso();

    // The steps, exposed for their tests.
    static QByteArray appPepper();
    QByteArray secretPlusComputer() const;
    static QByteArray pbkdf2Key(const QByteArray &password, const QByteArray &salt, int iterations, int keyLength);
    static bool aes256gcmEncrypt(const QByteArray &plain, const QByteArray &key, QByteArray *iv,
                                 QByteArray *ciphertext, QByteArray *tag);
    static bool aes256gcmDecrypt(const QByteArray &ciphertext, const QByteArray &key, const QByteArray &iv,
                                 const QByteArray &tag, QByteArray *plain);
    QString encryptForSettings(const QByteArray &json) const;          // empty on any failure
    bool decryptFromSettings(const QString &value, QByteArray *json) const;
    static QString makeCertKey(const QString &serialHex, const QString &issuerCommonName);

private:
    enum class ReadState { Absent, Undecryptable, NotAnObject, Read };
    ReadState readStored(QJsonObject *records) const;
    bool writeStored(const QJsonObject &records, QString *error);

    QString computerId_;
};
