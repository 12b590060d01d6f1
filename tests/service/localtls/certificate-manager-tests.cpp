// The local root and leaf certificates as openssl reads them, their renewal on an injected
// clock, and a set that does not fit together made anew.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <chrono>
#include <ctime>

#include <sys/stat.h>

#include "localtls-environment.h"
#include "nss-test-support.h"
#include "velkmaclocaltlscrypto.h"
#include "qt-message-capture.h"
#include "velkmaclocaltlscertificatemanager.h"

using namespace tolvane::test;
using Manager = VelkMacLocalTlsCertificateManager;

namespace {

const char *const ROOT = "tolvane-localhost-root-ca.pem";
const char *const LEAF = "tolvane-localhost-leaf.pem";
const char *const KEY = "tolvane-localhost-leaf.key.enc";
constexpr std::time_t DAY = 86400;

Manager::EnsureResult ensure(std::time_t at = 0)
{
    Manager manager(at ? Manager::Clock([at] { return at; }) : Manager::Clock());
    return manager.ensureCertificates();
}

// The extension names of `openssl x509 -text` in their order, with "critical" where marked.
QStringList extensionsOf(const std::string &path)
{
    const QString text = QString::fromStdString(openssl("x509 -noout -text -in " + shellQuote(path)));
    static const QRegularExpression line(QStringLiteral("^\\s+(X509v3 [^:]+|[A-Za-z ]+Key Identifier):\\s*(critical)?\\s*$"),
                                         QRegularExpression::MultilineOption);
    QStringList names;
    for (auto it = line.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        if (match.captured(1) == QLatin1String("X509v3 extensions"))
            continue;
        names << (match.captured(1) + (match.captured(2).isEmpty() ? QString() : QStringLiteral(" critical")));
    }
    return names;
}

QString field(const std::string &path, const std::string &option)
{
    return QString::fromStdString(openssl("x509 -noout " + option + " -in " + shellQuote(path))).trimmed();
}

// The public key of a certificate or private key, by openssl.
std::string publicKeyOfCertificate(const std::string &path)
{
    return openssl("x509 -noout -pubkey -in " + shellQuote(path));
}

} // namespace

