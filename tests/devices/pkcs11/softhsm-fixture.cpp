/*
 * Runs a private SoftHSM2 installation with a small certificate authority for tests, and builds
 * the JSON signing requests sent against it. The constructor makes folders, configuration and CA;
 * after that keys and certificates are made with openssl and written into tokens with pkcs11-tool.
 * Because that is slow, createStandardTokens stores the finished folder on disk and later fixtures
 * copy it instead. The fixture's lists of tokens and certificates, its file and serial counters
 * and the files on disk have to agree, so saving and loading treat them together. The functions at
 * the end return tables of requests with the code each one should be answered with.
 */
#include "softhsm-fixture.h"
#include "softhsm-requests.h"

#include "file-lock.h"
#include "key-pool.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::test {

namespace {

// Number of live fixtures; the constructor admits one only when it finds 0 here.
std::atomic<int> fixturesInProcess{0};

std::string hex(const QByteArray &bytes)
{
    return bytes.toHex().toStdString();
}

// Decimal text of a hexadecimal serial, without leading zeros.
std::string hexToDecimal(const std::string &hexText)
{
    // Long multiplication on decimal text, so the length of a serial is not bound by an integer
    // type. For "7B" the first digit leaves "7"; then 7 * 16 + 11 = 123 writes 3 and carries 12,
    // which is put in front as 2 and then 1: "123".
    std::string decimal = "0";
    for (char c : hexText) {
        const int digit = QString(QChar(c)).toInt(nullptr, 16);
        int carry = digit;
        for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) {
            const int value = (*it - '0') * 16 + carry;
            *it = char('0' + value % 10);
            carry = value / 10;
        }
        while (carry > 0) {
            decimal.insert(decimal.begin(), char('0' + carry % 10));
            carry /= 10;
        }
    }
    // For an empty text or one of zeros there is no other digit to find, and the answer is "0"
    // instead of an empty string.
    const auto first = decimal.find_first_not_of('0');
    return first == std::string::npos ? "0" : decimal.substr(first);
}

// @DIR@ is replaced with the fixture's own CA folder. The serial file named here is rewritten
// before each issue. unique_subject = no lets the same subject be certified more than once, and
// the policy insists on a common name only.
const char *CA_CONFIG = R"([ ca ]
default_ca = CA_default
[ CA_default ]
dir = @DIR@
database = $dir/index.txt
new_certs_dir = $dir/issued
certificate = $dir/ca.pem
private_key = $dir/ca.key
serial = $dir/serial
default_md = sha256
default_days = 365
policy = policy_any
unique_subject = no
email_in_dn = no
x509_extensions = signer_extensions
[ policy_any ]
commonName = supplied
serialNumber = optional
organizationName = optional
countryName = optional
[ signer_extensions ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// Its presence marks a layout as complete, and it holds what the copied files alone do not tell:
// PINs, labels, ids and counters.
const char *const LAYOUT_RECORD = "layout.json";

// The folder of this test program's stored layout: named by the program, its build and the day
// (the valid certificates hold for a year from the day they were made). Layouts two days old go.
std::string layoutFolder()
{
    namespace fs = std::filesystem;
    // Errors are collected here instead of thrown: where no folder can be named the result is
    // empty, and the caller then builds its tokens without storing them.
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    struct stat info {};
    if (error || ::stat(program.c_str(), &info) != 0)
        return std::string();
    const fs::path folder = binaryPath("tests/softhsm-layouts");
    fs::create_directories(folder, error);
    if (error)
        return std::string();
    const std::string prefix = program.filename().string() + "-";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
        // The prefix keeps the clean-up to this program's entries. It also matches the lock files
        // and half-made folders, whose names begin the same way.
        if (entry.path().filename().string().rfind(prefix, 0) == 0 && entry.last_write_time(error) < old)
            fs::remove_all(entry.path(), error);
    }
    const std::string day = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd")).toStdString();
    // The program's modification time is part of the name, so a rebuilt program does not pick up a
    // layout made by its former build.
    return (folder / (prefix + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
                      "-" + day))
        .string();
}

