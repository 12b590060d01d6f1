#include "akis-rig.h"

#include <stdexcept>

#include <QCryptographicHash>
#include <QJsonDocument>

#include <easylogging++.h>

#include "card-simulator-client.h"
#include "velk-pcsc.h"

namespace tolvane::test {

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
        digest = "-sha384";
        break;
    }
    const std::string command =
        "openssl req -x509 " + keyOptions + " " + digest + " -nodes -days 365 -set_serial " + serial +
        " -subj " + shellQuote("/C=TR/O=Tolvane Test/CN=" + name + "/serialNumber=12345678901") +
        " -keyout " + shellQuote(credential.privateKey) + " -outform DER -out " + shellQuote(credential.certificate) +
        " && openssl x509 -inform DER -in " + shellQuote(credential.certificate) + " -pubkey -noout > " +
        shellQuote(credential.publicKey);
    std::string output;
    if (runCommand(command, &output) != 0)
        throw std::runtime_error("openssl could not make the credential " + name + ": " + output);
    return credential;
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
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

std::vector<std::string> loggedCommands(int reader)
{
    std::vector<std::string> commands;
    for (const QJsonValue &entry : CardSimulator::apduLog(reader))
        commands.push_back(entry.toObject().value("c").toString().toUpper().toStdString());
    return commands;
}

int countCommands(const std::vector<std::string> &commands, const std::string &prefix)
{
    int count = 0;
    for (const std::string &command : commands) {
        if (command.compare(0, prefix.size(), prefix) == 0)
            ++count;
    }
    return count;
}

QByteArray sha256(const QByteArray &message)
{
    return QCryptographicHash::hash(message, QCryptographicHash::Sha256);
}

QByteArray sha384(const QByteArray &message)
{
    return QCryptographicHash::hash(message, QCryptographicHash::Sha384);
}

QByteArray sha256DigestInfo(const QByteArray &message)
{
    return QByteArray::fromHex("3031300d060960864801650304020105000420") + sha256(message);
}

bool opensslVerifies(const TempDir &dir, const Credential &credential, const std::string &digest,
                     const QByteArray &message, const QByteArray &signature, std::string *output)
{
    static int counter = 0;
    const std::string stem = dir.file("verify-" + std::to_string(++counter));
    writeFile(stem + ".msg", message);
    writeFile(stem + ".sig", signature);
    return runCommand("openssl dgst -" + digest + " -verify " + shellQuote(credential.publicKey) + " -signature " +
                          shellQuote(stem + ".sig") + " " + shellQuote(stem + ".msg"),
                      output) == 0;
}

std::string libraryLogFile()
{
    return el::Loggers::getLogger("default")->typedConfigurations()->filename(el::Level::Info);
}

} // namespace tolvane::test
