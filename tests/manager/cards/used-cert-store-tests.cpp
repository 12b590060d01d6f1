// The used-certificate store, read back by an independent script (python3-cryptography) and
// with certificates made by openssl.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QThread>

#include "manager-cards-test-support.h"
#include "usedcertstore.h"
#include "velk-platform-settings.h"

using namespace tolvane::test;

namespace {

// Checks that used certificates are kept as records in one encrypted JSON object under a single
// settings key. SetUp moves the settings file into a temporary folder, the tests write through
// UsedCertStore, and then read the file back by two ways around it: stored() for the decrypted
// records and storedValue() for the raw text. The raw text is "VELK1:" followed by Base64 of a
// 16-byte salt, a 12-byte nonce and the encrypted rest. The computer identifier enters the key, so
// store and reader must use the same one. The last two tests do without the fixture because they
// choose the settings path themselves.
class UsedCertificateStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        settingsFile = useSettingsIn(dir);
        computerId = computerFingerprint();
    }

    // Decrypts with the independent script rather than the store, so an error made equally in the
    // store's writing and reading would still show.
    QJsonObject stored() { return decryptedRecords(settingsFile, computerId); }

    // Gives the value as it lies in the file, still encrypted, for tests that compare it before
    // and after a call.
    QString storedValue()
    {
        return QSettings(QString::fromStdString(settingsFile), QSettings::IniFormat)
            .value(UsedCertStore::kSettingsKey)
            .toString();
    }

    // What python3-cryptography reads from the certificate.
    QJsonObject expectedFields(const std::string &name)
    {
        // The script prints the fields as JSON. Output that is not a JSON object gives an empty
        // object here, and the comparisons with the record then fail.
        return QJsonDocument::fromJson(QByteArray::fromStdString(
                                           usedCertsTool("fields " + shellQuote(dir.file(name + ".der")))))
            .object();
    }

    TempDir dir;
    std::string settingsFile;
    QString computerId;
};

