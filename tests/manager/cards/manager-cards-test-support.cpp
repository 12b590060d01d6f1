/*
 * Sets up what the card tests share and reaches outside programs through shell commands.
 * Certificates come from the openssl command line and are read back as DER bytes, while a Python
 * script decrypts the used-certificate store, so that view does not depend on the code under test.
 * Both routes capture the command's output and put it into the failure message.
 */
#include "manager-cards-test-support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include "velk-computer.h"
#include "velk-platform-settings.h"

namespace tolvane::test {

void ensureApplication()
{
    // QCoreApplication keeps references to argc and argv for its whole life, so they are static
    // rather than locals of this call.
    static int argc = 1;
    static char name[] = "tolvane-manager-cards-tests";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

std::string useSettingsIn(const TempDir &dir)
{
    const std::string path = dir.file("settings/tolvane-management.conf");
    velk::platform::setManagerDefaultSettingsPath(QString::fromStdString(path));
    return path;
}

QByteArray makeCertificate(const TempDir &dir, const std::string &name, const std::string &subject,
                           const std::string &serial, int days)
{
    const std::string der = dir.file(name + ".der");
    std::string output;
    const int status = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                                      shellQuote(dir.file(name + ".key")) + " -outform DER -out " + shellQuote(der) +
                                      " -days " + std::to_string(days) + " -subj " + shellQuote(subject) + " -set_serial " + serial,
                                  &output);
    if (status != 0)
        throw std::runtime_error("openssl req failed: " + output);
    return readFile(der);
}

QString computerFingerprint()
{
    QString fingerprint;
    velk::device::generateUniqueComputerFingerprint(fingerprint);
    return fingerprint;
}

std::string usedCertsTool(const std::string &arguments, int *exitStatus)
{
    std::string output;
    const int status = runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/manager/cards/used-certs.py")) +
                                      " " + arguments + " 2>&1",
                                  &output);
    // A caller that passes exitStatus takes over judging the result; otherwise a non-zero exit is
    // recorded as a test failure. Standard error is merged into the returned text, so the script's
    // own complaint shows up there.
    if (exitStatus)
        *exitStatus = status;
    else
        EXPECT_EQ(status, 0) << output;
    return output;
}

QJsonObject decryptedRecords(const std::string &settingsFile, const QString &computerId)
{
    int status = 0;
    const std::string json =
        usedCertsTool("decrypt " + shellQuote(settingsFile) + " " + shellQuote(computerId.toStdString()), &status);
    // Exit status 2 stands for a store without a value and is not a failure. Other non-zero codes
    // fail the test, yet execution goes on, and text that isn't JSON then yields an empty object.
    if (status == 2)
        return QJsonObject();
    EXPECT_EQ(status, 0) << json;
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

} // namespace tolvane::test
