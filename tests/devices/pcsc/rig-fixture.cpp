/*
 * Puts simulated cards into the rig's readers and loads the smart-card configuration for tests
 * that derive from the fixture. Each test starts from the test copy of the configuration, whatever
 * an earlier test loaded. The identity and AKIS cards carry one credential, made once per process,
 * and the certificate and key paths handed to tests come from that same credential.
 */
#include "rig-fixture.h"


#include <QJsonArray>

#include "test-support.h"
#include "velk-smartcard.h"

namespace tolvane::test {

namespace {

const Credential &credential()
{
    // Constructed before the credential, which is made in it, and static so that it lasts as long
    // as the paths handed out.
    static TempDir dir;
    static const Credential made = makeCredential(dir, "Rig Holder", KeyKind::Rsa2048, "4097");
    return made;
}

void loadConfiguration(const std::string &path)
{
    const QByteArray xml = readFile(path);
    ASSERT_FALSE(xml.isEmpty()) << path;
    ASSERT_EQ(velk::smartcard::configure(xml.constData()), 0);
}

QJsonArray credentials()
{
    return QJsonArray{credentialJson(credential())};
}

} // namespace

void ReaderRigTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(RigTest::SetUp());
    useTestCopyConfiguration();
}

void ReaderRigTest::useShippedConfiguration()
{
    loadConfiguration(sourcePath("resources/smartcard-config.xml"));
}

void ReaderRigTest::useTestCopyConfiguration()
{
    loadConfiguration(TOLVANE_TEST_SMARTCARD_CONFIG_FILE);
}

void ReaderRigTest::insertTckk(int reader)
{
    CardSimulator::insert(reader, QJsonObject{{"personality", "tckk"}, {"credentials", credentials()}});
}

void ReaderRigTest::insertAkis(int reader)
{
    CardSimulator::insert(reader, QJsonObject{{"personality", "akis"}, {"credentials", credentials()}});
}

void ReaderRigTest::insertBlank(int reader, const char *atr)
{
    CardSimulator::insert(reader, QJsonObject{{"personality", "blank"}, {"atr", atr}});
}

std::string ReaderRigTest::certificatePath()
{
    return credential().certificate;
}

std::string ReaderRigTest::privateKeyPath()
{
    return credential().privateKey;
}

} // namespace tolvane::test