TEST_F(UsedCertificateStore, RecordLifecycleAsTheIndependentDecryptionSeesIt)
{
    const QByteArray der = makeCertificate(dir, "holder", "/C=TR/O=Test/CN=Test Holder CA", "0x0A1B2C3D4E");
    const QJsonObject fields = expectedFields("holder");
    // A record's key is the serial number and the issuer's name joined by a bar, built here from
    // the script's reading and not from the store's.
    const QString key = fields["serialNumber"].toString() + "|" + fields["caName"].toString();

    UsedCertStore store(computerId);
    // Starts with text in it to show that a successful call clears the error instead of leaving
    // the old one.
    QString error = "stale";
    ASSERT_TRUE(store.recordUsageFromCertDer(der, " Reader One ", &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());

    QJsonObject records = stored();
    ASSERT_EQ(records.keys(), QStringList{key});
    QJsonObject record = records[key].toObject();
    for (const char *field : {"serialNumber", "caName", "notBeforeUtc", "notAfterUtc"})
        EXPECT_EQ(record[field], fields[field]) << field;
    EXPECT_EQ(record["certKey"].toString(), key);
    EXPECT_EQ(record["useCount"].toInt(), 1);
    // Compared as a JSON value, not through toBool(), which would turn a missing or wrongly typed
    // field into false. This matters most for the false expected after marking.
    EXPECT_EQ(record["syncPending"], QJsonValue(true));
    // The name is kept with its outer spaces, although a name made of blanks alone is refused.
    EXPECT_EQ(record["deviceID"].toString(), " Reader One ");
    // On first use both times come from the same moment; only lastUsedUtc moves later.
    EXPECT_EQ(record["firstSeenUtc"], record["lastUsedUtc"]);
    EXPECT_TRUE(QDateTime::fromString(record["firstSeenUtc"].toString(), Qt::ISODate).isValid());
    EXPECT_EQ(record["lastSyncAttemptUtc"].toString(), "");
    EXPECT_EQ(record["lastSyncedUtc"].toString(), "");
    // Exactly the twelve fields checked above. A new field in the record has to be added here and
    // needs its own check.
    EXPECT_EQ(record.size(), 12);
    // The pending list carries the whole record, not a shortened form of it.
    EXPECT_EQ(store.pendingCertificatesForSync(), QJsonArray{record});

    // Marking works by record key. It clears the pending flag and sets both sync times to the same
    // value.
    ASSERT_TRUE(store.markCertificatesAsSynced({key}, &error)) << error.toStdString();
    record = stored()[key].toObject();
    EXPECT_EQ(record["syncPending"], QJsonValue(false));
    EXPECT_FALSE(record["lastSyncedUtc"].toString().isEmpty());
    EXPECT_EQ(record["lastSyncAttemptUtc"], record["lastSyncedUtc"]);
    EXPECT_TRUE(store.pendingCertificatesForSync().isEmpty());
    // Kept as the state after the first report, against which the second use is compared.
    const QJsonObject reported = record;

    QThread::msleep(1100); // a later second in the use times
    ASSERT_TRUE(store.recordUsageFromCertDer(der, "Reader Two", &error));
    record = stored()[key].toObject();
    EXPECT_EQ(record["useCount"].toInt(), 2);
    // A further use raises the count, renews the last use and device, and makes the record pending
    // again. The first use and the times of the earlier report must survive it.
    EXPECT_EQ(record["firstSeenUtc"], reported["firstSeenUtc"]);
    EXPECT_NE(record["lastUsedUtc"], reported["lastUsedUtc"]);
    EXPECT_EQ(record["syncPending"], QJsonValue(true));
    EXPECT_EQ(record["lastSyncedUtc"], reported["lastSyncedUtc"]);
    EXPECT_EQ(record["lastSyncAttemptUtc"], reported["lastSyncAttemptUtc"]);
    EXPECT_EQ(record["deviceID"].toString(), "Reader Two");
}

TEST_F(UsedCertificateStore, RecordKeysJoinSerialAndIssuerName)
{
    const QByteArray first = makeCertificate(dir, "a", "/CN=Issuer A", "77");
    // A second certificate with the same serial number and issuer name. It must count as another
    // use of the first record, not as a record of its own.
    const QByteArray again = makeCertificate(dir, "a2", "/CN=Issuer A", "77");
    const QByteArray otherIssuer = makeCertificate(dir, "b", "/CN=Issuer B", "77");
    UsedCertStore store(computerId);
    ASSERT_TRUE(store.recordUsageFromCertDer(first, "r"));
    ASSERT_TRUE(store.recordUsageFromCertDer(again, "r"));
    ASSERT_TRUE(store.recordUsageFromCertDer(otherIssuer, "r"));

    const QJsonObject records = stored();
    // The serial number is written in hexadecimal: 77 is 4 * 16 + 13, hence 4D. The same number
    // from another issuer gets its own record.
    EXPECT_EQ(records.keys(), (QStringList{"4D|Issuer A", "4D|Issuer B"}));
    EXPECT_EQ(records["4D|Issuer A"].toObject()["useCount"].toInt(), 2);
    const QJsonArray pending = store.pendingCertificatesForSync();
    ASSERT_EQ(pending.size(), 2);
    // The fixed positions hold because a QJsonObject keeps its keys sorted, so Issuer A comes
    // before Issuer B.
    EXPECT_EQ(pending[0].toObject()["certKey"].toString(), "4D|Issuer A");
    EXPECT_EQ(pending[1].toObject()["certKey"].toString(), "4D|Issuer B");
}

TEST_F(UsedCertificateStore, RefusedRecordingsLeaveTheValueAlone)
{
    const QByteArray good = makeCertificate(dir, "good", "/CN=Issuer", "5");
    // The issuer has an organisation but no common name, so the second half of the record key is
    // missing.
    const QByteArray noIssuerName = makeCertificate(dir, "nocn", "/O=Only Organisation", "6");
    // Puts a value into the store first, since an unchanged value proves little when there was
    // none to harm.
    ASSERT_TRUE(UsedCertStore(computerId).recordUsageFromCertDer(good, "r"));
    const QString before = storedValue();

    // Each case has one bad input and is otherwise valid, so the expected message can come from
    // that input only. The good certificate less its last byte shows that a truncated one is
    // refused as well.
    struct Case {
        QString computer;
        QByteArray der;
        QString device;
        const char *error;
    } cases[] = {
        {"  ", good, "r", "computerID is empty."},
        {computerId, good, " \t", "tokenSerial is empty."},
        {computerId, QByteArray("not a certificate"), "r", "Certificate DER is invalid (QSslCertificate is null)."},
        {computerId, good.left(good.size() - 1), "r", "Certificate DER is invalid (QSslCertificate is null)."},
        {computerId, noIssuerName, "r", "Could not extract serialHex or issuer CN from certificate."},
    };
    for (const Case &c : cases) {
        QString error;
        EXPECT_FALSE(UsedCertStore(c.computer).recordUsageFromCertDer(c.der, c.device, &error));
        EXPECT_EQ(error.toStdString(), c.error);
    }
    // Compares the encrypted text. Every write takes a new salt and nonce, so even writing the
    // same records again would be noticed here.
    EXPECT_EQ(storedValue(), before);
}

TEST_F(UsedCertificateStore, AValueOfAnotherComputerIsNeverRead)
{
    const QByteArray mine = makeCertificate(dir, "mine", "/CN=Issuer", "1");
    const QByteArray theirs = makeCertificate(dir, "theirs", "/CN=Issuer", "2");
    ASSERT_TRUE(UsedCertStore(computerId).recordUsageFromCertDer(mine, "r"));
    const QString written = storedValue();

    // A changed identifier gives another key, as if the settings file had been taken to a
    // different computer.
    UsedCertStore other(computerId + "-changed");
    QString error;
    EXPECT_TRUE(other.pendingCertificatesForSync().isEmpty());
    // Marking fails instead of treating the unreadable value as empty, which would overwrite the
    // other computer's records. Reading the pending list just yields nothing.
    EXPECT_FALSE(other.markCertificatesAsSynced({"01|Issuer"}, &error));
    EXPECT_EQ(error.toStdString(), "Failed to decrypt settings payload.");
    EXPECT_EQ(storedValue(), written);

    // A recording starts again from an empty object under its own key.
    ASSERT_TRUE(other.recordUsageFromCertDer(theirs, "r"));
    EXPECT_EQ(decryptedRecords(settingsFile, computerId + "-changed").keys(), QStringList{"02|Issuer"});
    // The recording replaced the whole value, so the first computer can no longer read anything
    // from it.
    EXPECT_TRUE(UsedCertStore(computerId).loadAll().isEmpty());
}

TEST_F(UsedCertificateStore, ReadsValuesTheIndependentScriptEncrypted)
{
    // The plain text goes to the script as hexadecimal, which needs no shell quoting. An empty
    // text becomes '' so that the argument is still passed.
    const auto encrypted = [this](const QByteArray &plain) {
        return QString::fromStdString(usedCertsTool("encrypt " + shellQuote(computerId.toStdString()) + " " +
                                                    (plain.isEmpty() ? "''" : plain.toHex().toStdString())));
    };
    UsedCertStore store(computerId);
    QByteArray plain = "stale";

    // 44 decoded bytes: an empty ciphertext, the shortest readable value.
    const QString empty = encrypted(QByteArray());
    // mid(6) drops the six characters of "VELK1:". Of the 44 bytes, 16 are salt and 12 are nonce,
    // which leaves 16 bytes that are there even without any ciphertext.
    ASSERT_EQ(QByteArray::fromBase64(empty.mid(6).toLatin1()).size(), 44);
    EXPECT_TRUE(store.decryptFromSettings(empty, &plain));
    EXPECT_TRUE(plain.isEmpty());
    // 43 bytes, a lower-case prefix, a changed byte: unreadable.
    const QByteArray bytes = QByteArray::fromBase64(empty.mid(6).toLatin1());
    EXPECT_FALSE(store.decryptFromSettings("VELK1:" + bytes.left(43).toBase64(), &plain));
    EXPECT_FALSE(store.decryptFromSettings("velk1:" + empty.mid(6), &plain));
    QByteArray flipped = bytes;
    // Byte 20 lies in the nonce, bytes 16 to 27. The length stays right, so only the check of the
    // content can refuse this value.
    flipped[20] = static_cast<char>(flipped[20] ^ 1);
    EXPECT_FALSE(store.decryptFromSettings("VELK1:" + flipped.toBase64(), &plain));

    // Two records, but only the first is pending: the number 1 does not count as true.
    const QString object = encrypted(R"({"k|CA":{"certKey":"k|CA","syncPending":true},"x":{"syncPending":1}})");
    EXPECT_TRUE(store.decryptFromSettings(object, &plain));
    QSettings(QString::fromStdString(settingsFile), QSettings::IniFormat).setValue(UsedCertStore::kSettingsKey, object);
    const QJsonArray pending = store.pendingCertificatesForSync();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending[0].toObject()["certKey"].toString(), "k|CA");

    // Both values decrypt correctly but hold no JSON object. Marking must report that and leave
    // them as they are, not start again from an empty object.
    for (const QByteArray &notAnObject : {QByteArray("[1,2]"), QByteArray("not json")}) {
        const QString value = encrypted(notAnObject);
        QSettings(QString::fromStdString(settingsFile), QSettings::IniFormat).setValue(UsedCertStore::kSettingsKey, value);
        QString error;
        EXPECT_FALSE(store.markCertificatesAsSynced({"k|CA"}, &error));
        EXPECT_EQ(error.toStdString(), "Failed to parse settings JSON.");
        EXPECT_EQ(storedValue(), value);
    }
}

