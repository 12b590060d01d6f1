/*
 * Encrypts a PEM text under a key tied to the machine's identifier, and decrypts it again. Both
 * directions rebuild the AES key through deriveAesKey, which stretches the result of machineSecret
 * with PBKDF2 and a salt, so the key itself is not stored. Encryption draws a new salt and IV and
 * writes them, with the GCM tag and the ciphertext, as base64 members of a compact JSON object;
 * decryption takes them back from there. A failure comes back as false or an empty array, with the
 * reason in the optional error string.
 */
#include "velkmaclocaltlscrypto.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "velk-openssl-handles.h"
#include "velk-platform-machine-id.h"

using namespace velk::localtls;

namespace {

// Compared exactly on reading, so a changed value makes every blob written before it be refused as
// an unsupported version.
const char *const KEY_FILE_VERSION = "TolvaneLocalTLSKeyV1";
// Part of the PBKDF2 password: with one character changed, the derived key differs and existing
// blobs fail their tag check.
const char *const MACHINE_SECRET_SUFFIX = "|Zuvemtrax|HoxWarpi|jelQo|k8";
constexpr int SALT_SIZE = 16;
constexpr int IV_SIZE = 12;
constexpr int TAG_SIZE = 16;
constexpr int KEY_SIZE = 32;
// Not recorded in the blob. A new count derives another key from the same salt, so it needs a new
// KEY_FILE_VERSION and a way to read the old blobs.
constexpr int PBKDF2_ITERATIONS = 100000;

void fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

const unsigned char *bytesOf(const QByteArray &array)
{
    return reinterpret_cast<const unsigned char *>(array.constData());
}

} // namespace

