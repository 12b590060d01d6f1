/*
 * Keeps a record of each certificate used, as one JSON object encrypted into a single settings
 * value. Reading decrypts and parses the whole value; changing a record means reading all of them,
 * editing in memory and writing all of them back under a new salt and nonce. The key is derived
 * from an application constant and the computer id, so a value opens only with the id it was
 * written under. Recording a use marks the record as pending, and markCertificatesAsSynced takes
 * the mark away. One mutex covers these operations across all instances.
 */
#include "usedcertstore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include <QDateTime>
#include <QJsonDocument>
#include <QSslCertificate>

#include "velk-platform-settings.h"

namespace {

// Lengths are in bytes. The stored value records neither these nor the iteration count, so
// changing one makes existing values unreadable; such a change needs a new prefix and a way to
// read the old form.
constexpr int saltLength = 16;
constexpr int ivLength = 12;
constexpr int tagLength = 16;
constexpr int keyLength = 32;
constexpr int iterations = 100000;
const QString valuePrefix = QStringLiteral("VELK1:");

// Held over a whole read, change and write, so that two threads cannot lose each other's records.
// readStored and writeStored do not lock and expect the caller to hold it; the methods that lock
// must not call one another, as the mutex is not recursive.
std::mutex storeMutex;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Key material leaves no copy behind in freed memory.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

// Wiping goes through data(), which detaches a shared QByteArray and would then clear a fresh
// copy. The wrapper must therefore hold the sole reference: give it a temporary, and do not copy
// what get() returns.
class WipedBytes {
public:
    explicit WipedBytes(QByteArray bytes) : bytes_(std::move(bytes)) {}
    ~WipedBytes() { wipe(bytes_); }
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    const QByteArray &get() const { return bytes_; }

private:
    QByteArray bytes_;
};

QByteArray randomBytes(int length)
{
    // A failure is reported as an empty array, which callers must test for; the zero-filled buffer
    // is never returned as random data.
    QByteArray bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), length) != 1)
        return QByteArray();
    return bytes;
}

// constData() leaves a shared array as it is, while the overload below uses data(), which detaches
// it for writing.
const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

unsigned char *bytesOf(QByteArray &bytes)
{
    return reinterpret_cast<unsigned char *>(bytes.data());
}

void setError(QString *error, const char *text)
{
    if (error)
        *error = QString::fromLatin1(text);
}

QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate);
}

// Ascending key order: QJsonObject keeps its keys sorted.
QJsonArray recordsInKeyOrder(const QJsonObject &records, bool pendingOnly)
{
    QJsonArray result;
    for (auto it = records.constBegin(); it != records.constEnd(); ++it) {
        const QJsonObject record = it.value().toObject();
        // A record without the flag, or with one that is not a boolean, counts as not pending.
        if (!pendingOnly || record.value(QStringLiteral("syncPending")).toBool(false))
            result.append(record);
    }
    return result;
}

} // namespace

const QString UsedCertStore::kSettingsKey = QStringLiteral("telemetry/used_certs_enc");

UsedCertStore::UsedCertStore(const QString &computerId) : computerId_(computerId) {}

QByteArray UsedCertStore::appPepper()
{
    return QByteArrayLiteral("QOLMAVUTZ_DRIBNOWAK_H4_SUNTIL_5e0a7c6f");
}

QByteArray UsedCertStore::secretPlusComputer() const
{
    return appPepper() + '|' + computerId_.toUtf8();
}

QByteArray UsedCertStore::pbkdf2Key(const QByteArray &password, const QByteArray &salt, int iterationCount,
                                    int length)
{
    // An empty result stands for any failure, here and below, so callers have one test to make.
    if (length <= 0 || iterationCount <= 0)
        return QByteArray();
    QByteArray key(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(), bytesOf(salt), salt.size(), iterationCount,
                          EVP_sha256(), length, bytesOf(key)) != 1) {
        wipe(key);
        return QByteArray();
    }
    return key;
}

