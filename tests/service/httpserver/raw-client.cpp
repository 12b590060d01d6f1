/*
 * Makes the tests' TLS files with openssl and drives a Python HTTP client through the shell.
 * Options become a command line, or one line per client in a file read by a single shared process,
 * and the JSON that comes back is parsed into results. Both ways of running ignore the exit status
 * and rely on the parsing to throw when a client gave nothing usable. The TLS material is made at
 * the first need and kept for the process.
 */
#include "raw-client.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

#include "test-support.h"
#include "key-pool.h"

namespace tolvane::test {

const TlsMaterial &tlsMaterial()
{
    // A local static is initialised once, even with several threads calling; if the lambda throws,
    // the next call runs it again in the same folder.
    static const TlsMaterial material = [] {
        // Static because caFile and caKeyFile are paths into this folder and are used long after
        // the lambda has returned.
        static TempDir dir;
        const std::string d = shellQuote(dir.path());
        const std::string script =
            "cd " + d + " && openssl req -x509 -key " + shellQuote(nextPooledRsaKey(2048)) +
            " -nodes -keyout ca.key -out ca.pem -days 30"
            " -subj '/CN=Test HTTP Root' -addext 'basicConstraints=critical,CA:TRUE'"
            " -addext 'keyUsage=critical,keyCertSign,cRLSign'"
            " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature,keyEncipherment\\n"
            "extendedKeyUsage=serverAuth\\nsubjectAltName=IP:127.0.0.1,DNS:localhost\\n' > leaf.ext"
            " && openssl req -new -key " + shellQuote(nextPooledRsaKey(2048)) +
            " -nodes -keyout leaf.key -out leaf.csr -subj '/CN=localhost'"
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256"
            " -extfile leaf.ext -out leaf.pem";
        std::string output;
        if (runCommand(script, &output) != 0)
            throw std::runtime_error("openssl could not make the test TLS material: " + output);
        TlsMaterial m;
        m.caFile = dir.file("ca.pem");
        m.caKeyFile = dir.file("ca.key");
        // The leaf is kept as bytes for the server's settings, while the root stays a file because
        // the client takes a path.
        m.certificatePem = readFile(dir.file("leaf.pem"));
        m.keyPem = readFile(dir.file("leaf.key"));
        return m;
    }();
    return material;
}

namespace {

std::string clientProgram()
{
    return "/usr/bin/python3 " + shellQuote(sourcePath("tests/service/httpserver/http-client.py"));
}

// The client's arguments, as the program's command line or one line of a --many file.
std::string clientArguments(const ClientOptions &options)
{
    // Base64 keeps line breaks and zero bytes in the data from breaking the command line or the
    // one-line-per-client file.
    std::string command = "--port " + std::to_string(options.port) + " --data " +
                          shellQuote(options.data.toBase64().toStdString()) + " --wait " +
                          std::to_string(options.wait);
    if (options.tls)
        command += " --cafile " + shellQuote(options.caFile.empty() ? tlsMaterial().caFile : options.caFile);
    // A zero option is left out, and pause counts only together with piece: pause 0.5 with piece 0
    // adds nothing.
    if (options.piece)
        command += " --piece " + std::to_string(options.piece) + " --pause " + std::to_string(options.pause);
    if (options.sleep)
        command += " --sleep " + std::to_string(options.sleep);
    if (options.pad)
        command += " --pad " + std::to_string(options.pad);
    if (options.hold)
        command += " --hold " + std::to_string(options.hold);
    if (options.stopAfter)
        command += " --stop-after " + std::to_string(options.stopAfter);
    if (!options.together.empty())
        command += " --together " + shellQuote(options.together);
    return command;
}

} // namespace

std::string clientCommand(const ClientOptions &options)
{
    return clientProgram() + " " + clientArguments(options);
}

std::vector<ClientResult> runClientsAtOnce(const std::vector<ClientOptions> &clients, const std::string &folder)
{
    std::string lines;
    for (const ClientOptions &client : clients)
        lines += clientArguments(client) + "\n";
    const std::string file = folder + "/clients.txt";
    writeFile(file, QByteArray::fromStdString(lines));
    std::string output;
    runCommand(clientProgram() + " --many " + shellQuote(file) + " 2>/dev/null", &output);
    std::vector<ClientResult> results;
    results.reserve(clients.size());
    for (const QByteArray &line : QByteArray::fromStdString(output).split('\n')) {
        // A line break at the end of the output leaves an empty last piece, which is no result.
        if (!line.isEmpty())
            results.push_back(parseClientOutput(line.toStdString()));
    }
    // Results are matched to clients by position alone, so a missing or extra line must fail here
    // instead of shifting the rest.
    if (results.size() != clients.size())
        throw std::runtime_error("the raw clients gave " + std::to_string(results.size()) + " results of " +
                                 std::to_string(clients.size()) + ": " + output.substr(0, 2000));
    return results;
}

std::string startTogether(const std::string &folder, int clients)
{
    const std::string quoted = shellQuote(folder);
    // 1200 rounds of 0.1 s make the two minutes. The touch follows a semicolon, so go is made even
    // when too few clients became ready.
    return "for n in $(seq 1200); do [ $(ls " + quoted + " | grep -c '^ready\\.') -ge " + std::to_string(clients) +
           " ] && break; sleep 0.1; done; touch " + quoted + "/go";
}

ClientResult parseClientOutput(const std::string &output)
{
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    // Invalid or empty output parses to a null document, whose object is empty, so it throws just
    // as an empty object does. A single missing key does not throw: it reads as false, 0 or an
    // empty string.
    if (object.isEmpty())
        throw std::runtime_error("the raw client failed: " + output);
    ClientResult result;
    result.received = QByteArray::fromBase64(object.value("received").toString().toLatin1());
    result.closed = object.value("closed").toBool();
    result.closeNotify = object.value("closeNotify").toBool();
    result.seconds = object.value("seconds").toDouble();
    result.answered = object.value("answered").toDouble();
    result.sent = object.value("sent").toInt();
    result.tls = object.value("tls").toString();
    result.error = object.value("error").toString();
    return result;
}

ClientResult runClient(const ClientOptions &options)
{
    std::string output;
    runCommand(clientCommand(options) + " 2>/dev/null", &output);
    return parseClientOutput(output);
}

} // namespace tolvane::test
