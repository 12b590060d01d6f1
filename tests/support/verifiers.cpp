/*
 * Checks signatures by writing them to files and running command-line tools on those files, so the
 * verdict rests on a separate program's exit status. Each function writes its inputs first, quotes
 * the paths for the shell, and hands back the tool's output so that a failing test can show it.
 */
#include "verifiers.h"

namespace tolvane::test {

::testing::AssertionResult opensslDgstVerifies(const std::string &publicKeyPem, const std::string &arguments,
                                               const QByteArray &message, const QByteArray &signature)
{
    TempDir dir;
    writeFile(dir.file("message"), message);
    writeFile(dir.file("signature"), signature);
    std::string output;
    // The arguments go in unquoted, so one string can hold several options.
    if (runCommand("openssl dgst " + arguments + " -verify " + shellQuote(publicKeyPem) + " -signature " +
                       shellQuote(dir.file("signature")) + " " + shellQuote(dir.file("message")),
                   &output) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "openssl dgst " << arguments << ": " << output;
}

bool cmsVerifies(const TempDir &dir, const QByteArray &der, const QByteArray *detachedContent,
                 const std::string &caFile, std::string *output, QByteArray *content)
{
    // The count gives each call its own file names (verify-1, verify-2), so several checks can
    // share one directory.
    static int counter = 0;
    const std::string stem = dir.file("verify-" + std::to_string(++counter));
    writeFile(stem + ".p7s", der);
    std::string command = "openssl cms -verify -binary -inform DER -in " + shellQuote(stem + ".p7s");
    // A detached signature does not carry its content, so openssl has to be given the signed bytes
    // separately.
    if (detachedContent) {
        writeFile(stem + ".data", *detachedContent);
        command += " -content " + shellQuote(stem + ".data");
    }
    if (caFile.empty()) {
        if (output)
            *output = "no CA to verify against";
        return false;
    }
    command += " -CAfile " + shellQuote(caFile) + " -purpose any";
    command += " -out " + shellQuote(stem + ".out");
    const bool verified = runCommand(command, output) == 0;
    if (verified && content)
        *content = readFile(stem + ".out");
    // With embedded content, the size of what openssl extracted is added to the output.
    if (verified && detachedContent == nullptr && output)
        *output += "\n[content: " + std::to_string(readFile(stem + ".out").size()) + " bytes]";
    return verified;
}

bool xmlsecVerifies(const TempDir &dir, const QByteArray &xml, const std::string &caFile,
                    const std::string &extraArguments, std::string *output)
{
    static int files = 0;
    const std::string path = dir.file("verify-" + std::to_string(++files) + ".xml");
    writeFile(path, xml);
    const int rc = runCommand("xmlsec1 --verify --trusted-pem " + shellQuote(caFile) +
                                  " --enabled-reference-uris empty,same-doc " + extraArguments + " " + shellQuote(path),
                              output);
    // Exit status 0 is not enough here: the output must also contain OK.
    return rc == 0 && output->find("OK") != std::string::npos;
}

} // namespace tolvane::test