bool UsedCertStore::aes256gcmEncrypt(const QByteArray &plain, const QByteArray &key, QByteArray *iv,
                                     QByteArray *ciphertext, QByteArray *tag)
{
    if (key.size() != keyLength || !iv || !ciphertext || !tag)
        return false;
    // A fresh nonce for each call: GCM loses its protection when a nonce is used twice with the
    // same key.
    const QByteArray nonce = randomBytes(ivLength);
    if (nonce.isEmpty())
        return false;
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // GCM output is as long as its input, so the 16 spare bytes stay unused and are cut off below.
    QByteArray out(plain.size() + 16, '\0');
    QByteArray mac(tagLength, '\0');
    int written = 0;
    int finalWritten = 0;
    // The order matters: choose the cipher, set the nonce length, then give key and nonce. The tag
    // exists only after the final step. The outputs are assigned after the whole chain has
    // succeeded, so a failure leaves them untouched.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1 ||
        EVP_EncryptUpdate(context.get(), bytesOf(out), &written, bytesOf(plain), plain.size()) != 1 ||
        EVP_EncryptFinal_ex(context.get(), bytesOf(out) + written, &finalWritten) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagLength, mac.data()) != 1)
        return false;
    out.truncate(written + finalWritten);
    *iv = nonce;
    *ciphertext = out;
    *tag = mac;
    return true;
}

bool UsedCertStore::aes256gcmDecrypt(const QByteArray &ciphertext, const QByteArray &key, const QByteArray &iv,
                                     const QByteArray &tag, QByteArray *plain)
{
    if (key.size() != keyLength || iv.size() != ivLength || tag.size() != tagLength || !plain)
        return false;
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(ciphertext.size() + 16, '\0');
    // The control call takes a non-const pointer, so the tag is handed over as a copy.
    QByteArray expectedTag = tag;
    int written = 0;
    int finalWritten = 0;
    // The final step compares the tag, so it has to be set before that. Until then the decrypted
    // bytes are unverified; with a wrong key or altered data they are wiped and the caller's array
    // stays as it was.
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(iv)) != 1 ||
        EVP_DecryptUpdate(context.get(), bytesOf(out), &written, bytesOf(ciphertext), ciphertext.size()) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagLength, expectedTag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), bytesOf(out) + written, &finalWritten) != 1) {
        wipe(out);
        return false;
    }
    out.truncate(written + finalWritten);
    *plain = out;
    return true;
}

QString UsedCertStore::encryptForSettings(const QByteArray &json) const
{
    // A new salt for each write gives each stored value its own key, even when the JSON has not
    // changed.
    const QByteArray salt = randomBytes(saltLength);
    if (salt.isEmpty())
        return QString();
    const WipedBytes password(secretPlusComputer());
    const WipedBytes key(pbkdf2Key(password.get(), salt, iterations, keyLength));
    if (key.get().isEmpty())
        return QString();
    QByteArray iv, ciphertext, tag;
    if (!aes256gcmEncrypt(json, key.get(), &iv, &ciphertext, &tag))
        return QString();
    // Salt, nonce, ciphertext and tag in one run: 100 bytes of JSON give 16 + 12 + 100 + 16 = 144
    // bytes, 192 Base64 characters, and 198 with the prefix. decryptFromSettings relies on this
    // order.
    return valuePrefix + QString::fromLatin1((salt + iv + ciphertext + tag).toBase64());
}

bool UsedCertStore::decryptFromSettings(const QString &value, QByteArray *json) const
{
    if (!json || !value.startsWith(valuePrefix))
        return false;
    const QByteArray bytes = QByteArray::fromBase64(value.mid(valuePrefix.size()).toLatin1());
    // Below 44 bytes the fixed parts would overlap; exactly 44 means an empty ciphertext.
    if (bytes.size() < saltLength + ivLength + tagLength)
        return false;
    const QByteArray salt = bytes.left(saltLength);
    const QByteArray iv = bytes.mid(saltLength, ivLength);
    const QByteArray tag = bytes.right(tagLength);
    // What remains between the fixed parts: of 144 bytes, 28 to 127 are ciphertext and the last 16
    // are the tag.
    const QByteArray ciphertext = bytes.mid(saltLength + ivLength, bytes.size() - saltLength - ivLength - tagLength);
    const WipedBytes password(secretPlusComputer());
    const WipedBytes key(pbkdf2Key(password.get(), salt, iterations, keyLength));
    if (key.get().isEmpty())
        return false;
    return aes256gcmDecrypt(ciphertext, key.get(), iv, tag, json);
}