TEST(CertificateManager, FirstStartWritesAVerifiableOwnerOnlySetWithTheFixedProfiles)
{
    LocalTlsEnvironment environment;
    const Manager::EnsureResult result = ensure();
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(result.rootCreatedOrRenewed && result.leafCreatedOrRenewed && result.forceFirefoxRepair);
    EXPECT_EQ(environment.tlsFolder(), result.baseDir);
    EXPECT_EQ(0700u, fileMode(result.baseDir.toStdString()));
    const std::string root = environment.tlsFile(ROOT);
    const std::string leaf = environment.tlsFile(LEAF);
    const std::string key = environment.tlsFile(KEY);
    for (const std::string &file : {root, leaf, key})
        EXPECT_EQ(0600u, fileMode(file)) << file;
    EXPECT_EQ(QStringList{}, QDir(result.baseDir).entryList({QStringLiteral("*.tmp")}, QDir::AllEntries));

    // The returned bytes are those on disk.
    EXPECT_EQ(readFile(root), result.rootCertificatePem);
    EXPECT_EQ(readFile(leaf), result.leafCertificatePem);

    int status = 0;
    const std::string verified = openssl("verify -CAfile " + shellQuote(root) + " " + shellQuote(leaf), &status);
    EXPECT_EQ(0, status) << verified;
    const std::string forServers =
        openssl("verify -CAfile " + shellQuote(root) + " -purpose sslserver " + shellQuote(leaf), &status);
    EXPECT_EQ(0, status) << forServers;

    EXPECT_EQ(QStringLiteral("subject=CN = Tolvane Localhost Root CA"), field(root, "-subject"));
    EXPECT_EQ(QStringLiteral("issuer=CN = Tolvane Localhost Root CA"), field(root, "-issuer"));
    EXPECT_EQ(QStringLiteral("subject=CN = local-api.tolvane.app"), field(leaf, "-subject"));
    EXPECT_EQ(QStringLiteral("issuer=CN = Tolvane Localhost Root CA"), field(leaf, "-issuer"));
    EXPECT_EQ((QStringList{"X509v3 Basic Constraints critical", "X509v3 Key Usage critical",
                           "X509v3 Name Constraints critical", "X509v3 Subject Key Identifier"}),
              extensionsOf(root));
    // A CA for the leaf alone, and for the leaf's names alone.
    EXPECT_EQ(QStringLiteral("X509v3 Basic Constraints: critical\n    CA:TRUE, pathlen:0"),
              field(root, "-ext basicConstraints"));
    EXPECT_EQ(QStringLiteral("X509v3 Name Constraints: critical\n    Permitted:\n      DNS:localhost\n"
                             "      DNS:local-api.tolvane.app\n      DNS:local.tolvane.app\n"
                             "      IP:127.0.0.1/255.255.255.255\n"
                             "      IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"),
              field(root, "-ext nameConstraints"));
    EXPECT_EQ((QStringList{"X509v3 Basic Constraints critical", "X509v3 Key Usage critical",
                           "X509v3 Extended Key Usage", "X509v3 Subject Alternative Name",
                           "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier"}),
              extensionsOf(leaf));
    const QString rootText = QString::fromStdString(openssl("x509 -noout -text -in " + shellQuote(root)));
    const QString leafText = QString::fromStdString(openssl("x509 -noout -text -in " + shellQuote(leaf)));
    for (const QString &text : {rootText, leafText}) {
        EXPECT_TRUE(text.contains(QStringLiteral("Version: 3 (0x2)")));
        EXPECT_TRUE(text.contains(QStringLiteral("Public-Key: (2048 bit)")));
        EXPECT_TRUE(text.contains(QStringLiteral("Exponent: 65537 (0x10001)")));
        EXPECT_TRUE(text.contains(QStringLiteral("Signature Algorithm: sha256WithRSAEncryption")));
    }
    EXPECT_TRUE(rootText.contains(QStringLiteral("CA:TRUE")));
    EXPECT_TRUE(rootText.contains(QStringLiteral("Certificate Sign, CRL Sign")));
    EXPECT_TRUE(leafText.contains(QStringLiteral("CA:FALSE")));
    EXPECT_TRUE(leafText.contains(QStringLiteral("Digital Signature, Key Encipherment")));
    EXPECT_TRUE(leafText.contains(QStringLiteral("TLS Web Server Authentication")));

    EXPECT_EQ(QStringLiteral("X509v3 Subject Alternative Name: \n    DNS:localhost, DNS:local-api.tolvane.app, "
                             "DNS:local.tolvane.app, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
              field(leaf, "-ext subjectAltName"));
    // The leaf's authority key identifier is the root's subject key identifier.
    const QString rootKeyId = field(root, "-ext subjectKeyIdentifier").section(QLatin1Char('\n'), 1).trimmed();
    EXPECT_TRUE(field(leaf, "-ext authorityKeyIdentifier").contains(rootKeyId)) << rootKeyId.toStdString();

    // Same window, 180 days long.
    const QDateTime notBefore = dateOf(field(root, "-startdate"));
    const QDateTime notAfter = dateOf(field(root, "-enddate"));
    EXPECT_EQ(notBefore, dateOf(field(leaf, "-startdate")));
    EXPECT_EQ(notAfter, dateOf(field(leaf, "-enddate")));
    EXPECT_EQ(15552000, notBefore.secsTo(notAfter));
    EXPECT_LE(std::abs(notBefore.secsTo(QDateTime::currentDateTimeUtc())), 120);

    // Serials: positive, at most 16 bytes, different.
    const QString rootSerial = field(root, "-serial").section(QLatin1Char('='), 1);
    const QString leafSerial = field(leaf, "-serial").section(QLatin1Char('='), 1);
    for (const QString &serial : {rootSerial, leafSerial}) {
        EXPECT_FALSE(serial.startsWith(QLatin1Char('-')));
        EXPECT_LE(serial.size(), 32);
    }
    EXPECT_NE(rootSerial, leafSerial);

    // The returned key is the leaf's.
    writeFile(environment.dir().file("key.pem"), result.leafPrivateKeyPem);
    EXPECT_EQ(publicKeyOfCertificate(leaf), openssl("pkey -pubout -in " + shellQuote(environment.dir().file("key.pem"))));
    EXPECT_TRUE(result.leafPrivateKeyPem.startsWith("-----BEGIN PRIVATE KEY-----"));
}

TEST(CertificateManager, SecondStartReusesTheFilesAndAMissingKeyFileRenewsBoth)
{
    LocalTlsEnvironment environment;
    const Manager::EnsureResult first = ensure();
    ASSERT_TRUE(first.ok);

    const Manager::EnsureResult second = ensure();
    ASSERT_TRUE(second.ok) << second.error.toStdString();
    EXPECT_FALSE(second.rootCreatedOrRenewed || second.leafCreatedOrRenewed || second.forceFirefoxRepair);
    EXPECT_EQ(first.rootCertificatePem, second.rootCertificatePem);
    EXPECT_EQ(first.leafCertificatePem, second.leafCertificatePem);
    EXPECT_EQ(first.leafPrivateKeyPem, second.leafPrivateKeyPem);

    QFile::remove(QString::fromStdString(environment.tlsFile(KEY)));
    const Manager::EnsureResult third = ensure();
    ASSERT_TRUE(third.ok);
    EXPECT_TRUE(third.rootCreatedOrRenewed && third.leafCreatedOrRenewed && third.forceFirefoxRepair);
    EXPECT_NE(first.rootCertificatePem, third.rootCertificatePem);
    EXPECT_NE(first.leafCertificatePem, third.leafCertificatePem);
}

TEST(CertificateManager, RenewalFallsDueFifteenWholeDaysBeforeExpiry)
{
    const std::time_t start = std::time(nullptr);
    const std::time_t notAfter = start + 180 * DAY;
    const struct {
        const char *name;
        std::time_t at;
        bool renews;
    } cases[] = {
        {"exactly 16 days left", notAfter - 16 * DAY, false},
        {"16 days and 1 hour left", notAfter - 16 * DAY - 3600, false},
        {"15 days and 23 hours left", notAfter - 16 * DAY + 3600, true},
        {"15 days and 1 hour left", notAfter - 15 * DAY - 3600, true},
        {"expired a day ago", notAfter + DAY, true},
    };
    for (const auto &c : cases) {
        LocalTlsEnvironment environment;
        const Manager::EnsureResult made = ensure(start);
        ASSERT_TRUE(made.ok) << made.error.toStdString();
        const Manager::EnsureResult later = ensure(c.at);
        ASSERT_TRUE(later.ok) << c.name << ": " << later.error.toStdString();
        EXPECT_EQ(c.renews, later.rootCreatedOrRenewed) << c.name;
        EXPECT_EQ(c.renews, later.leafCreatedOrRenewed) << c.name;
        EXPECT_EQ(c.renews, made.leafCertificatePem != later.leafCertificatePem) << c.name;
        if (c.renews) {
            // The new window starts at the (injected) time of renewal.
            const QDateTime notBefore = dateOf(field(environment.tlsFile(LEAF), "-startdate"));
            EXPECT_EQ(static_cast<qint64>(c.at), notBefore.toSecsSinceEpoch()) << c.name;
        }
    }
}

// A file that cannot be read as what it holds (garbage, empty) makes the whole set anew, with a
// record that says why, instead of leaving the service on its fallback at every start.
TEST(CertificateManager, AnUnparsableFileMakesTheWholeSetAnewAndSaysWhy)
{
    const struct {
        const char *file;
        QByteArray content;
        const char *reason; // followed by the file's path when it names one
    } cases[] = {
        {ROOT, "not a certificate\n", "Cannot parse certificate: "},
        {LEAF, "not a certificate\n", "Cannot parse certificate: "},
        {LEAF, "", "Cannot parse certificate: "},
        {KEY, "not a key file\n", ""},
        {KEY, QByteArray(300, '\xff'), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " holding " + c.content.left(20).toHex().toStdString());
        LocalTlsEnvironment environment;
        const Manager::EnsureResult first = ensure();
        ASSERT_TRUE(first.ok);
        writeFile(environment.tlsFile(c.file), c.content);

        QtMessageCapture capture;
        const Manager::EnsureResult result = ensure();
        ASSERT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_TRUE(result.rootCreatedOrRenewed && result.leafCreatedOrRenewed && result.forceFirefoxRepair);
        EXPECT_NE(first.rootCertificatePem, result.rootCertificatePem);
        const QStringList records = capture.containing(QStringLiteral("[VelkMacLocalTlsCertificateManager][VERIFY] "
                                                                      "Local TLS material unusable, generating it anew reason="));
        ASSERT_EQ(1, records.size()) << capture.dump().toStdString();
        EXPECT_FALSE(result.remadeBecause.isEmpty());
        EXPECT_TRUE(records[0].endsWith(QStringLiteral("reason= ") + result.remadeBecause)) << records[0].toStdString();
        if (*c.reason) {
            EXPECT_EQ(QString::fromLatin1(c.reason) + QString::fromStdString(environment.tlsFile(c.file)),
                      result.remadeBecause);
        }

        int status = 0;
        openssl("verify -CAfile " + shellQuote(environment.tlsFile(ROOT)) + " " + shellQuote(environment.tlsFile(LEAF)),
                &status);
        EXPECT_EQ(0, status);
        writeFile(environment.dir().file("key.pem"), result.leafPrivateKeyPem);
        EXPECT_EQ(publicKeyOfCertificate(environment.tlsFile(LEAF)),
                  openssl("pkey -pubout -in " + shellQuote(environment.dir().file("key.pem"))));
        const Manager::EnsureResult again = ensure();
        EXPECT_TRUE(again.ok && !again.leafCreatedOrRenewed && again.remadeBecause.isEmpty());
    }
}

// Whatever stands at a file of the material or at its pending copy, the preparation ends at once:
// what is not a regular file of a size the material can have is damaged material, named in the
// reason, and made anew by rename where a rename can replace it (a folder cannot be: the
// preparation then fails and the service serves a certificate made in memory).
TEST(CertificateManager, WhatStandsAtAMaterialFileNeverHoldsThePreparation)
{
    // One set, made once, is where each case starts.
    TempDir made;
    {
        LocalTlsEnvironment environment;
        ASSERT_TRUE(ensure().ok);
        for (const char *name : {ROOT, LEAF, KEY})
            writeFile(made.file(name), readFile(environment.tlsFile(name)));
    }
    // Oversized: one byte over what the material may be, and a sparse gigabyte, whose whole read
    // would show in the bytes read, however fast the machine reads it.
    const long long justOver = 64 * 1024 + 1;
    const long long huge = 1LL << 30;
    for (const auto &[state, oversizedBytes] :
         {std::pair{PathState::Fifo, justOver}, {PathState::Folder, justOver}, {PathState::Socket, justOver},
          {PathState::DanglingLink, justOver}, {PathState::LinkToDevZero, justOver}, {PathState::Oversized, justOver},
          {PathState::Oversized, huge}}) {
        // The root is read for its renewal, the key file only with the set; the leaf's pending
        // copy is written when the set is made anew.
        for (const auto &[file, pending] : {std::pair{ROOT, false}, {KEY, false}, {LEAF, true}}) {
            {
                SCOPED_TRACE(std::string(nameOf(state)) + " of " + std::to_string(oversizedBytes) + " bytes at " + file +
                             (pending ? ".tmp" : ""));
                LocalTlsEnvironment environment;
                ASSERT_TRUE(QDir().mkpath(environment.tlsFolder()));
                for (const char *name : {ROOT, LEAF, KEY}) {
                    if (name != file || pending)
                        writeFile(environment.tlsFile(name), readFile(made.file(name)));
                }
                const std::string path = environment.tlsFile(file) + (pending ? ".tmp" : "");
                const PathStateMaker inTheWay(state, path, oversizedBytes);
                ASSERT_TRUE(inTheWay.made());

                const auto started = std::chrono::steady_clock::now();
                const long long readBefore = bytesReadByThisThread();
                // The pending copy is written when the set falls due: half a year on.
                const Manager::EnsureResult result = ensure(pending ? std::time(nullptr) + 170 * DAY : 0);
                const long long readDuring = bytesReadByThisThread() - readBefore;
                // A blocking open or an endless read waits for ever; nothing else takes this long.
                EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(PatientMs));
                // What is in the way is read no further than the limit: the three files and what
                // making a set reads come to far less than a megabyte.
                ASSERT_GE(readBefore, 0);
                EXPECT_LT(readDuring, 1024 * 1024);
                EXPECT_EQ(state != PathState::Folder, result.ok) << result.error.toStdString();
                if (!result.ok)
                    continue;
                EXPECT_TRUE(result.leafCreatedOrRenewed);
                EXPECT_EQ(!pending, result.remadeBecause.contains(QString::fromStdString(path)))
                    << result.remadeBecause.toStdString();
                struct stat info {};
                ASSERT_EQ(::lstat(environment.tlsFile(file).c_str(), &info), 0);
                EXPECT_TRUE(S_ISREG(info.st_mode));
                EXPECT_LE(info.st_size, 64 * 1024);
                EXPECT_NE(::lstat((environment.tlsFile(file) + ".tmp").c_str(), &info), 0) << "no pending copy left";
                const Manager::EnsureResult again = ensure(pending ? std::time(nullptr) + 170 * DAY : 0);
                EXPECT_TRUE(again.ok && again.remadeBecause.isEmpty()) << again.remadeBecause.toStdString();
            }
        }
    }
}

