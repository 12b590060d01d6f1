/*
 * Runs openssl and a Python script through shell commands on files in the test's folder, then
 * reads what they wrote back into test values. Bad inputs and failed certificates throw, while a
 * failed shape reading returns an empty object and leaves the reporting to the caller.
 */
#include "cades-test-support.h"

#include <stdexcept>

#include <QJsonDocument>

#include "key-pool.h"

namespace tolvane::test {

TestCertificate makeTestCertificate(const TempDir &dir, const std::string &name, const std::string &keyOptions,
                                    const std::string &serial, const std::string &subject)
{
    TestCertificate certificate;
    certificate.certificatePath = dir.file(name + ".pem");
    certificate.keyPath = dir.file(name + ".key.pem");
    const std::string key = keyArgumentsFor(keyOptions);
    // The second command runs only if the first succeeds; it rewrites the PEM certificate as DER,
    // the form the record is parsed from.
    const std::string command = "openssl req -x509 " + key + " -nodes -days 365 -sha256 -set_serial " + serial +
                                " -subj " + shellQuote(subject) + " -keyout " + shellQuote(certificate.keyPath) +
                                " -out " + shellQuote(certificate.certificatePath) + " && openssl x509 -in " +
                                shellQuote(certificate.certificatePath) + " -outform DER -out " +
                                shellQuote(dir.file(name + ".der"));
    std::string output;
    if (runCommand(command, &output) != 0)
        throw std::runtime_error("openssl could not make " + name + ": " + output);
    certificate.der = readFile(dir.file(name + ".der"));
    if (velk::x509::buildCertificateFromData(certificate.der, &certificate.record) != 0)
        throw std::runtime_error("the certificate " + name + " does not parse");
    return certificate;
}

QByteArray derOfHex(const std::string &hex)
{
    // QByteArray::fromHex skips characters that are not hexadecimal, so without this check "3x01"
    // would quietly become the bytes 03 01. Empty text passes and gives no bytes.
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::runtime_error("not hexadecimal text");
    return QByteArray::fromHex(QByteArray::fromStdString(hex));
}

QJsonObject cmsShape(const TempDir &dir, const QByteArray &der, std::string *error)
{
    // Kept across calls, so repeated calls write shape-1.p7s, shape-2.p7s and so on.
    static int counter = 0;
    const std::string path = dir.file("shape-" + std::to_string(++counter) + ".p7s");
    writeFile(path, der);
    std::string output;
    // Error text joins the output, so the caller can see it in *error.
    const int status =
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/formats/cades/cms-shape.py")) + " " + shellQuote(path) +
                       " 2>&1",
                   &output);
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(output), &parse);
    // Output that is not a JSON object counts as failure even at exit status 0.
    if (status != 0 || !document.isObject()) {
        if (error)
            *error = output;
        return {};
    }
    return document.object();
}

} // namespace tolvane::test