QString UsedCertStore::makeCertKey(const QString &serialHex, const QString &issuerCommonName)
{
    // A serial number is unique only within its issuer, so both go into the key.
    return serialHex + QLatin1Char('|') + issuerCommonName;
}

QString UsedCertStore::utcNowIso()
{
    return isoUtc(QDateTime::currentDateTimeUtc());
}

UsedCertStore::ReadState UsedCertStore::readStored(QJsonObject *records) const
{
    *records = QJsonObject();
    // The records were emptied first, so each outcome other than Read leaves an empty object;
    // callers that ignore the state simply see no records.
    const QString value = velk::platform::openManagerDefaultSettings()->value(kSettingsKey).toString();
    if (value.isEmpty())
        return ReadState::Absent;
    QByteArray json;
    if (!decryptFromSettings(value, &json))
        return ReadState::Undecryptable;
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return ReadState::NotAnObject;
    *records = document.object();
    return ReadState::Read;
}

bool UsedCertStore::writeStored(const QJsonObject &records, QString *error)
{
    // Encryption comes before the settings are opened, so a failure leaves the stored value as it
    // was.
    const QString value = encryptForSettings(QJsonDocument(records).toJson(QJsonDocument::Compact));
    if (value.isEmpty()) {
        setError(error, "Failed to encrypt payload for settings.");
        return false;
    }
    auto settings = velk::platform::openManagerDefaultSettings();
    settings->setValue(kSettingsKey, value);
    // Writes out now instead of at some later time, so that status() below can show a failed
    // write.
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        setError(error, "Failed to write settings.");
        return false;
    }
    return true;
}

bool UsedCertStore::recordUsageFromCertDer(const QByteArray &der, const QString &deviceId, QString *error)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    if (error)
        error->clear();
    // The id is part of the encryption password. Trimming serves this test alone; the id is used
    // as given.
    if (computerId_.trimmed().isEmpty()) {
        setError(error, "computerID is empty.");
        return false;
    }
    if (deviceId.trimmed().isEmpty()) {
        setError(error, "tokenSerial is empty.");
        return false;
    }
    const QSslCertificate certificate(der, QSsl::Der);
    if (certificate.isNull()) {
        setError(error, "Certificate DER is invalid (QSslCertificate is null).");
        return false;
    }
    // Upper case gives one certificate one key: serial "0a" from issuer "Test CA" becomes "0A|Test
    // CA".
    const QString serialHex = QString::fromLatin1(certificate.serialNumber()).toUpper();
    const QStringList issuerNames = certificate.issuerInfo(QSslCertificate::CommonName);
    const QString issuerName = issuerNames.isEmpty() ? QString() : issuerNames.first();
    if (serialHex.isEmpty() || issuerName.isEmpty()) {
        setError(error, "Could not extract serialHex or issuer CN from certificate.");
        return false;
    }
    const QString certKey = makeCertKey(serialHex, issuerName);
    const QString now = utcNowIso();

    QJsonObject records;
    readStored(&records); // anything unreadable starts again from an empty object

    // An unknown key yields an empty object, so a first use and a repeated one take the same path;
    // firstSeenUtc is set just once.
    QJsonObject record = records.value(certKey).toObject();
    if (!record.contains(QStringLiteral("firstSeenUtc")))
        record.insert(QStringLiteral("firstSeenUtc"), now);
    record.insert(QStringLiteral("lastUsedUtc"), now);
    const QJsonValue count = record.value(QStringLiteral("useCount"));
    const double countValue = count.toDouble(0);
    // A count that is missing, not a number or not whole starts again from 0: a stored 4 becomes
    // 5, while 2.5 or the text "7" becomes 1.
    const qint64 uses = (count.isDouble() && countValue == static_cast<double>(static_cast<qint64>(countValue)))
                            ? static_cast<qint64>(countValue)
                            : 0;
    record.insert(QStringLiteral("useCount"), uses + 1);
    record.insert(QStringLiteral("certKey"), certKey);
    record.insert(QStringLiteral("serialNumber"), serialHex);
    record.insert(QStringLiteral("caName"), issuerName);
    record.insert(QStringLiteral("notBeforeUtc"), isoUtc(certificate.effectiveDate()));
    record.insert(QStringLiteral("notAfterUtc"), isoUtc(certificate.expiryDate()));
    record.insert(QStringLiteral("deviceID"), deviceId);
    // A further use makes a record pending again even if it was synced before; its earlier sync
    // times are kept.
    record.insert(QStringLiteral("syncPending"), true);
    if (!record.contains(QStringLiteral("lastSyncAttemptUtc")))
        record.insert(QStringLiteral("lastSyncAttemptUtc"), QString());
    if (!record.contains(QStringLiteral("lastSyncedUtc")))
        record.insert(QStringLiteral("lastSyncedUtc"), QString());
    records.insert(certKey, record);
    return writeStored(records, error);
}