// A set that cannot serve (the key file of another machine identifier, a leaf of another root,
// a key of another leaf) is made anew at once instead of failing at every start.
TEST(CertificateManager, MaterialThatDoesNotFitTogetherIsMadeAnew)
{
    const struct {
        const char *name;
        std::function<void(LocalTlsEnvironment &, const std::string &other)> spoil;
    } cases[] = {
        {"key file of another machine identifier",
         [](LocalTlsEnvironment &environment, const std::string &) {
             environment.setMachineId("fedcba9876543210fedcba9876543210");
         }},
        {"leaf of another root",
         [](LocalTlsEnvironment &environment, const std::string &other) {
             writeFile(environment.tlsFile(ROOT), readFile(other + "/" + ROOT));
         }},
        {"key of another leaf",
         [](LocalTlsEnvironment &environment, const std::string &other) {
             writeFile(environment.tlsFile(KEY), readFile(other + "/" + KEY));
         }},
        {"damaged key file",
         [](LocalTlsEnvironment &environment, const std::string &) {
             writeFile(environment.tlsFile(KEY), "{\"version\":\"TolvaneLocalTLSKeyV1\"}");
         }},
    };
    for (const auto &c : cases) {
        TempDir other;
        {
            LocalTlsEnvironment elsewhere;
            ASSERT_TRUE(ensure().ok);
            for (const char *name : {ROOT, LEAF, KEY})
                writeFile(other.file(name), readFile(elsewhere.tlsFile(name)));
        }
        LocalTlsEnvironment environment;
        const Manager::EnsureResult first = ensure();
        ASSERT_TRUE(first.ok);
        c.spoil(environment, other.path());

        QtMessageCapture capture;
        const Manager::EnsureResult result = ensure();
        ASSERT_TRUE(result.ok) << c.name << ": " << result.error.toStdString();
        EXPECT_TRUE(result.rootCreatedOrRenewed && result.leafCreatedOrRenewed && result.forceFirefoxRepair) << c.name;
        EXPECT_EQ(1, capture.countContaining(QStringLiteral("[VelkMacLocalTlsCertificateManager][VERIFY] "
                                                            "Local TLS material unusable, generating it anew")))
            << c.name;
        int status = 0;
        openssl("verify -CAfile " + shellQuote(environment.tlsFile(ROOT)) + " " + shellQuote(environment.tlsFile(LEAF)), &status);
        EXPECT_EQ(0, status) << c.name;
        writeFile(environment.dir().file("key.pem"), result.leafPrivateKeyPem);
        EXPECT_EQ(publicKeyOfCertificate(environment.tlsFile(LEAF)),
                  openssl("pkey -pubout -in " + shellQuote(environment.dir().file("key.pem"))))
            << c.name;
        // And the next start is quiet again.
        const Manager::EnsureResult again = ensure();
        EXPECT_TRUE(again.ok && !again.leafCreatedOrRenewed) << c.name;
    }
}

