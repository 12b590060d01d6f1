/*
 * Makes NSS databases and CA certificates for tests and reads back what a database holds, by
 * running certutil and openssl and taking their text output apart. Reading starts from the listing
 * of nicknames and trust; each nickname is then exported as PEM, and each exported certificate is
 * hashed through a scratch file. Other helpers change or copy a database's files directly, or
 * write a script that takes certutil's place for chosen arguments.
 */
#include "nss-test-support.h"

#include <QString>
#include <QStringList>

#include <map>
#include <stdexcept>

#include <sys/stat.h>

#include "localtls-environment.h"
#include "key-pool.h"

namespace tolvane::test {

std::string certutil(const std::string &arguments, int *status)
{
    std::string output;
    const int code = runCommand("timeout 30 /usr/bin/certutil " + arguments + " </dev/null", &output);
    if (status)
        *status = code;
    return output;
}

void createNssDatabase(const std::string &folder)
{
    int status = 0;
    runCommand("mkdir -p " + shellQuote(folder));
    // The sql: prefix selects the cert9.db and key4.db format, which copyWithoutModuleList relies
    // on.
    const std::string output = certutil("-N -d " + shellQuote("sql:" + folder) + " --empty-password", &status);
    if (status != 0)
        throw std::runtime_error("certutil -N failed: " + output);
}

void makeSelfSignedCa(const std::string &path, const std::string &commonName)
{
    // The key comes from the pool and is not copied beside the certificate, unlike
    // makeReferenceRoot's.
    int status = 0;
    const std::string output = openssl("req -x509 -key " + shellQuote(nextPooledRsaKey(2048)) +
                                           " -nodes -days 30 -subj " + shellQuote("/CN=" + commonName) +
                                           " -addext basicConstraints=critical,CA:TRUE -out " + shellQuote(path),
                                       &status);
    if (status != 0)
        throw std::runtime_error("openssl req failed: " + output);
}

std::string sha1Of(const std::string &pemPath)
{
    QString text = QString::fromStdString(openssl("x509 -noout -fingerprint -sha1 -in " + shellQuote(pemPath)));
    // "SHA1 Fingerprint=0A:1B:2C" becomes "0A1B2C": the part after the equals sign, without
    // colons.
    return text.section(QLatin1Char('='), 1).trimmed().remove(QLatin1Char(':')).toUpper().toStdString();
}

namespace {

// "nickname" -> "trust" of each line of the listing: a blank line, two header lines, a blank
// line, then "nickname   trust".
std::map<std::string, std::string> listing(const std::string &folder)
{
    const QStringList lines =
        QString::fromStdString(certutil("-L -d " + shellQuote("sql:" + folder))).split(QLatin1Char('\n'));
    std::map<std::string, std::string> entries;
    // Starts at the fifth line, past the four that head the listing.
    for (int i = 4; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        // Nicknames may hold spaces, so the line is cut at its last one: "Other Test CA   C,,"
        // gives the trust "C,," and, once trimmed, the nickname "Other Test CA".
        const QString trust = line.section(QLatin1Char(' '), -1);
        // Certificates that share a nickname share one entry, with the trust of the last line.
        entries[line.left(line.size() - trust.size()).trimmed().toStdString()] = trust.toStdString();
    }
    return entries;
}

} // namespace

std::set<std::string> certificatesIn(const std::string &folder)
{
    std::set<std::string> hashes;
    TempDir scratch;
    int block = 0;
    for (const auto &entry : listing(folder)) {
        const QString pem = QString::fromStdString(
            certutil("-L -d " + shellQuote("sql:" + folder) + " -n " + shellQuote(entry.first) + " -a"));
        // One nickname can export several certificates in a row, so the text is cut at each BEGIN
        // line. The cut removes that marker, which is put back before the block is written.
        for (const QString &part : pem.split(QStringLiteral("-----BEGIN CERTIFICATE-----"), Qt::SkipEmptyParts)) {
            // The counter runs on across nicknames, so no export overwrites another.
            const std::string file = scratch.file("export-" + std::to_string(block++) + ".pem");
            writeFile(file, ("-----BEGIN CERTIFICATE-----" + part).toLatin1());
            hashes.insert(sha1Of(file));
        }
    }
    return hashes;
}

std::string trustOf(const std::string &folder, const std::string &nickname)
{
    const auto entries = listing(folder);
    const auto found = entries.find(nickname);
    return found == entries.end() ? std::string() : found->second;
}

void listModuleInDatabase(const std::string &folder, const std::string &library)
{
    const std::string list = folder + "/pkcs11.txt";
    // The leading line break sets the new entry apart from what the list already holds, which is
    // kept.
    writeFile(list, readFile(list) + QByteArray::fromStdString("\nlibrary=" + library + "\nname=\"Token Module\"\n"));
}

std::string copyWithoutModuleList(const TempDir &dir, const std::string &folder)
{
    // Counts over the whole process, so repeated copies into one dir get their own folders:
    // store-copy-1, then store-copy-2.
    static int copies = 0;
    const std::string copy = dir.file("store-copy-" + std::to_string(++copies));
    runCommand("mkdir -p " + shellQuote(copy));
    for (const char *file : {"/cert9.db", "/key4.db"}) {
        if (runCommand("cp " + shellQuote(folder + file) + " " + shellQuote(copy + file)) != 0)
            throw std::runtime_error("cannot copy " + folder + file);
    }
    return copy;
}

std::string fakeCertutil(const TempDir &dir, const std::string &trigger, const std::string &action)
{
    // Named certutil too, as the installers' messages name the tool by its file name.
    runCommand("mkdir -p " + shellQuote(dir.file("fake")));
    const std::string path = dir.file("fake/certutil");
    // The spaces around $* let a trigger such as " -D " match the first or last argument too. The
    // trigger is quoted and matches literally, while the action is run as shell code; unless it
    // exits or execs, the real certutil still runs after it.
    writeFile(path, QByteArray::fromStdString("#!/bin/sh\ncase \" $* \" in *" + shellQuote(trigger) + "*) " + action +
                                              ";; esac\nexec /usr/bin/certutil \"$@\"\n"));
    ::chmod(path.c_str(), 0755);
    return path;
}

} // namespace tolvane::test
