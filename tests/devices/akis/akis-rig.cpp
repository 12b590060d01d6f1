/*
 * Prepares the cards, credentials and slot numbers the AKIS tests work with. Credentials made once
 * per process go through akisCard() into a JSON description for the simulator, and
 * slotOfRigReader() translates a simulator reader index into the library's slot. SetUp() ties this
 * together before each test, and the hash and OpenSSL helpers check signatures without relying on
 * the library.
 */
#include "akis-rig.h"

#include <stdexcept>

#include <QCryptographicHash>
#include <QJsonDocument>

#include <easylogging++.h>

#include "velk-akis.h"
#include "velk-logging.h"
#include "velk-pcsc.h"
#include "verifiers.h"

namespace tolvane::test {

// `dir` must be declared before the credentials, since members are initialised in declaration
// order and each credential is made with it.
RigCredentials::RigCredentials()
    // 2^127: its DER INTEGER needs a leading zero byte, like the card's directory entry.
    : rsa(makeCredential(dir, "rsa", KeyKind::Rsa2048, "170141183460469231731687303715884105728")),
      p256(makeCredential(dir, "p256", KeyKind::P256, "4660")),
      p384(makeCredential(dir, "p384", KeyKind::P384, "987654321987654321"))
{
}

const RigCredentials &rigCredentials()
{
    static const RigCredentials credentials;
    return credentials;
}

QJsonObject akisCard(const std::vector<Credential> &credentials, const QJsonObject &extra)
{
    QJsonArray list;
    for (const Credential &credential : credentials) {
        list.append(credentialJson(credential));
    }
    QJsonObject card{{"personality", "akis"}, {"pin", "1234"}, {"pinTries", 3}, {"soPin", "12345678"},
                     {"soPinTries", 3}, {"credentials", list}};
    // insert() replaces the value of an existing key, so `extra` wins over the defaults:
    // {"pinTries", 1} turns the 3 into 1.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        card.insert(it.key(), it.value());
    return card;
}

int slotOfRigReader(int index)
{
    const std::string name = rigReaderName(index).toStdString();
    velk::kxsigner::pcsc::PcscContext context;
    if (context.establish() != 0)
        return 0;
    std::vector<std::string> names;
    if (velk::kxsigner::pcsc::listReaderNames(context.get(), &names) != 0)
        return 0;
    // A slot is the reader's position in the PC/SC list plus one, which leaves 0 free to mean "not
    // found" or "PC/SC failed".
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

int rigReaderCount()
{
    velk::kxsigner::pcsc::PcscContext context;
    std::vector<std::string> names;
    if (context.establish() != 0 || velk::kxsigner::pcsc::listReaderNames(context.get(), &names) != 0)
        return -1;
    return static_cast<int>(names.size());
}

int insertCard(int reader, const QJsonObject &card)
{
    CardSimulator::insert(reader, card);
    return slotOfRigReader(reader);
}

void AkisRigTest::SetUp()
{
    // A fatal failure in the base SetUp only returns from that function; the macro makes this one
    // stop too.
    ASSERT_NO_FATAL_FAILURE(RigTest::SetUp());
    // The cache outlives a test, so certificates of an earlier card could otherwise be served.
    velk::tolvane::apdu::akis::clearCachedCertificates();
    slot = slotOfRigReader(reader_);
    ASSERT_GT(slot, 0);
}

QByteArray sha256(const QByteArray &message)
{
    return QCryptographicHash::hash(message, QCryptographicHash::Sha256);
}

QByteArray sha384(const QByteArray &message)
{
    return QCryptographicHash::hash(message, QCryptographicHash::Sha384);
}

bool opensslVerifies(const TempDir &, const Credential &credential, const std::string &digest,
                     const QByteArray &message, const QByteArray &signature, std::string *output)
{
    const ::testing::AssertionResult verified =
        opensslDgstVerifies(credential.publicKey, "-" + digest, message, signature);
    if (output)
        *output = verified.message();
    return static_cast<bool>(verified);
}

std::string libraryLogFile()
{
    // The path follows the current logging configuration, so it changes when a test redirects the
    // log.
    return velk::logging::logFilePath();
}

} // namespace tolvane::test
