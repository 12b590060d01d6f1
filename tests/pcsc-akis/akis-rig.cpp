/*
 * Makes keys and certificates with the openssl command line and describes them as JSON cards for
 * the simulator behind the rig's PC/SC readers. One CA, created on first use and kept for the
 * whole process, signs the credentials; their file paths go into the card object, which insertCard
 * puts into a reader before looking up that reader's slot. The fixtures check that the rig is
 * running and reset it before a test begins. An openssl failure while making the CA or a
 * credential is thrown as a runtime_error carrying the tool's output.
 */
#include "akis-rig.h"

#include <stdexcept>

#include <QCryptographicHash>
#include <QJsonDocument>

#include <easylogging++.h>

#include "velk-akis.h"
#include "velk-pcsc.h"
#include "verifiers.h"

namespace tolvane::test {

namespace {

// Holds the CA's files. The members are initialised in the order they are declared and before the
// constructor's body runs, so dir must stay ahead of the two paths built from it.
struct RigCa {
    RigCa()
    {
        std::string output;
        if (runCommand("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 3650 -subj " +
                           shellQuote("/C=TR/O=Tolvane Test/CN=Tolvane Rig CA") + " -keyout " + shellQuote(key) +
                           " -out " + shellQuote(certificate),
                       &output) != 0)
            throw std::runtime_error("openssl could not make the rig CA: " + output);
    }
    TempDir dir;
    std::string certificate = dir.file("rig-ca.pem");
    std::string key = dir.file("rig-ca.key");
};

const RigCa &rigCa()
{
    // Created on the first call, once even with several threads, and kept until the process ends.
    // If the constructor throws, the next call tries again.
    static const RigCa ca;
    return ca;
}

} // namespace

const std::string &rigCaCertificate()
{
    return rigCa().certificate;
}

// Creates a key and a certificate signed by the rig CA, then extracts the public key from that
// certificate. The name serves as both file name and common name: "rsa" gives rsa.der,
// rsa.key.pem, rsa.pub.pem and CN=rsa, so credentials sharing a directory need different names.
// The serial goes to the shell unquoted and must be plain decimal digits.
Credential makeCredential(const TempDir &dir, const std::string &name, KeyKind kind, const std::string &serial)
{
    Credential credential;
    credential.certificate = dir.file(name + ".der");
    credential.privateKey = dir.file(name + ".key.pem");
    credential.publicKey = dir.file(name + ".pub.pem");
    credential.serial = serial;

    std::string keyOptions;
    std::string digest = "-sha256";
    switch (kind) {
    case KeyKind::Rsa2048:
        keyOptions = "-newkey rsa:2048";
        break;
    case KeyKind::P256:
        keyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
        break;
    case KeyKind::P384:
        keyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:P-384";
        // The digest belongs to the certificate's own signature, which the CA's RSA key makes; it
        // does not limit what the new key signs later.
        digest = "-sha384";
        break;
    }
    const std::string command =
        "openssl req -x509 -CA " + shellQuote(rigCa().certificate) + " -CAkey " + shellQuote(rigCa().key) + " " +
        keyOptions + " " + digest + " -nodes -days 365 -set_serial " + serial +
        " -subj " + shellQuote("/C=TR/O=Tolvane Test/CN=" + name + "/serialNumber=12345678901") +
        " -keyout " + shellQuote(credential.privateKey) + " -outform DER -out " + shellQuote(credential.certificate) +
        " && openssl x509 -inform DER -in " + shellQuote(credential.certificate) + " -pubkey -noout > " +
        shellQuote(credential.publicKey);
    std::string output;
    if (runCommand(command, &output) != 0)
        throw std::runtime_error("openssl could not make the credential " + name + ": " + output);
    return credential;
}

// 2^127 is byte 80 followed by fifteen zero bytes; with its top bit set it would read as negative,
// so DER stores 17 bytes instead of 16. The other two serials need no such byte: 4660 is 12 34,
// and the P-384 one takes eight bytes starting with 0D.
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
        list.append(QJsonObject{{"certificate", QString::fromStdString(credential.certificate)},
                                {"privateKey", QString::fromStdString(credential.privateKey)}});
    }
    QJsonObject card{{"personality", "akis"}, {"pin", "1234"}, {"pinTries", 3}, {"soPin", "12345678"},
                     {"soPinTries", 3}, {"credentials", list}};
    // insert() replaces the value of an existing key, so extra {"pinTries": 1} overrides the 3
    // above, and a "credentials" entry replaces the whole list.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        card.insert(it.key(), it.value());
    return card;
}

// Asks PC/SC for the reader list on each call, since positions depend on the readers present. A
// PC/SC failure also gives 0, the same as an absent reader.
int slotOfRigReader(int index)
{
    const std::string name = rigReaderName(index).toStdString();
    velk::kxsigner::pcsc::PcscContext context;
    if (context.establish() != 0)
        return 0;
    std::vector<std::string> names;
    if (velk::kxsigner::pcsc::listReaderNames(context.get(), &names) != 0)
        return 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Slots count from 1: a name found at index 2 is slot 3, which leaves 0 free for "not
        // found".
        if (names[i] == name)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

// Counts all readers PC/SC lists, not just those of the rig. A failure gives -1, so it can be told
// from an empty list.
int rigReaderCount()
{
    velk::kxsigner::pcsc::PcscContext context;
    std::vector<std::string> names;
    if (context.establish() != 0 || velk::kxsigner::pcsc::listReaderNames(context.get(), &names) != 0)
        return -1;
    return static_cast<int>(names.size());
}

void RigTest::SetUp()
{
    ASSERT_TRUE(CardSimulator::isRunning()) << "the card rig is not running: bash tests/rig/services.sh start";
    CardSimulator::resetAll();
}

int RigTest::insertCard(int reader, const QJsonObject &card)
{
    // Insert first, then look up: the caller gets the slot as it stands with the card in place, or
    // 0 when the reader is not listed.
    CardSimulator::insert(reader, card);
    return slotOfRigReader(reader);
}

void AkisRigTest::SetUp()
{
    // A fatal failure in the base SetUp returns from that function alone; this wrapper makes the
    // derived one stop as well.
    ASSERT_NO_FATAL_FAILURE(RigTest::SetUp());
    // The cache outlives a test within the process, so certificates read from an earlier card
    // could otherwise answer for the new one.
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
    // The digest comes without a dash and gets one here: "sha256" becomes the option "-sha256".
    const ::testing::AssertionResult verified =
        opensslDgstVerifies(credential.publicKey, "-" + digest, message, signature);
    if (output)
        *output = verified.message();
    return static_cast<bool>(verified);
}

std::string libraryLogFile()
{
    return el::Loggers::getLogger("default")->typedConfigurations()->filename(el::Level::Info);
}

} // namespace tolvane::test