// The three files are replaced together or not at all.
TEST(CertificateManager, AFailedWriteLeavesThePreviousSetWhole)
{
    LocalTlsEnvironment environment;
    ASSERT_TRUE(ensure().ok);
    const QByteArray root = readFile(environment.tlsFile(ROOT));
    const QByteArray leaf = readFile(environment.tlsFile(LEAF));
    const QByteArray key = readFile(environment.tlsFile(KEY));

    // The leaf's pending file cannot be written: a folder stands in its place.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(environment.tlsFile(LEAF) + ".tmp")));
    QFile::remove(QString::fromStdString(environment.tlsFile(KEY)));
    writeFile(environment.tlsFile(KEY), key);
    const Manager::EnsureResult renewed = ensure(std::time(nullptr) + 170 * DAY);
    EXPECT_FALSE(renewed.ok);
    EXPECT_TRUE(renewed.error.startsWith(QStringLiteral("Cannot write file: ") +
                                         QString::fromStdString(environment.tlsFile(LEAF) + ".tmp")))
        << renewed.error.toStdString();
    EXPECT_FALSE(renewed.rootCreatedOrRenewed || renewed.leafCreatedOrRenewed || renewed.forceFirefoxRepair);
    EXPECT_EQ(root, readFile(environment.tlsFile(ROOT)));
    EXPECT_EQ(leaf, readFile(environment.tlsFile(LEAF)));
    EXPECT_EQ(key, readFile(environment.tlsFile(KEY)));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(environment.tlsFile(ROOT) + ".tmp")));

    // On a first start nothing at all appears.
    LocalTlsEnvironment fresh;
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(fresh.tlsFile(LEAF) + ".tmp")));
    EXPECT_FALSE(ensure().ok);
    for (const char *name : {ROOT, LEAF, KEY})
        EXPECT_FALSE(QFile::exists(QString::fromStdString(fresh.tlsFile(name)))) << name;
}