TEST_F(UsedCertificateStore, MarkingOnAnAbsentStoreWritesAnEncryptedEmptyObject)
{
    UsedCertStore store(computerId);
    // An absent value counts as an empty store, unlike one that cannot be read. The unknown key is
    // skipped, creates no record and is no error.
    ASSERT_TRUE(store.markCertificatesAsSynced({"01|Nobody"}));
    EXPECT_TRUE(storedValue().startsWith("VELK1:"));
    EXPECT_EQ(usedCertsTool("decrypt " + shellQuote(settingsFile) + " " + shellQuote(computerId.toStdString())), "{}");
}

TEST_F(UsedCertificateStore, EveryWriteHasItsOwnSaltAndNonce)
{
    UsedCertStore store(computerId);
    // The same records are saved twice, so a difference between the values comes from the
    // encryption alone.
    const QJsonObject records{{"a", QJsonObject{{"certKey", "a"}}}};
    ASSERT_TRUE(store.saveAll(records));
    const QByteArray first = QByteArray::fromBase64(storedValue().mid(6).toLatin1());
    ASSERT_TRUE(store.saveAll(records));
    const QByteArray second = QByteArray::fromBase64(storedValue().mid(6).toLatin1());
    // The first 16 bytes are the salt and the next 12 the nonce. Each is compared by itself, since
    // one fresh part would already make the whole values differ.
    EXPECT_NE(first.left(16), second.left(16));
    EXPECT_NE(first.mid(16, 12), second.mid(16, 12));
    EXPECT_EQ(stored(), records);
    store.clear();
    EXPECT_TRUE(storedValue().isEmpty());
}

