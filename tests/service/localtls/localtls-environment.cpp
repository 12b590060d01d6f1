/*
 * Points process-wide environment variables at a temporary folder so that a test has its own home,
 * data folder and machine identifier, and makes roots and leaves with openssl. The constructor
 * saves the old values before it sets new ones and the destructor puts them back, so code that
 * reads the variables has to run while the object lives. The certificate makers build shell
 * commands and run them through one helper; a root and the key beside it have to exist before a
 * leaf can be signed.
 */
#include "localtls-environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <stdexcept>

#include <sys/stat.h>

#include "velk-platform-machine-id.h"

namespace tolvane::test {

namespace {

// An empty saved value stands for a variable that was not set.
void restoreVariable(const char *name, const QByteArray &saved)
{
    if (saved.isEmpty())
        qunsetenv(name);
    else
        qputenv(name, saved);
}

} // namespace

LocalTlsEnvironment::LocalTlsEnvironment()
    : savedHome_(qgetenv("HOME")), savedConfigHome_(qgetenv("XDG_CONFIG_HOME")), savedDataHome_(qgetenv("XDG_DATA_HOME"))
{
    // Of the folders named below, this is the one the constructor creates itself.
    QDir().mkpath(QString::fromStdString(home()));
    qputenv("HOME", QByteArray::fromStdString(home()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home() + "/.config"));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir_.file("data")));
    velk::platform::setMachineIdentifierFiles({QString::fromStdString(machineIdFile())});
    // 32 hexadecimal digits, the form of /etc/machine-id; setMachineId adds the line end.
    setMachineId("0123456789abcdef0123456789abcdef");
}

LocalTlsEnvironment::~LocalTlsEnvironment()
{
    velk::platform::setMachineIdentifierFiles({});
    qputenv("HOME", savedHome_);
    restoreVariable("XDG_CONFIG_HOME", savedConfigHome_);
    restoreVariable("XDG_DATA_HOME", savedDataHome_);
}

void LocalTlsEnvironment::setMachineId(const QByteArray &identifier)
{
    if (identifier.isEmpty())
        QFile::remove(QString::fromStdString(machineIdFile()));
    else
        writeFile(machineIdFile(), identifier + "\n");
}

// Built from dir_ and not from XDG_DATA_HOME, so a test that changes the variable still gets the
// same path.
QString LocalTlsEnvironment::tlsFolder() const
{
    // Where the service keeps it whatever program runs the manager class (this test's, here).
    return QString::fromStdString(dir_.file("data")) + QStringLiteral("/tolvane-service-macosx/LocalTLS");
}

// The arguments reach a shell as they are, so callers quote paths with shellQuote. A failure is
// told through status alone; nothing is thrown.
std::string openssl(const std::string &arguments, int *status)
{
    std::string output;
    const int code = runCommand("openssl " + arguments, &output);
    if (status)
        *status = code;
    return output;
}

unsigned fileMode(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + path);
    // The mask drops the file type: a regular file's 0100600 becomes 0600. As stat follows links,
    // a link gives its target's mode.
    return info.st_mode & 07777;
}

// Each address carries a full mask, so it permits that single address and no neighbour.
const char *const LOCAL_NAME_CONSTRAINTS =
    "critical,permitted;DNS:localhost,permitted;DNS:local-api.tolvane.app,permitted;DNS:local.tolvane.app,"
    "permitted;IP:127.0.0.1/255.255.255.255,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
const char *const LOCAL_NAMES = "DNS:localhost,DNS:local-api.tolvane.app,DNS:local.tolvane.app,IP:127.0.0.1,IP:::1";

// A failed ASSERT_EQ leaves this function only: the caller goes on unless it checks for a fatal
// failure. The same holds for makeReferenceLeaf.
void makeReferenceRoot(const std::string &path, const std::string &basicConstraints, const std::string &nameConstraints)
{
    std::string command = "req -x509 -newkey rsa:2048 -nodes -keyout " + shellQuote(path + ".key") +
                          " -days 30 -subj " + shellQuote("/CN=Tolvane Localhost Root CA") + " -addext " +
                          shellQuote("basicConstraints=" + basicConstraints) + " -addext " +
                          shellQuote("keyUsage=critical,keyCertSign,cRLSign") + " -addext subjectKeyIdentifier=hash";
    if (!nameConstraints.empty())
        command += " -addext " + shellQuote("nameConstraints=" + nameConstraints);
    int status = 0;
    const std::string output = openssl(command + " -out " + shellQuote(path), &status);
    ASSERT_EQ(0, status) << output;
}

void makeReferenceLeaf(const std::string &path, const std::string &root, const std::string &commonName,
                       const std::string &names)
{
    // x509 -req copies no extensions from the request by default, so the leaf's go in through a
    // file of their own.
    writeFile(path + ".ext", QByteArray::fromStdString("basicConstraints=critical,CA:FALSE\n"
                                                       "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                                       "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                                                       names + "\n"));
    int status = 0;
    std::string output = openssl("req -new -newkey rsa:2048 -nodes -keyout " + shellQuote(path + ".key") + " -subj " +
                                     shellQuote("/CN=" + commonName) + " -out " + shellQuote(path + ".csr"),
                                 &status);
    ASSERT_EQ(0, status) << output;
    // The root's key is expected where makeReferenceRoot leaves it, at root + ".key". Leaves of
    // one root share the serial 7.
    output = openssl("x509 -req -in " + shellQuote(path + ".csr") + " -CA " + shellQuote(root) + " -CAkey " +
                         shellQuote(root + ".key") + " -set_serial 7 -days 20 -extfile " + shellQuote(path + ".ext") +
                         " -out " + shellQuote(path),
                     &status);
    ASSERT_EQ(0, status) << output;
}

} // namespace tolvane::test