TEST(CertificateManager, WithoutAMachineIdentifierThePreparationFails)
{
    LocalTlsEnvironment environment;
    environment.setMachineId(QByteArray());
    const Manager::EnsureResult result = ensure();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(QStringLiteral("IOPlatformUUID not found"), result.error);
    for (const char *name : {ROOT, LEAF, KEY})
        EXPECT_FALSE(QFile::exists(QString::fromStdString(environment.tlsFile(name)))) << name;
}

// A root of the made root's shape (its constraints read back equal) vouches for a leaf like the
// made one and for nothing else: openssl and NSS refuse a leaf for another site and one with a
// further loopback address.
TEST(CertificateManager, ARootOfTheMadeShapeVouchesForTheLocalNamesOnly)
{
    LocalTlsEnvironment environment;
    ASSERT_TRUE(ensure().ok);
    const TempDir &dir = environment.dir();
    const std::string root = dir.file("reference-root.pem");
    makeReferenceRoot(root, "critical,CA:TRUE,pathlen:0", LOCAL_NAME_CONSTRAINTS);
    for (const char *extension : {"-ext basicConstraints", "-ext nameConstraints"})
        EXPECT_EQ(field(environment.tlsFile(ROOT), extension), field(root, extension)) << extension;

    const struct {
        const char *name;
        const char *commonName;
        std::string names;
        bool accepted;
    } leaves[] = {
        {"local", "local-api.tolvane.app", LOCAL_NAMES, true},
        {"another site", "www.example.org", "DNS:www.example.org", false},
        {"a further loopback address", "local-api.tolvane.app", std::string(LOCAL_NAMES) + ",IP:127.0.0.2", false},
    };
    const std::string store = dir.file("nssdb");
    createNssDatabase(store);
    certutil("-A -d " + shellQuote("sql:" + store) + " -n root -t C,, -i " + shellQuote(root));
    for (const auto &leaf : leaves) {
        SCOPED_TRACE(leaf.name);
        const std::string path = dir.file(std::string(leaf.name) + ".pem");
        makeReferenceLeaf(path, root, leaf.commonName, leaf.names);
        int status = 0;
        const std::string verified = openssl("verify -CAfile " + shellQuote(root) + " " + shellQuote(path), &status);
        EXPECT_EQ(leaf.accepted, status == 0) << verified;
        if (!leaf.accepted) {
            EXPECT_NE(verified.find("permitted subtree violation"), std::string::npos) << verified;
        }
        certutil("-A -d " + shellQuote("sql:" + store) + " -n " + shellQuote(leaf.name) + " -t ,, -i " + shellQuote(path));
        const std::string nss =
            certutil("-V -u V -d " + shellQuote("sql:" + store) + " -n " + shellQuote(leaf.name), &status);
        EXPECT_EQ(leaf.accepted, status == 0) << nss;
    }
}