// Writes *encryptedBlob only on success. Encrypting the same PEM twice gives different blobs,
// because salt and IV are drawn anew.
bool VelkMacLocalTlsCrypto::encryptForThisMac(const QByteArray &plainPem, QByteArray *encryptedBlob, QString *error)
{
    qInfo().noquote() << "[VelkMacLocalTlsCrypto][ENCRYPT]" << "encryptForThisMac started" << "plainPemSize=" << plainPem.size();
    if (!encryptedBlob) {
        fail(error, QStringLiteral("encryptedBlob is null"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][ENCRYPT][ERROR]" << "encryptedBlob is null";
        return false;
    }
    QByteArray salt;
    QByteArray iv;
    // GCM must not see the same IV twice under one key; a fresh salt also gives each blob a key of
    // its own.
    if (!randomBytes(&salt, SALT_SIZE, error) || !randomBytes(&iv, IV_SIZE, error))
        return false;
    qDebug().noquote() << "[VelkMacLocalTlsCrypto][ENCRYPT]" << "saltSize=" << salt.size() << "ivSize=" << iv.size();

    QByteArray key = deriveAesKey(salt, error);
    // Declared after key, so it is destroyed first, while the array still exists, on each return
    // below.
    const WipedOnExit wipeKey(key);
    // deriveAesKey returns either 32 bytes or nothing and has then set the error, so only the log
    // line is added here.
    if (key.size() != KEY_SIZE) {
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][ENCRYPT][ERROR]" << "Invalid AES key size:" << key.size();
        return false;
    }
    CipherContextPtr context(EVP_CIPHER_CTX_new());
    if (!context) {
        fail(error, QStringLiteral("EVP_CIPHER_CTX_new failed"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][ENCRYPT][ERROR]" << "EVP_CIPHER_CTX_new failed";
        return false;
    }
    // GCM ciphertext is as long as its input; the 16 extra bytes are room that the length from
    // OpenSSL cuts off again. A PEM of 1700 bytes gets a buffer of 1716 and ends as 1700.
    QByteArray cipher(plainPem.size() + 16, '\0');
    QByteArray tag(TAG_SIZE, '\0');
    unsigned char *out = reinterpret_cast<unsigned char *>(cipher.data());
    int updateLength = 0;
    int finalLength = 0;
    // The order matters: the cipher is chosen first without a key, because the IV length has to be
    // set before key and IV are given, and the tag exists only after the final call. The chain
    // stops at the first step that fails.
    const bool encrypted =
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(iv)) == 1 &&
        EVP_EncryptUpdate(context.get(), out, &updateLength, bytesOf(plainPem), plainPem.size()) == 1 &&
        EVP_EncryptFinal_ex(context.get(), out + updateLength, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag.data()) == 1;
    context.reset();
    if (!encrypted) {
        fail(error, QStringLiteral("AES-256-GCM encryption failed"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][ENCRYPT][ERROR]" << "AES-256-GCM encryption failed";
        return false;
    }
    cipher.truncate(updateLength + finalLength);

    // QJsonObject keeps its members sorted by key, which is the file's member order.
    QJsonObject file;
    // "alg" and "kdf" only describe the blob: decryptForThisMac does not read them and relies on
    // "version" for the choice of algorithms.
    file.insert(QStringLiteral("alg"), QStringLiteral("AES-256-GCM"));
    file.insert(QStringLiteral("cipher"), QString::fromLatin1(cipher.toBase64()));
    file.insert(QStringLiteral("iv"), QString::fromLatin1(iv.toBase64()));
    file.insert(QStringLiteral("kdf"), QStringLiteral("PBKDF2-HMAC-SHA256"));
    file.insert(QStringLiteral("salt"), QString::fromLatin1(salt.toBase64()));
    file.insert(QStringLiteral("tag"), QString::fromLatin1(tag.toBase64()));
    file.insert(QStringLiteral("version"), QString::fromLatin1(KEY_FILE_VERSION));
    *encryptedBlob = QJsonDocument(file).toJson(QJsonDocument::Compact);
    qInfo().noquote() << "[VelkMacLocalTlsCrypto][ENCRYPT]" << "AES-256-GCM encryption successful" << "cipherSize=" << cipher.size()
                      << "encryptedBlobSize=" << encryptedBlob->size();
    return true;
}

// Reverses encryptForThisMac. A blob from a machine with another identifier parses well and
// derives a key, but the wrong one, so it fails at the tag. *plainPem is written only after the
// tag has matched.
bool VelkMacLocalTlsCrypto::decryptForThisMac(const QByteArray &encryptedBlob, QByteArray *plainPem, QString *error)
{
    qInfo().noquote() << "[VelkMacLocalTlsCrypto][DECRYPT]" << "decryptForThisMac started" << "encryptedBlobSize=" << encryptedBlob.size();
    if (!plainPem) {
        fail(error, QStringLiteral("plainPem is null"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][DECRYPT][ERROR]" << "plainPem is null";
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(encryptedBlob, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail(error, QStringLiteral("Invalid encrypted key JSON"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][DECRYPT][ERROR]" << "Invalid encrypted key JSON:" << parseError.errorString();
        return false;
    }
    const QJsonObject file = document.object();
    const QString version = file.value(QStringLiteral("version")).toString();
    // A missing "version" reads as an empty string and is refused here too.
    if (version != QLatin1String(KEY_FILE_VERSION)) {
        fail(error, QStringLiteral("Unsupported encrypted key version"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][DECRYPT][ERROR]" << "Unsupported encrypted key version:" << version;
        return false;
    }
    // A member that is absent or not a string becomes an empty array instead of an error; the
    // length checks or the tag check below then refuse the blob.
    const auto member = [&file](const char *name) {
        return QByteArray::fromBase64(file.value(QLatin1String(name)).toString().toLatin1());
    };
    const QByteArray salt = member("salt");
    const QByteArray iv = member("iv");
    const QByteArray tag = member("tag");
    const QByteArray cipher = member("cipher");
    qDebug().noquote() << "[VelkMacLocalTlsCrypto][DECRYPT]" << "saltSize=" << salt.size() << "ivSize=" << iv.size()
                       << "tagSize=" << tag.size() << "cipherSize=" << cipher.size();

    QByteArray key = deriveAesKey(salt, error);
    const WipedOnExit wipeKey(key);
    if (key.size() != KEY_SIZE) {
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][DECRYPT][ERROR]" << "Invalid AES key size:" << key.size();
        return false;
    }
    CipherContextPtr context(EVP_CIPHER_CTX_new());
    if (!context) {
        fail(error, QStringLiteral("EVP_CIPHER_CTX_new failed"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][DECRYPT][ERROR]" << "EVP_CIPHER_CTX_new failed";
        return false;
    }
    // A shortened tag would let GCM accept a forgery checked on fewer bits, and another nonce
    // length is not what this program writes: both are refused like a wrong tag.
    QByteArray plain(cipher.size(), '\0');
    unsigned char *out = reinterpret_cast<unsigned char *>(plain.data());
    int updateLength = 0;
    int finalLength = 0;
    // The lengths are tested first, so a wrong one never reaches OpenSSL. The tag must be set
    // before EVP_DecryptFinal_ex, which is the call that compares it; until that returns 1, the
    // bytes in plain are unverified.
    const bool decrypted =
        tag.size() == TAG_SIZE && iv.size() == IV_SIZE &&
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(iv)) == 1 &&
        EVP_DecryptUpdate(context.get(), out, &updateLength, bytesOf(cipher), cipher.size()) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag.size(), const_cast<char *>(tag.constData())) == 1 &&
        EVP_DecryptFinal_ex(context.get(), out + updateLength, &finalLength) == 1;
    context.reset();
    if (!decrypted) {
        // EVP_DecryptUpdate may already have written plaintext here, which must not outlive a
        // failed check.
        wipe(plain);
        fail(error, QStringLiteral("AES-256-GCM decrypt/authentication failed"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][DECRYPT][ERROR]" << "AES-256-GCM decrypt/authentication failed";
        return false;
    }
    plain.truncate(updateLength + finalLength);
    *plainPem = plain;
    qInfo().noquote() << "[VelkMacLocalTlsCrypto][DECRYPT]" << "AES-256-GCM decryption successful" << "plainPemSize=" << plainPem->size();
    return true;
}

// Resizes *out before filling it, so after a RAND_bytes failure the array has the right size but
// no usable content: callers must go by the return value.
bool VelkMacLocalTlsCrypto::randomBytes(QByteArray *out, int size, QString *error)
{
    if (!out || size <= 0) {
        fail(error, QStringLiteral("Invalid randomBytes argument"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][RANDOM][ERROR]" << "Invalid randomBytes argument" << "size=" << size;
        return false;
    }
    out->resize(size);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out->data()), size) != 1) {
        fail(error, QStringLiteral("RAND_bytes failed"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][RANDOM][ERROR]" << "RAND_bytes failed" << "size=" << size;
        return false;
    }
    qDebug().noquote() << "[VelkMacLocalTlsCrypto][RANDOM]" << "Random bytes generated" << "size=" << size;
    return true;
}

// The same identifier and salt give the same key, which is how decryption gets it back. The result
// holds KEY_SIZE bytes or is empty, and wiping it is left to the caller.
QByteArray VelkMacLocalTlsCrypto::deriveAesKey(const QByteArray &salt, QString *error)
{
    qDebug().noquote() << "[VelkMacLocalTlsCrypto][KDF]" << "deriveAesKey started" << "saltSize=" << salt.size();
    QByteArray secret = machineSecret(error);
    if (secret.isEmpty()) {
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][KDF][ERROR]" << "machineSecret returned empty";
        return {};
    }
    QByteArray key(KEY_SIZE, '\0');
    const int derived = PKCS5_PBKDF2_HMAC(secret.constData(), secret.size(), bytesOf(salt), salt.size(),
                                          PBKDF2_ITERATIONS, EVP_sha256(), KEY_SIZE,
                                          reinterpret_cast<unsigned char *>(key.data()));
    // Wiped before the result is looked at, so that success and failure both pass through it.
    wipe(secret);
    if (derived != 1) {
        wipe(key);
        fail(error, QStringLiteral("PBKDF2 key derivation failed"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][KDF][ERROR]" << "PBKDF2 key derivation failed";
        return {};
    }
    qDebug().noquote() << "[VelkMacLocalTlsCrypto][KDF]" << "AES key derived successfully" << "keySize=" << key.size();
    return key;
}

// The returned bytes are the PBKDF2 password; deriveAesKey wipes them after use.
QByteArray VelkMacLocalTlsCrypto::machineSecret(QString *error)
{
    const QString files = velk::platform::machineIdentifierFiles().join(QLatin1Char(' '));
    qInfo().noquote() << "[VelkMacLocalTlsCrypto][MACHINE]" << "Reading IOPlatformUUID using" << files;
    QByteArray identifier = velk::platform::machineIdentifier();
    // Without this check the suffix alone would become the secret, and it is the same on every
    // machine.
    if (identifier.isEmpty()) {
        fail(error, QStringLiteral("IOPlatformUUID not found"));
        qCritical().noquote() << "[VelkMacLocalTlsCrypto][MACHINE][ERROR]" << "IOPlatformUUID not found";
        return {};
    }
    qInfo().noquote() << "[VelkMacLocalTlsCrypto][MACHINE]" << "IOPlatformUUID acquired";
    identifier.append(MACHINE_SECRET_SUFFIX);
    return identifier;
}