QJsonArray UsedCertStore::pendingCertificatesForSync() const
{
    std::lock_guard<std::mutex> guard(storeMutex);
    QJsonObject records;
    // A value that cannot be read gives an empty array, the same answer as having nothing pending.
    readStored(&records);
    return recordsInKeyOrder(records, true);
}

bool UsedCertStore::markCertificatesAsSynced(const QStringList &certKeys, QString *error)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    if (error)
        error->clear();
    QJsonObject records;
    // Unlike recording a use, this refuses to go on from an unreadable value, so the stored data
    // is not replaced by an empty object.
    switch (readStored(&records)) {
    case ReadState::Undecryptable:
        setError(error, "Failed to decrypt settings payload.");
        return false;
    case ReadState::NotAnObject:
        setError(error, "Failed to parse settings JSON.");
        return false;
    // With nothing stored no key matches, and an encrypted empty object is written.
    case ReadState::Absent:
    case ReadState::Read:
        break;
    }
    const QString now = utcNowIso();
    for (const QString &key : certKeys) {
        QJsonObject record = records.value(key).toObject();
        // Unknown keys are skipped; inserting them would create records holding nothing but sync
        // fields.
        if (record.isEmpty())
            continue;
        record.insert(QStringLiteral("syncPending"), false);
        record.insert(QStringLiteral("lastSyncAttemptUtc"), now);
        record.insert(QStringLiteral("lastSyncedUtc"), now);
        records.insert(key, record);
    }
    return writeStored(records, error);
}

QJsonObject UsedCertStore::loadAll() const
{
    std::lock_guard<std::mutex> guard(storeMutex);
    QJsonObject records;
    readStored(&records);
    return records;
}

bool UsedCertStore::saveAll(const QJsonObject &records)
{
    std::lock_guard<std::mutex> guard(storeMutex);
    // Replaces the stored object as a whole without merging: records missing from the argument are
    // gone afterwards.
    return writeStored(records, nullptr);
}

void UsedCertStore::clear()
{
    std::lock_guard<std::mutex> guard(storeMutex);
    auto settings = velk::platform::openManagerDefaultSettings();
    // Removes the setting itself, so the next read finds it Absent instead of an encrypted empty
    // object.
    settings->remove(kSettingsKey);
    settings->sync();
}

QJsonArray UsedCertStore::toCertificatesArray() const
{
    std::lock_guard<std::mutex> guard(storeMutex);
    QJsonObject records;
    readStored(&records);
    // Takes in synced records as well, in contrast to pendingCertificatesForSync.
    return recordsInKeyOrder(records, false);
}