// Material made before the root was limited (a CA for every name) is made anew at the next
// preparation, although it still fits together and is far from its end.
TEST(CertificateManager, ARootOfTheOlderShapeIsMadeAnew)
{
    LocalTlsEnvironment environment;
    ASSERT_TRUE(ensure().ok);
    const TempDir &dir = environment.dir();
    const std::string root = dir.file("older-root.pem");
    makeReferenceRoot(root, "critical,CA:TRUE", "");
    const std::string leaf = dir.file("older-leaf.pem");
    makeReferenceLeaf(leaf, root, "local-api.tolvane.app", LOCAL_NAMES);
    QByteArray sealed;
    QString error;
    ASSERT_TRUE(VelkMacLocalTlsCrypto::encryptForThisMac(readFile(leaf + ".key"), &sealed, &error))
        << error.toStdString();
    writeFile(environment.tlsFile(ROOT), readFile(root));
    writeFile(environment.tlsFile(LEAF), readFile(leaf));
    writeFile(environment.tlsFile(KEY), sealed);

    QtMessageCapture capture;
    const Manager::EnsureResult result = ensure();
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(result.rootCreatedOrRenewed && result.leafCreatedOrRenewed);
    EXPECT_EQ(1, capture.countContaining(QStringLiteral("The root is not limited to the local names")));
    EXPECT_NE(sha1Of(environment.tlsFile(ROOT)), sha1Of(root));
    EXPECT_EQ(QStringLiteral("X509v3 Basic Constraints: critical\n    CA:TRUE, pathlen:0"),
              field(environment.tlsFile(ROOT), "-ext basicConstraints"));
    // And the next preparation keeps the new one.
    const Manager::EnsureResult again = ensure();
    EXPECT_TRUE(again.ok && !again.rootCreatedOrRenewed);
}