// Without a moved file: the store lies in the user's configuration folder, private to the user,
// and not in the toolkit's fallback for a program without organisation name.
TEST(UsedCertificateStoreLocation, FixedPrivateFileInTheUsersConfigurationFolder)
{
    TempDir home;
    // Set before the settings path is asked for, so that it leads into the temporary folder.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
    ensureApplication();
    const QString expected = QString::fromStdString(home.file("Tolvane/tolvane-management.conf"));
    // Stops here if the path leads elsewhere, before the recording below could write into a real
    // configuration folder.
    ASSERT_EQ(velk::platform::managerDefaultSettingsPath(), expected);

    // Certificates are made in a folder of their own, because the listing at the end accepts
    // nothing in home but what the store created.
    TempDir certificates;
    const QByteArray der = makeCertificate(certificates, "c", "/CN=Issuer", "9");
    ASSERT_TRUE(UsedCertStore(computerFingerprint()).recordUsageFromCertDer(der, "r"));

    struct stat file {};
    ASSERT_EQ(stat(expected.toLocal8Bit().constData(), &file), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions: read
    // and write for the owner, nothing for others. The folder also needs the execute bit to be
    // entered.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(stat(home.file("Tolvane").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // Read back from the file alone, as a later run would.
    EXPECT_EQ(decryptedRecords(expected.toStdString(), computerFingerprint()).keys(), QStringList{"09|Issuer"});

    // Lists everything below home, so that a second settings file written to some other place
    // there would be found.
    QDirIterator everything(QString::fromStdString(home.path()), QDir::AllEntries | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
    QStringList found;
    while (everything.hasNext())
        found << QDir(QString::fromStdString(home.path())).relativeFilePath(everything.next());
    // The iterator promises no order, and the comparison needs one.
    found.sort();
    EXPECT_EQ(found, (QStringList{"Tolvane", "Tolvane/tolvane-management.conf"}));
}

} // namespace

namespace {

// A store that cannot be written says so instead of reporting the record as kept.
TEST(UsedCertificateStoreWriting, UnwritableStoreFailsTheRecording)
{
    ensureApplication();
    TempDir dir;
    // A plain file stands where the folder would have to be. This fails for any user, while
    // withdrawn permissions would not stop a test run as root.
    writeFile(dir.file("not-a-folder"), "x");
    velk::platform::setManagerDefaultSettingsPath(QString::fromStdString(dir.file("not-a-folder/settings.conf")));
    QString error;
    EXPECT_FALSE(UsedCertStore(computerFingerprint())
                     .recordUsageFromCertDer(makeCertificate(dir, "c", "/CN=Issuer", "3"), "r", &error));
    EXPECT_EQ(error.toStdString(), "Failed to write settings.");
}

} // namespace
