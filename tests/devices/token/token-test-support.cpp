/*
 * Builds what the token tests work on and reads it back, mostly through openssl and pkcs11-tool
 * command lines. The text of an object listing becomes a vector of records, which the counting
 * helper then searches without asking the token again. A DER certificate made here can go onto a
 * token through the write helper. Helpers that return data throw with the tool's output on
 * failure, while those returning an AssertionResult carry it in the failure message.
 */
#include "token-test-support.h"
#include "key-pool.h"

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>

#include <QRandomGenerator>

namespace tolvane::test {

QString softHsmPath()
{
    return QString::fromLatin1(SoftHsmFixture::modulePath());
}

void prepareContext(velk::kxsigner::pkcs11::SignerContext *context, const QString &modulePath, int32_t slotId,
                    const std::string &pin)
{
    // The library name is the same for every modulePath; fields not set here keep their values.
    context->library = "softhsm";
    context->driverPath = modulePath;
    context->slotId = slotId;
    context->pin = pin;
}

std::vector<ToolObject> toolObjects(const SoftHsmFixture &hsm, const std::string &tokenLabel)
{
    std::string output;
    if (hsm.pkcs11Tool(hsm.loginArguments(tokenLabel) + " --list-objects", &output) != 0)
        throw std::runtime_error("pkcs11-tool --list-objects failed: " + output);
    std::vector<ToolObject> objects;
    std::istringstream lines(output);
    std::string line;
    // Leaves *out untouched unless the line starts with two spaces and the name: "  label:
    // Signer" gives "Signer", and nothing but spaces after the name gives an empty string.
    auto field = [](const std::string &text, const char *name, std::string *out) {
        const std::string prefix = std::string("  ") + name;
        if (text.compare(0, prefix.size(), prefix) != 0)
            return;
        const auto start = text.find_first_not_of(' ', prefix.size());
        *out = start == std::string::npos ? std::string() : text.substr(start);
    };
    while (std::getline(lines, line)) {
        // Only an unindented line opens a record, so a label containing " Object" does not. The
        // kind ends before the semicolon: "Public Key Object; RSA 2048 bits" is kept as "Public
        // Key Object".
        if (line.find(" Object") != std::string::npos && line[0] != ' ') {
            objects.push_back({line.substr(0, line.find(';')), "", "", ""});
            continue;
        }
        // The lower-case "object" escapes the test above.
        if (line.rfind("Data object", 0) == 0) {
            objects.push_back({"Data object", "", "", ""});
            continue;
        }
        // Lines ahead of the first header have no record to fill, and back() needs one.
        if (objects.empty())
            continue;
        field(line, "label:", &objects.back().label);
        field(line, "ID:", &objects.back().id);
        field(line, "Access:", &objects.back().access);
    }
    return objects;
}

int countObjects(const std::vector<ToolObject> &objects, const std::string &kindPrefix, const std::string &label)
{
    int count = 0;
    for (const auto &object : objects) {
        if (object.kind.rfind(kindPrefix, 0) == 0 && object.label == label)
            ++count;
    }
    return count;
}

std::string publicKeyOf(const std::string &certificatePath)
{
    const std::string path = certificatePath + ".pub.pem";
    std::string output;
    // Standard output goes to the file, so output is left with the error text at most.
    if (runCommand("openssl x509 -noout -pubkey -in " + shellQuote(certificatePath) + " > " + shellQuote(path),
                   &output) != 0)
        throw std::runtime_error("cannot take the public key: " + output);
    return path;
}

QByteArray randomBytes(int length)
{
    QByteArray bytes(length, '\0');
    for (auto &byte : bytes)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

::testing::AssertionResult makeSelfSignedDer(const TempDir &files, const std::string &name, const std::string &newKey,
                                             const std::string &subject, const std::string &options)
{
    std::string output;
    const std::string key = keyArgumentsFor(newKey);
    // subject and options are inserted unquoted: options can hold several arguments, and a subject
    // with spaces must arrive already quoted.
    if (runCommand("openssl req -x509 " + key + " -nodes -keyout " + shellQuote(files.file(name + ".key")) + " -subj " +
                       subject + " -days 30 " + options + " -outform DER -out " + shellQuote(files.file(name + ".der")),
                   &output) != 0)
        return ::testing::AssertionFailure() << output;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult writeObject(const SoftHsmFixture &hsm, const std::string &tokenLabel,
                                       const std::string &path, const std::string &options)
{
    std::string output;
    if (hsm.pkcs11Tool(hsm.loginArguments(tokenLabel) + " --write-object " + shellQuote(path) + " " + options,
                       &output) != 0)
        return ::testing::AssertionFailure() << output;
    return ::testing::AssertionSuccess();
}

void FaultModuleTokens::SetUp()
{
    // The tokens must exist before the lookup by label.
    hsm.createStandardTokens();
    faults = resetFaultModule();
    slot = slotOfTokenLabel(faultModulePath(), "Tolvane Test");
    ASSERT_GE(slot, 0);
}

} // namespace tolvane::test
