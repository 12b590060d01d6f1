// The machine-bound key file: written by us, read by an independent python3-cryptography
// script with the same derivation, and damaged files refused.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "localtls-environment.h"
#include "qt-message-capture.h"
#include "velk-platform-machine-id.h"
#include "velkmaclocaltlscrypto.h"
#include "key-pool.h"

using namespace tolvane::test;

namespace {

const std::string PYTHON = "/usr/bin/python3";

std::string keyfileScript()
{
    return sourcePath("tests/service/localtls/keyfile.py");
}

// A plain key as the manager would hand it over.
QByteArray samplePlainKey()
{
    return readFile(nextPooledRsaKey(1024));
}

QByteArray encrypted(const QByteArray &plain)
{
    QByteArray blob;
    QString error;
    EXPECT_TRUE(VelkMacLocalTlsCrypto::encryptForThisMac(plain, &blob, &error)) << error.toStdString();
    return blob;
}

QJsonObject objectOf(const QByteArray &blob)
{
    return QJsonDocument::fromJson(blob).object();
}

QByteArray textOf(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(KeyFile, IndependentReaderDecryptsWhatWeWriteAndTheLayoutIsCompactAndSorted)
{
    LocalTlsEnvironment environment;
    const QByteArray plain = samplePlainKey();
    ASSERT_TRUE(plain.startsWith("-----BEGIN PRIVATE KEY-----"));
    const QByteArray blob = encrypted(plain);

    static const QRegularExpression layout(QStringLiteral(
        "^\\{\"alg\":\"AES-256-GCM\",\"cipher\":\"[A-Za-z0-9+/=]+\",\"iv\":\"[A-Za-z0-9+/=]{16}\","
        "\"kdf\":\"PBKDF2-HMAC-SHA256\",\"salt\":\"[A-Za-z0-9+/=]{24}\",\"tag\":\"[A-Za-z0-9+/=]{24}\","
        "\"version\":\"TolvaneLocalTLSKeyV1\"\\}$"));
    EXPECT_TRUE(layout.match(QString::fromLatin1(blob)).hasMatch()) << blob.toStdString();

    const TempDir &dir = environment.dir();
    writeFile(dir.file("key.enc"), blob);
    std::string output;
    ASSERT_EQ(0, runCommand(PYTHON + " " + keyfileScript() + " decrypt " + dir.file("key.enc") + " " +
                                environment.machineIdFile(),
                            &output))
        << output;
    EXPECT_EQ(plain.toStdString(), output);

    QByteArray back;
    ASSERT_TRUE(VelkMacLocalTlsCrypto::decryptForThisMac(blob, &back));
    EXPECT_EQ(plain, back);

    // Fresh salt and nonce each time.
    const QJsonObject first = objectOf(blob);
    const QJsonObject second = objectOf(encrypted(plain));
    for (const char *member : {"salt", "iv", "tag", "cipher"})
        EXPECT_NE(first.value(QLatin1String(member)), second.value(QLatin1String(member))) << member;
}

TEST(KeyFile, ReadsFilesOfTheIndependentWriterInAnyLayout)
{
    LocalTlsEnvironment environment;
    const TempDir &dir = environment.dir();
    const QByteArray plain = samplePlainKey();
    writeFile(dir.file("plain.pem"), plain);
    std::string written;
    ASSERT_EQ(0, runCommand(PYTHON + " " + keyfileScript() + " encrypt " + dir.file("plain.pem") + " " +
                                environment.machineIdFile() + " 12 2>/dev/null",
                            &written));
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(written)).object();

    QJsonObject otherNames = object;
    otherNames.insert(QStringLiteral("alg"), QStringLiteral("something else"));
    otherNames.insert(QStringLiteral("kdf"), QStringLiteral("scrypt"));
    otherNames.insert(QStringLiteral("extra"), 42);
    // Members reversed, with blanks and line breaks between the tokens.
    QByteArray reordered = "{\n";
    const QStringList keys = object.keys();
    for (int i = keys.size() - 1; i >= 0; --i)
        reordered += "  \"" + keys[i].toLatin1() + "\" : \"" + object.value(keys[i]).toString().toLatin1() + "\"" +
                     (i ? ",\n" : "\n");
    reordered += "}\n";

    for (const QByteArray &blob : {QByteArray::fromStdString(written), textOf(otherNames), reordered}) {
        QByteArray back;
        QString error;
        EXPECT_TRUE(VelkMacLocalTlsCrypto::decryptForThisMac(blob, &back, &error)) << error.toStdString() << "\n"
                                                                                   << blob.toStdString();
        EXPECT_EQ(plain, back);
    }
}

TEST(KeyFile, DamagedOrForeignFilesAreRefusedAndTheOutputIsLeftAlone)
{
    LocalTlsEnvironment environment;
    const TempDir &dir = environment.dir();
    const QByteArray plain = samplePlainKey();
    const QByteArray blob = encrypted(plain);
    const QJsonObject good = objectOf(blob);

    // An authentic file with a 16-byte nonce, made by the independent writer.
    writeFile(dir.file("plain.pem"), plain);
    std::string longNonce;
    ASSERT_EQ(0, runCommand(PYTHON + " " + keyfileScript() + " encrypt " + dir.file("plain.pem") + " " +
                                environment.machineIdFile() + " 16 2>/dev/null",
                            &longNonce));

    const auto with = [&good](const char *member, const QJsonValue &value) {
        QJsonObject changed = good;
        if (value.isUndefined())
            changed.remove(QLatin1String(member));
        else
            changed.insert(QLatin1String(member), value);
        return textOf(changed);
    };
    QByteArray cipher = QByteArray::fromBase64(good.value(QStringLiteral("cipher")).toString().toLatin1());
    cipher[5] = static_cast<char>(cipher[5] ^ 0x01);
    const QByteArray tag = QByteArray::fromBase64(good.value(QStringLiteral("tag")).toString().toLatin1());

    const QString json = QStringLiteral("Invalid encrypted key JSON");
    const QString version = QStringLiteral("Unsupported encrypted key version");
    const QString authentication = QStringLiteral("AES-256-GCM decrypt/authentication failed");
    const struct {
        const char *name;
        QByteArray blob;
        QString error;
    } cases[] = {
        {"empty input", QByteArray(), json},
        {"JSON array", "[1,2]", json},
        {"version in other case", with("version", QStringLiteral("tolvanelocaltlskeyv1")), version},
        {"version absent", with("version", QJsonValue::Undefined), version},
        {"tag absent", with("tag", QJsonValue::Undefined), authentication},
        {"one bit of the cipher changed", with("cipher", QString::fromLatin1(cipher.toBase64())), authentication},
        // A GCM tag cut to its first 12 bytes still verifies in OpenSSL unless its length is checked.
        {"tag truncated to 12 bytes", with("tag", QString::fromLatin1(tag.left(12).toBase64())), authentication},
        {"authentic file with a 16-byte nonce", QByteArray::fromStdString(longNonce), authentication},
    };
    for (const auto &c : cases) {
        QByteArray output = "untouched";
        QString error;
        EXPECT_FALSE(VelkMacLocalTlsCrypto::decryptForThisMac(c.blob, &output, &error)) << c.name;
        EXPECT_EQ(c.error, error) << c.name;
        EXPECT_EQ(QByteArray("untouched"), output) << c.name;
    }

    // Another machine.
    environment.setMachineId("fedcba9876543210fedcba9876543210");
    QString error;
    QByteArray output;
    EXPECT_FALSE(VelkMacLocalTlsCrypto::decryptForThisMac(blob, &output, &error));
    EXPECT_EQ(authentication, error);
}

TEST(KeyFile, WithoutAMachineIdentifierBothWaysFailInTheirOrder)
{
    LocalTlsEnvironment environment;
    const QByteArray blob = encrypted(samplePlainKey());
    environment.setMachineId(QByteArray());
    velk::platform::setMachineIdentifierFiles(
        {QString::fromStdString(environment.machineIdFile()), QString::fromStdString(environment.dir().file("none"))});

    for (const bool encrypting : {true, false}) {
        QtMessageCapture capture;
        QByteArray output;
        QString error;
        const bool done = encrypting ? VelkMacLocalTlsCrypto::encryptForThisMac("key", &output, &error)
                                     : VelkMacLocalTlsCrypto::decryptForThisMac(blob, &output, &error);
        EXPECT_FALSE(done);
        EXPECT_EQ(QStringLiteral("IOPlatformUUID not found"), error);
        const QStringList critical = capture.texts(QtCriticalMsg);
        const QString step = encrypting ? QStringLiteral("ENCRYPT") : QStringLiteral("DECRYPT");
        EXPECT_EQ((QStringList{QStringLiteral("[VelkMacLocalTlsCrypto][MACHINE][ERROR] IOPlatformUUID not found"),
                               QStringLiteral("[VelkMacLocalTlsCrypto][KDF][ERROR] machineSecret returned empty"),
                               QStringLiteral("[VelkMacLocalTlsCrypto][%1][ERROR] Invalid AES key size: 0").arg(step)}),
                  critical)
            << capture.dump().toStdString();
    }
}

TEST(KeyFile, RandomBytesRefusesACountOfZeroAndTheMachineIdentifierNeverReachesAMessage)
{
    LocalTlsEnvironment environment;
    QByteArray out;
    QString error;
    EXPECT_FALSE(VelkMacLocalTlsCrypto::randomBytes(&out, 0, &error));
    EXPECT_EQ(QStringLiteral("Invalid randomBytes argument"), error);
    EXPECT_TRUE(VelkMacLocalTlsCrypto::randomBytes(&out, 16, &error));
    EXPECT_EQ(16, out.size());

    QtMessageCapture capture;
    encrypted("key");
    EXPECT_EQ(0, capture.countContaining(QStringLiteral("0123456789abcdef"))) << capture.dump().toStdString();
    EXPECT_EQ(1, capture.countContaining(QStringLiteral("[VelkMacLocalTlsCrypto][MACHINE] IOPlatformUUID acquired")));
}

TEST(KeyFile, TheIdentifierComesFromTheFirstFileThatHoldsOne)
{
    LocalTlsEnvironment environment;
    const TempDir &dir = environment.dir();
    writeFile(dir.file("empty-id"), "\n");
    writeFile(dir.file("dbus-id"), "  aaaabbbbccccddddeeeeffff00001111  \nsecond line\n");
    velk::platform::setMachineIdentifierFiles({QString::fromStdString(dir.file("missing-id")),
                                               QString::fromStdString(dir.file("empty-id")),
                                               QString::fromStdString(dir.file("dbus-id"))});
    QString source;
    EXPECT_EQ(QByteArray("aaaabbbbccccddddeeeeffff00001111"), velk::platform::machineIdentifier(&source));
    EXPECT_EQ(QString::fromStdString(dir.file("dbus-id")), source);
    EXPECT_EQ(QByteArray("aaaabbbbccccddddeeeeffff00001111|Zuvemtrax|HoxWarpi|jelQo|k8"),
              VelkMacLocalTlsCrypto::machineSecret());

    velk::platform::setMachineIdentifierFiles({});
    EXPECT_EQ((QStringList{"/etc/machine-id", "/var/lib/dbus/machine-id"}), velk::platform::machineIdentifierFiles());
}
