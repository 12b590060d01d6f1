#pragma once

// Shared helpers of the tray manager's card-side tests: the application object, a private
// settings store, certificates made with openssl, and the independent view of
// the used-certificate store (used-certs.py, python3-cryptography).

#include <functional>
#include <string>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "test-support.h"

namespace tolvane::test {

// The process's application object (made on first call, on the test's main thread).
void ensureApplication();

// The manager's default settings file moved into the folder for this process.
std::string useSettingsIn(const TempDir &dir);

// A self-signed certificate made with openssl, as DER, saved as <name>.der in the folder.
// `subject` is an openssl -subj text (it is also the issuer); `serial` an -set_serial value.
QByteArray makeCertificate(const TempDir &dir, const std::string &name, const std::string &subject,
                           const std::string &serial, int days = 30);

// This computer's fingerprint, the store's computer id.
QString computerFingerprint();

// used-certs.py: the command's standard output; the test fails on a non-zero exit.
std::string usedCertsTool(const std::string &arguments, int *exitStatus = nullptr);
// The stored records decrypted by it (empty when there is no value).
QJsonObject decryptedRecords(const std::string &settingsFile, const QString &computerId);

} // namespace tolvane::test
