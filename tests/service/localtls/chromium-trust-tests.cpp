// Headless Chromium with a private HOME trusts a page served with the local leaf once the root
// is in that HOME's NSS database, and refuses it without; under a root limited to the local
// names, it refuses a leaf for any other name.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

#include "localtls-environment.h"
#include "velk-local-tls-hosts.h"
#include "velkmackeychaintrustinstaller.h"
#include "velkmaclocaltlscertificatemanager.h"
#include "velktruststorerunner.h"

using namespace tolvane::test;

namespace {

const char *const CHROMIUM = "/usr/bin/chromium";
const std::string PAGE_TEXT = "tolvane local tls page";

// The test page server, ended with the object.
class PageServer {
public:
    PageServer(const std::string &certificate, const std::string &key)
    {
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QString::fromStdString(sourcePath("tests/service/localtls/https-page-server.py")),
                        QString::fromStdString(certificate), QString::fromStdString(key)});
        if (process_.waitForStarted(10000) && process_.waitForReadyRead(10000))
            port_ = process_.readLine().trimmed().toInt();
    }
    ~PageServer()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    int port() const { return port_; }
    QString errors() { return QString::fromLocal8Bit(process_.readAllStandardError()); }

private:
    QProcess process_;
    int port_ = 0;
};

// The page's DOM as headless Chromium loads it with HOME set (flags of the Debian recipe).
std::string loadPage(const std::string &home, const std::string &url, const TempDir &dir, const std::string &logName)
{
    const std::string profile = dir.file("chromium-profile-" + logName);
    QDir().mkpath(QString::fromStdString(profile));
    const std::string rules = std::string("MAP ") + velk::localtls::LOCAL_API_HOST_NAME + " 127.0.0.1, MAP " +
                              velk::localtls::SECOND_LOCAL_HOST_NAME + " 127.0.0.1, MAP www.example.org 127.0.0.1";
    std::string dom;
    runCommand("HOME=" + shellQuote(home) + " timeout --kill-after=5 90 " + CHROMIUM +
                   " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
                   " --disable-sync --no-first-run --disable-quic --user-data-dir=" + shellQuote(profile) +
                   " --host-resolver-rules=" + shellQuote(rules) + " --dump-dom " + shellQuote(url) + " 2>" +
                   shellQuote(dir.file(logName + ".log")),
               &dom);
    return dom;
}

} // namespace

TEST(ChromiumTrust, PageWithTheLeafLoadsOnceTheRootIsInstalled)
{
    if (::access(CHROMIUM, X_OK) != 0)
        TOOL_MISSING(CHROMIUM);
    LocalTlsEnvironment environment;
    const TempDir &dir = environment.dir();
    const VelkMacLocalTlsCertificateManager::EnsureResult material = VelkMacLocalTlsCertificateManager().ensureCertificates();
    ASSERT_TRUE(material.ok) << material.error.toStdString();
    const std::string key = dir.file("leaf-key.pem");
    writeFile(key, material.leafPrivateKeyPem);
    QFile::setPermissions(QString::fromStdString(key), QFile::ReadOwner | QFile::WriteOwner);

    PageServer server(material.leafCertificatePath.toStdString(), key);
    ASSERT_GT(server.port(), 0) << server.errors().toStdString();
    const std::string port = std::to_string(server.port());
    const std::string byName = std::string("https://") + velk::localtls::LOCAL_API_HOST_NAME + ":" + port + "/";

    // Without the root the page is refused.
    const std::string untrustedHome = dir.file("untrusted-home");
    QDir().mkpath(QString::fromStdString(untrustedHome));
    const std::string refused = loadPage(untrustedHome, byName, dir, "untrusted");
    EXPECT_EQ(std::string::npos, refused.find(PAGE_TEXT)) << refused;
    EXPECT_NE(std::string::npos, readFile(dir.file("untrusted.log")).toStdString().find("ERR_CERT_AUTHORITY_INVALID"));

    TrustStoreRunner::setProgram(QStringLiteral(TOLVANE_TRUST_STORES_PROGRAM));
    VelkMacKeychainTrustInstaller installer;
    const auto installed = installer.installRootCaToLoginKeychain(material.rootCertificatePath);
    ASSERT_TRUE(installed.success) << installed.error.toStdString();

    for (const std::string &url : {byName, std::string("https://") + velk::localtls::SECOND_LOCAL_HOST_NAME + ":" + port + "/",
                                   "https://127.0.0.1:" + port + "/"}) {
        const std::string dom = loadPage(environment.home(), url, dir, "trusted");
        EXPECT_NE(std::string::npos, dom.find(PAGE_TEXT))
            << url << "\n" << dom << "\n" << readFile(dir.file("trusted.log")).right(3000).toStdString();
    }
}

// A root of the local root's shape (openssl's, so that its key is at hand) in the store: a leaf
// for another site, or with a further loopback address, is refused; one like the local leaf loads.
TEST(ChromiumTrust, ARootLimitedToTheLocalNamesVouchesForNoOtherName)
{
    if (::access(CHROMIUM, X_OK) != 0)
        TOOL_MISSING(CHROMIUM);
    LocalTlsEnvironment environment;
    const TempDir &dir = environment.dir();
    const std::string root = dir.file("limited-root.pem");
    makeReferenceRoot(root, "critical,CA:TRUE,pathlen:0", LOCAL_NAME_CONSTRAINTS);
    TrustStoreRunner::setProgram(QStringLiteral(TOLVANE_TRUST_STORES_PROGRAM));
    VelkMacKeychainTrustInstaller installer;
    const auto installed = installer.installRootCaToLoginKeychain(QString::fromStdString(root));
    ASSERT_TRUE(installed.success) << installed.error.toStdString();

    const struct {
        const char *name;
        const char *commonName;
        std::string names;
        const char *host;
        bool loads;
    } leaves[] = {
        {"local", velk::localtls::LOCAL_API_HOST_NAME, LOCAL_NAMES, velk::localtls::LOCAL_API_HOST_NAME, true},
        {"another-site", "www.example.org", "DNS:www.example.org", "www.example.org", false},
        {"further-address", velk::localtls::LOCAL_API_HOST_NAME, std::string(LOCAL_NAMES) + ",IP:127.0.0.2",
         "127.0.0.1", false},
    };
    for (const auto &leaf : leaves) {
        SCOPED_TRACE(leaf.name);
        const std::string path = dir.file(std::string(leaf.name) + ".pem");
        makeReferenceLeaf(path, root, leaf.commonName, leaf.names);
        PageServer server(path, path + ".key");
        ASSERT_GT(server.port(), 0) << server.errors().toStdString();
        const std::string url = std::string("https://") + leaf.host + ":" + std::to_string(server.port()) + "/";
        const std::string dom = loadPage(environment.home(), url, dir, leaf.name);
        const std::string log = readFile(dir.file(std::string(leaf.name) + ".log")).toStdString();
        EXPECT_EQ(leaf.loads, dom.find(PAGE_TEXT) != std::string::npos) << url << "\n" << dom << "\n" << log;
        if (!leaf.loads) {
            EXPECT_NE(log.find("ERR_CERT_INVALID"), std::string::npos) << log;
        }
    }
}
