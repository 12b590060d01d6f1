/*
 * Prepares the card rig for the PC/SC tests: it resets the simulator, loads a smart card
 * configuration and inserts cards of several personalities. The TCKK and AKIS cards share one RSA
 * credential, which openssl makes on first use and which stays on disk until the process ends.
 * Tests start on the test copy of the configuration and can switch to the shipped one.
 */
#include "rig-fixture.h"

#include <memory>
#include <mutex>

#include <QJsonArray>

#include "test-support.h"
#include "velk-smartcard.h"

namespace tolvane::test {

namespace {

// Owns the directory together with the paths into it, so the files last as long as this object.
struct Credential {
    TempDir dir;
    std::string certificate;
    std::string key;
};

const Credential &credential()
{
    static std::unique_ptr<Credential> made;
    static std::once_flag once;
    // If the lambda throws, the flag stays unset and the next call starts afresh with a new
    // directory.
    std::call_once(once, [] {
        made = std::make_unique<Credential>();
        made->key = made->dir.file("key.pem");
        made->certificate = made->dir.file("certificate.der");
        std::string output;
        // 2>&1 brings openssl's error text into the output, and so into the exception.
        const int status = runCommand(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Rig Holder/serialNumber=12345678901'"
            " -keyout " + shellQuote(made->key) + " -outform DER -out " + shellQuote(made->certificate) + " 2>&1",
            &output);
        if (status != 0)
            throw std::runtime_error("openssl could not make the test credential: " + output);
    });
    return *made;
}

// The assertions leave this helper alone: a failure is recorded as fatal, but the calling function
// runs on.
void loadConfiguration(const std::string &path)
{
    const QByteArray xml = readFile(path);
    ASSERT_FALSE(xml.isEmpty()) << path;
    ASSERT_EQ(velk::smartcard::configure(xml.constData()), 0);
}

QJsonArray credentials()
{
    return QJsonArray{QJsonObject{{"certificate", QString::fromStdString(credential().certificate)},
                                  {"privateKey", QString::fromStdString(credential().key)}}};
}

} // namespace

void RigTest::SetUp()
{
    ASSERT_TRUE(CardSimulator::isRunning()) << "the card rig is not running: bash tests/rig/services.sh start";
    CardSimulator::resetAll();
    // Loaded again for each test, so a switch to the shipped configuration does not carry over
    // into the next one.
    useTestCopyConfiguration();
}

void RigTest::useShippedConfiguration()
{
    loadConfiguration(sourcePath("resources/smartcard-config.xml"));
}

void RigTest::useTestCopyConfiguration()
{
    loadConfiguration(TOLVANE_TEST_SMARTCARD_CONFIG_FILE);
}

void RigTest::insertTckk(int reader)
{
    CardSimulator::insert(reader, QJsonObject{{"personality", "tckk"}, {"credentials", credentials()}});
}

void RigTest::insertAkis(int reader)
{
    CardSimulator::insert(reader, QJsonObject{{"personality", "akis"}, {"credentials", credentials()}});
}

// The caller chooses the ATR, and the card holds no credentials.
void RigTest::insertBlank(int reader, const char *atr)
{
    CardSimulator::insert(reader, QJsonObject{{"personality", "blank"}, {"atr", atr}});
}

std::string RigTest::certificatePath()
{
    return credential().certificate;
}

std::string RigTest::privateKeyPath()
{
    return credential().key;
}

} // namespace tolvane::test