// Copies the folder's files and folders into the other, less the configuration files that name
// their own folder.
void copyLayoutFiles(const std::string &from, const std::string &to)
{
    namespace fs = std::filesystem;
    // The iterator gives a folder before what lies in it, so the target folder exists by the time
    // its files are copied.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(from)) {
        const fs::path relative = fs::relative(entry.path(), from);
        // Both sides keep their own configuration: a copied one would send SoftHSM2 or openssl
        // back to the folder it came from.
        if (relative == "softhsm2.conf" || relative == fs::path("ca") / "ca.cnf" || relative == LAYOUT_RECORD)
            continue;
        const fs::path target = fs::path(to) / relative;
        if (entry.is_directory())
            fs::create_directories(target);
        else
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
}

// Paths are stored relative so that they can be joined to another fixture's folder: "key-1.pem" in
// place of the full path. An empty path stays empty.
std::string relativeTo(const std::string &folder, const std::string &path)
{
    return path.empty() ? std::string() : std::filesystem::relative(path, folder).string();
}

} // namespace

SoftHsmFixture::SoftHsmFixture()
{
    // The destructor does not run for a constructor that throws, so the count has to be taken back
    // here.
    if (fixturesInProcess.fetch_add(1) != 0) {
        fixturesInProcess.fetch_sub(1);
        throw std::logic_error("one SoftHSM2 fixture per test process");
    }
    run("mkdir -p " + shellQuote(dir_.file("tokens")) + " " + shellQuote(dir_.file("ca/issued")));
    const std::string config = "directories.tokendir = " + dir_.file("tokens") +
                               "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n"
                               "slots.mechanisms = ALL\nlibrary.reset_on_fork = false\n";
    writeFile(configPath(), QByteArray::fromStdString(config));
    // SoftHSM2 finds its tokens through this variable, and the tools started later inherit it. It
    // holds for the whole process, so two fixtures alive together would share whichever folder was
    // set last. The 1 replaces the value left by an earlier fixture.
    setenv("SOFTHSM2_CONF", configPath().c_str(), 1);

    QByteArray caConfig(CA_CONFIG);
    caConfig.replace("@DIR@", QByteArray::fromStdString(dir_.file("ca")));
    writeFile(dir_.file("ca/ca.cnf"), caConfig);
    // openssl ca needs its database file to exist; an empty one stands for a CA that has issued
    // nothing.
    writeFile(dir_.file("ca/index.txt"), QByteArray());
    // The relative names ca.key and ca.pem land in the CA folder because of the cd, which is where
    // the configuration expects them.
    run("cd " + shellQuote(dir_.file("ca")) +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
        " -out ca.pem -days 3650 -subj '/CN=Tolvane Test CA/O=Tolvane Tests/C=TR'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

SoftHsmFixture::~SoftHsmFixture()
{
    // Lets the next fixture in. SOFTHSM2_CONF is not reset and names this fixture's folder until
    // another constructor runs.
    fixturesInProcess.fetch_sub(1);
}

const char *SoftHsmFixture::modulePath()
{
    return "/usr/lib/softhsm/libsofthsm2.so";
}

// For steps that setup cannot go on without: a non-zero status throws, with the command and its
// output in the message.
void SoftHsmFixture::run(const std::string &command) const
{
    std::string output;
    if (runCommand(command, &output) != 0)
        throw std::runtime_error("command failed: " + command + "\n" + output);
}

// Hands back the exit status instead of throwing, so a test can also expect a failure such as a
// wrong PIN. The arguments become part of a command line, so values with spaces must already be
// quoted.
int SoftHsmFixture::pkcs11Tool(const std::string &arguments, std::string *output) const
{
    return runCommand(std::string("pkcs11-tool --module ") + modulePath() + " " + arguments, output);
}

const HsmToken &SoftHsmFixture::token(const std::string &label) const
{
    for (const HsmToken &t : tokens_) {
        if (t.label == label)
            return t;
    }
    throw std::logic_error("no fixture token " + label);
}

std::string SoftHsmFixture::loginArguments(const std::string &tokenLabel) const
{
    // token() throws for a label this fixture did not add, so no tool is started with a made-up
    // PIN.
    return "--token-label " + shellQuote(tokenLabel) + " --login --pin " + shellQuote(token(tokenLabel).userPin);
}

bool SoftHsmFixture::pinCountLow(const std::string &tokenLabel) const
{
    std::string slotList;
    if (pkcs11Tool("--list-token-slots", &slotList) != 0)
        throw std::runtime_error("cannot list the slots: " + slotList);
    // The spacing is that of the tool's listing. The match is on the beginning of a label, so a
    // label must not be the start of another token's label.
    const auto at = slotList.find("token label        : " + tokenLabel);
    if (at == std::string::npos)
        throw std::runtime_error("no token " + tokenLabel + " in " + slotList);
    // Only the text up to the next slot is searched, or else another token's flag would count for
    // this one. The last token has no next slot, and its part runs to the end.
    const auto next = slotList.find("Slot ", at);
    return slotList.substr(at, next == std::string::npos ? std::string::npos : next - at).find("PIN count low") !=
           std::string::npos;
}

const HsmToken &SoftHsmFixture::addToken(const std::string &label, const std::string &soPin,
                                         const std::string &userPin)
{
    // --free takes the uninitialised slot whatever its number. SoftHSM2 may renumber a slot on
    // initialisation, so the fixture addresses tokens by label. The token is recorded only once
    // this has succeeded.
    run("softhsm2-util --init-token --free --label " + shellQuote(label) + " --so-pin " + shellQuote(soPin) +
        " --pin " + shellQuote(userPin));
    tokens_.push_back({label, soPin, userPin});
    return tokens_.back();
}

std::string SoftHsmFixture::newKey()
{
    // A fixture's keys differ from each other; across fixtures they may repeat.
    const int number = ++files_;
    const std::string path = dir_.file("key-" + std::to_string(number) + ".pem");
    // The key is copied out of the pool, so the DER files later written next to it stay in this
    // fixture's folder. files_ also numbers the certificates, so the standard layout takes pool
    // keys 1, 3 and 5.
    std::filesystem::copy_file(pooledRsaKey(2048, number), path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

std::string SoftHsmFixture::nextSerialHex()
{
    // Distinct, multi-byte serials with the high bit clear.
    const int n = ++serials_;
    char buffer[32];
    // For n = 1 this gives 5A, 010203, 01, that is "5A01020301"; for n = 3 it gives "5A03060903".
    // Up to n = 254 the text keeps its ten digits.
    snprintf(buffer, sizeof buffer, "5A%06X%02X", 0x10203 * n, n);
    return buffer;
}

void SoftHsmFixture::addPrivateKey(const std::string &tokenLabel, const std::string &keyPath,
                                   const std::string &label, const QByteArray &id)
{
    // Written beside the PEM file, for example key-1.pem.der, because the object is handed to the
    // tool in DER form.
    const std::string der = keyPath + ".der";
    run("openssl pkey -in " + shellQuote(keyPath) + " -outform DER -out " + shellQuote(der));
    std::string output;
    if (pkcs11Tool(loginArguments(tokenLabel) + " --write-object " + shellQuote(der) + " --type privkey --id " +
                       hex(id) + " --label " + shellQuote(label),
                   &output) != 0)
        throw std::runtime_error("cannot write a private key: " + output);
}

// Issues a certificate for the key in four steps: request, signature by the CA, conversion to DER,
// writing into the token. The fixture's list gets an entry only after the last step, so a failure
// on the way leaves files behind but no record.
HsmCertificate SoftHsmFixture::addCertificate(const std::string &tokenLabel, const std::string &keyPath,
                                              const std::string &label, const QByteArray &id,
                                              const HsmCertificateOptions &options)
{
    const std::string stem = dir_.file("certificate-" + std::to_string(++files_));
    // A serial given in the options does not advance serials_.
    const std::string serial = options.serialHex.empty() ? nextSerialHex() : options.serialHex;
    std::string subject = "/CN=" + options.commonName;
    // This is the serialNumber attribute of the subject name, separate from the certificate's own
    // serial number.
    if (!options.subjectSerialNumber.empty())
        subject += "/serialNumber=" + options.subjectSerialNumber;
    subject += "/O=Tolvane Tests/C=TR";

    // openssl ca takes the next serial from this file and then writes the following one into it.
    // Setting it before each issue makes the serial chosen above the one that is used.
    writeFile(dir_.file("ca/serial"), QByteArray::fromStdString(serial + "\n"));
    run("openssl req -new -key " + shellQuote(keyPath) + " -subj " + shellQuote(subject) + " -out " +
        shellQuote(stem + ".csr"));
    // Fixed past dates make the certificate expired from the moment it is issued, with no need to
    // wait or to move the clock.
    std::string validity = options.expired ? " -startdate 20200101000000Z -enddate 20210101000000Z" : " -days 365";
    // -batch answers the prompts, -notext keeps the PEM file free of a readable dump, and
    // -preserveDN keeps the subject in the order of the request.
    run("openssl ca -batch -notext -preserveDN -config " + shellQuote(dir_.file("ca/ca.cnf")) + validity + " -in " +
        shellQuote(stem + ".csr") + " -out " + shellQuote(stem + ".pem"));
    // The name must differ from the PEM file only in its ending, since loadLayout derives one from
    // the other.
    run("openssl x509 -in " + shellQuote(stem + ".pem") + " -outform DER -out " + shellQuote(stem + ".der"));

    std::string output;
    if (pkcs11Tool(loginArguments(tokenLabel) + " --write-object " + shellQuote(stem + ".der") + " --type cert --id " +
                       hex(id) + " --label " + shellQuote(label),
                   &output) != 0)
        throw std::runtime_error("cannot write a certificate: " + output);

    HsmCertificate certificate;
    certificate.tokenLabel = tokenLabel;
    certificate.label = label;
    certificate.id = id;
    certificate.der = readFile(stem + ".der");
    certificate.pem = readFile(stem + ".pem").toStdString();
    // Kept in decimal, the form in which the requests below name a certificate: "5A01020301"
    // becomes "386563965697".
    certificate.serialDecimal = hexToDecimal(serial);
    certificate.subjectCommonName = options.commonName;
    certificate.certificatePath = stem + ".pem";
    certificate.keyPath = keyPath;
    certificate.expired = options.expired;
    // The order of this list matters: a stored layout is read back by position.
    certificates_.push_back(certificate);
    return certificate;
}

// Puts three objects into the token: private key, public key and certificate. The two keys share
// label and id, while the certificate's may differ, which allows for tokens where they do not
// match. An exception in a later step does not remove the objects already written.
HsmCertificate SoftHsmFixture::addKeyPairWithCertificate(const std::string &tokenLabel, const std::string &keyLabel,
                                                         const QByteArray &keyId,
                                                         const std::string &certificateLabel,
                                                         const QByteArray &certificateId,
                                                         const HsmCertificateOptions &options)
{
    const std::string key = newKey();
    addPrivateKey(tokenLabel, key, keyLabel, keyId);
    const std::string publicDer = key + ".pub.der";
    run("openssl pkey -in " + shellQuote(key) + " -pubout -outform DER -out " + shellQuote(publicDer));
    std::string output;
    if (pkcs11Tool(loginArguments(tokenLabel) + " --write-object " + shellQuote(publicDer) + " --type pubkey --id " +
                       hex(keyId) + " --label " + shellQuote(keyLabel),
                   &output) != 0)
        throw std::runtime_error("cannot write a public key: " + output);
    return addCertificate(tokenLabel, key, certificateLabel, certificateId, options);
}

HsmCertificate SoftHsmFixture::addKeyPairWithCertificate(const std::string &tokenLabel, const std::string &label,
                                                         const QByteArray &id, const HsmCertificateOptions &options)
{
    return addKeyPairWithCertificate(tokenLabel, label, id, label, id, options);
}

void SoftHsmFixture::createStandardTokens()
{
    // A stored layout is used only by a fixture that is still empty. Otherwise the objects added
    // before would be saved as part of the standard set, or mixed with the loaded one.
    const std::string stored = tokens_.empty() && certificates_.empty() ? layoutFolder() : std::string();
    if (stored.empty()) {
        makeStandardTokens();
        return;
    }
    // Taken before looking for the record and held to the end of the function, so that the check,
    // the making and the saving form one step. It lies beside the folder because the folder may
    // not exist yet.
    SharedFileLock lock(stored + ".lock");
    if (std::filesystem::exists(std::filesystem::path(stored) / LAYOUT_RECORD)) {
        loadLayout(stored);
    } else {
        // The tokens are made in this fixture's own folder and then copied out, so the fixture
        // never works on the stored files themselves.
        makeStandardTokens();
        saveLayout(stored);
    }
}

void SoftHsmFixture::saveLayout(const std::string &folder) const
{
    namespace fs = std::filesystem;
    // Built under a name of its own beside the target, so an interrupted run does not leave a
    // partial folder under the final name. A leftover from an earlier process with the same number
    // is removed first.
    const std::string made = folder + ".making-" + std::to_string(::getpid());
    fs::remove_all(made);
    fs::create_directories(made);
    copyLayoutFiles(dir_.path(), made);
    QJsonArray tokens;
    for (const HsmToken &token : tokens_)
        tokens.append(QJsonObject{{"label", QString::fromStdString(token.label)},
                                  {"soPin", QString::fromStdString(token.soPin)},
                                  {"userPin", QString::fromStdString(token.userPin)}});
    QJsonArray certificates;
    for (const HsmCertificate &certificate : certificates_)
        certificates.append(QJsonObject{{"tokenLabel", QString::fromStdString(certificate.tokenLabel)},
                                        {"label", QString::fromStdString(certificate.label)},
                                        {"id", QString::fromLatin1(certificate.id.toHex())},
                                        {"serialDecimal", QString::fromStdString(certificate.serialDecimal)},
                                        {"commonName", QString::fromStdString(certificate.subjectCommonName)},
                                        {"certificate", QString::fromStdString(relativeTo(dir_.path(), certificate.certificatePath))},
                                        {"key", QString::fromStdString(relativeTo(dir_.path(), certificate.keyPath))},
                                        {"expired", certificate.expired}});
    // Both counters are stored with the files. After the standard set they stand at 6 (three keys
    // and three certificates) and 3.
    const QJsonObject record{{"tokens", tokens}, {"certificates", certificates}, {"files", files_}, {"serials", serials_}};
    writeFile((fs::path(made) / LAYOUT_RECORD).string(), QJsonDocument(record).toJson());
    // A rename within one folder is a single step: the layout appears whole, record included, or
    // not at all. It fails if a non-empty folder of that name is already there.
    fs::rename(made, folder);
}

void SoftHsmFixture::loadLayout(const std::string &folder)
{
    // This overwrites the CA that the constructor has just made with the one that issued the
    // stored certificates. Without that, new certificates would come from a different CA than the
    // loaded ones.
    copyLayoutFiles(folder, dir_.path());
    const QJsonObject record =
        QJsonDocument::fromJson(readFile((std::filesystem::path(folder) / LAYOUT_RECORD).string())).object();
    for (const QJsonValue &value : record.value("tokens").toArray()) {
        const QJsonObject token = value.toObject();
        tokens_.push_back({token.value("label").toString().toStdString(), token.value("soPin").toString().toStdString(),
                           token.value("userPin").toString().toStdString()});
    }
    for (const QJsonValue &value : record.value("certificates").toArray()) {
        const QJsonObject fields = value.toObject();
        HsmCertificate certificate;
        certificate.tokenLabel = fields.value("tokenLabel").toString().toStdString();
        certificate.label = fields.value("label").toString().toStdString();
        certificate.id = QByteArray::fromHex(fields.value("id").toString().toLatin1());
        certificate.serialDecimal = fields.value("serialDecimal").toString().toStdString();
        certificate.subjectCommonName = fields.value("commonName").toString().toStdString();
        certificate.certificatePath = dir_.file(fields.value("certificate").toString().toStdString());
        const std::string key = fields.value("key").toString().toStdString();
        // Joining an empty name to the folder would turn "no key" into the path of the folder.
        certificate.keyPath = key.empty() ? std::string() : dir_.file(key);
        certificate.expired = fields.value("expired").toBool();
        certificate.pem = readFile(certificate.certificatePath).toStdString();
        // Cuts the four characters of ".pem": certificate-2.pem leads to certificate-2.der.
        const std::string der = certificate.certificatePath.substr(0, certificate.certificatePath.size() - 4) + ".der";
        certificate.der = readFile(der);
        certificates_.push_back(certificate);
    }
    // Numbering goes on where the stored layout stopped. Starting at 0 again would reuse file
    // names and ask the CA for serials its index already holds, which openssl ca refuses.
    files_ = record.value("files").toInt();
    serials_ = record.value("serials").toInt();
    // A record that does not parse gives empty lists and ends here too, before the entries are
    // taken by index.
    if (tokens_.size() != 2 || certificates_.size() != 3)
        throw std::runtime_error("the stored token layout in " + folder + " is not whole");
    // The positions follow the order in which makeStandardTokens adds the certificates.
    signer_ = certificates_[0];
    expired_ = certificates_[1];
    other_ = certificates_[2];
}

// Changing the number or order of the certificates here means changing the size check and the
// indexes in loadLayout as well.
void SoftHsmFixture::makeStandardTokens()
{
    addToken("Tolvane Test", "12345678", "1234");
    addToken("Second Token", "87654321", "4321");

    HsmCertificateOptions signer;
    signer.commonName = "Test Signer";
    signer.subjectSerialNumber = "12345678901";
    signer_ = addKeyPairWithCertificate("Tolvane Test", "signer", QByteArray::fromHex("01"), signer);

    HsmCertificateOptions expired;
    expired.commonName = "Expired Signer";
    expired.expired = true;
    expired_ = addKeyPairWithCertificate("Tolvane Test", "expired", QByteArray::fromHex("02"), expired);

    HsmCertificateOptions other;
    other.commonName = "Other Signer";
    // Uses id 01 like the signer, but on the other token, so an id alone does not single out a
    // certificate across tokens.
    other_ = addKeyPairWithCertificate("Second Token", "other", QByteArray::fromHex("01"), other);
}

QJsonObject softHsmSigningRequest(const SoftHsmFixture &hsm, int slot, const char *action, const QByteArray &data,
                                  const char *jobUUID, const QJsonObject &extra)
{
    QJsonObject request{{"action", action},
                        {"transactionUUID", QString("tx-") + action},
                        {"jobUUID", jobUUID},
                        {"library", "softhsm2"},
                        {"slotId", QString::number(slot)},
                        {"pincode", QString::fromStdString(hsm.firstToken().userPin)},
                        {"certSerialNumber", QString::fromStdString(hsm.signerCertificate().serialDecimal)},
                        {"dataBase64", QString::fromLatin1(data.toBase64())}};
    // Inserted last, so an entry in extra replaces the default of the same name; that is how the
    // case tables swap in a wrong PIN, library or serial.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        request.insert(it.key(), it.value());
    return request;
}

std::vector<DataBase64Case> dataBase64Cases(const SoftHsmFixture &hsm, int slot, const char *jobUUID)
{
    // 28 bytes: its Base64 has '+', '/' and a fill of two.
    const QByteArray data = "\xfb\xff\xbe Sayfa verisi \xc3\xa7\xc4\x9f 00421\n";
    const QByteArray digest = QByteArray::fromHex("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    const QByteArray invoice = "<inv:Invoice xmlns:inv=\"urn:example:invoice\"><inv:Number>7</inv:Number></inv:Invoice>";
    const QString text = QString::fromLatin1(data.toBase64());
    QString wrapped;
    // The 40 characters are cut into pieces of 16, 16 and 8. The second piece also gets a space
    // and a tab, so that white space other than line ends is covered.
    for (int at = 0; at < text.size(); at += 16)
        wrapped += text.mid(at, 16) + (at == 16 ? " \t\r\n" : "\r\n");
    const auto request = [&](const char *action, const QByteArray &bytes, QJsonObject extra) {
        return softHsmSigningRequest(hsm, slot, action, bytes, jobUUID, extra);
    };
    const auto refused = [&](const char *action, const QString &base64) {
        // The PIN is wrong as well, so none of these requests could log in and sign even if its
        // text were accepted. The XPath is there so that one helper serves the enveloped action
        // too.
        return request(action, data, {{"dataBase64", base64}, {"pincode", "0000-wrong"}, {"signatureNodeXPath", "/*"}});
    };
    // 80 characters with the fill of the first half standing in the middle.
    const QString joined = text + text;
    // The broken texts are derived from the 40 characters: chopped(3) leaves 37, whose last one
    // alone holds 6 bits and no whole byte, and chopped(1) leaves 39, with one "=" where two
    // belong. The original bytes are listed as the last member only for the attached signatures.
    std::vector<DataBase64Case> cases = {
        {"signPKCS1Padding1.5", request("signPKCS1Padding1.5", digest, {}), "0", {}},
        {"signCAdES_BES", request("signCAdES_BES", data, {{"isAttached", true}}), "0", data},
        {"signCAdES_BES_Digest", request("signCAdES_BES_Digest", digest, {}), "0", {}},
        {"signXaDES_BES_Enveloping", request("signXaDES_BES_Enveloping", data, {}), "0", {}},
        {"signXaDES_BES_Enveloped", request("signXaDES_BES_Enveloped", invoice, {{"signatureNodeXPath", "/*"}}), "0",
         {}},
        {"wrapped lines", request("signCAdES_BES", data, {{"isAttached", true}, {"dataBase64", wrapped}}), "0", data},
        {"no fill", request("signCAdES_BES", data, {{"isAttached", true}, {"dataBase64", QString(text).remove('=')}}),
         "0", data},
        {"- and _", refused("signCAdES_BES", QString(text).replace('+', '-').replace('/', '_')), "12", {}},
        {"= in the middle", refused("signCAdES_BES", joined), "12", {}},
        {"a lone last character", refused("signCAdES_BES", text.chopped(3)), "12", {}},
        {"a fill cut short", refused("signCAdES_BES", text.chopped(1)), "12", {}},
        {"a NUL", refused("signCAdES_BES", text.left(8) + QChar(0) + text.mid(8)), "12", {}},
    };
    // Repeats one broken text for eight more actions, which brings the table from 12 to 20 cases.
    // signCAdES_BES is left out because it already has this case above.
    for (const char *action : {"signPKCS1Padding1.5", "signCAdES_BES_Digest", "signXaDES_BES_Enveloping",
                               "signXaDES_BES_Enveloped", "sign_with_TCKK_Certificate",
                               "sign_RSA_with_TCKK_Certificate", "signRSA_PSS", "signRSA_PSS_WithTCKKCertificate"})
        cases.push_back({std::string("= in the middle, ") + action, refused(action, joined), "12", {}});
    return cases;
}

std::vector<RequestCase> longSerialCases(const SoftHsmFixture &hsm, int slot, const char *jobUUID)
{
    const std::string serial = hsm.signerCertificate().serialDecimal;
    // Leading zeros keep the number equal to a serial that is on the token, so only the length of
    // the text sets this case apart. A 12-digit serial gets 53 zeros; the subtraction needs a
    // serial of at most 65 digits.
    const QString padded = QString::fromStdString(std::string(65 - serial.size(), '0') + serial);
    const QString digits(100000, QLatin1Char('7'));
    // 44 characters of well-formed Base64 for 32 bytes, the length of a SHA-256 digest.
    const QString digest = QString(43, QLatin1Char('A')) + '=';
    const auto request = [&](const char *action, const QString &number, QJsonObject extra) {
        // extra is taken by value because the serial is added to it; it then replaces the signer's
        // serial in the request.
        extra.insert("certSerialNumber", number);
        return softHsmSigningRequest(hsm, slot, action, "data", jobUUID, extra);
    };
    // The over-long serial is combined with other faults to fix which answer wins. Only the slotId
    // that is not a number changes it to "12"; an unknown library or a slot that does not exist
    // still gives "516".
    return {
        {"100,000 digits", request("signCAdES_BES", digits, {}), "516"},
        {"the signer's serial in 65 digits", request("signCAdES_BES", padded, {}), "516"},
        {"100,000 digits, over a digest", request("signCAdES_BES_Digest", digits, {{"dataBase64", digest}}), "516"},
        {"100,000 digits, PKCS#1", request("signPKCS1Padding1.5", digits, {{"dataBase64", digest}}), "516"},
        {"100,000 digits, XAdES", request("signXaDES_BES_Enveloping", digits, {}), "516"},
        {"100,000 digits, an unknown library", request("signCAdES_BES", digits, {{"library", "no-such-library"}}),
         "516"},
        {"100,000 digits, no slot number", request("signCAdES_BES", digits, {{"slotId", "abc"}}), "12"},
        {"100,000 digits, no such slot", request("signCAdES_BES", digits, {{"slotId", "4000"}}), "516"},
    };
}

std::vector<RequestCase> unknownLibraryCases(const SoftHsmFixture &hsm, int slot, const char *jobUUID)
{
    // The length is passed because the text would otherwise end at the NUL: 8 letters, the NUL and
    // an x make 10. Code that reads the name as a C string would see plain "softhsm2", the name
    // used in the good requests.
    const QString cut = QString::fromUtf8("softhsm2\0x", 10);
    const QByteArray digest = QByteArray::fromHex("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    const QByteArray invoice = "<inv:Invoice xmlns:inv=\"urn:example:invoice\"><inv:Number>7</inv:Number></inv:Invoice>";
    const auto signing = [&](const char *action, const QByteArray &data, const QString &library) {
        return softHsmSigningRequest(hsm, slot, action, data, jobUUID,
                                     {{"library", library}, {"signatureNodeXPath", "/*"}});
    };
    // A listing carries no PIN, serial or data, so it is built by hand and not from the signing
    // request.
    const auto listing = [&](const QString &library) {
        return QJsonObject{{"action", "listSignerCertificatesAsJSON"},
                           {"transactionUUID", "tx-list"},
                           {"jobUUID", jobUUID},
                           {"library", library},
                           {"slotId", QString::number(slot)}};
    };
    // The same bad name is expected to give "516" when signing and "33" when listing. The case
    // with length 9 ends in the NUL itself, with nothing behind it that would show the difference.
    return {
        {"no such library, signing", signing("signCAdES_BES", "data", "no-such-library"), "516"},
        {"no such library, listing", listing("no-such-library"), "33"},
        {"a NUL, signPKCS1Padding1.5", signing("signPKCS1Padding1.5", digest, cut), "516"},
        {"a NUL, signCAdES_BES", signing("signCAdES_BES", "data", cut), "516"},
        {"a NUL, signCAdES_BES_Digest", signing("signCAdES_BES_Digest", digest, cut), "516"},
        {"a NUL, signXaDES_BES_Enveloping", signing("signXaDES_BES_Enveloping", "data", cut), "516"},
        {"a NUL, signXaDES_BES_Enveloped", signing("signXaDES_BES_Enveloped", invoice, cut), "516"},
        {"a NUL at the end, signCAdES_BES", signing("signCAdES_BES", "data", QString::fromUtf8("softhsm2\0", 9)),
         "516"},
        {"a NUL, listing", listing(cut), "33"},
    };
}

} // namespace tolvane::test
