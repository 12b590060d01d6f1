#pragma once

// Helpers of the PKCS#11 test suites.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "fake-module.h"
#include "qt-message-capture.h"
#include "test-support.h"
#include "velk-pkcs11.h"

namespace tolvane::test {

// Sends the logger "default" to a file of its own for the life of the object.
class LogCapture {
public:
    LogCapture();
    std::string text() const;
    bool contains(const std::string &fragment) const { return text().find(fragment) != std::string::npos; }
    int count(const std::string &fragment) const;

private:
    TempDir dir_;
    std::string path_;
};

// The scriptable module of fake-module.h, loaded as the code under test will load it.
class FakeModule {
public:
    // By default the fake module itself.
    explicit FakeModule(const char *path = nullptr);
    FakeModuleConfig *operator->() const { return config_; }
    // Back to an empty module.
    void reset() const { reset_(); }
    const char *path() const { return path_; }

    FakeSlot &addSlot(CK_SLOT_ID id, const std::string &label, const std::string &description = "Fake Reader");
    FakeObject &addObject(CK_OBJECT_CLASS objectClass, const QByteArray &label, const QByteArray &id);
    // A certificate object; serialDer empty: no CKA_SERIAL_NUMBER.
    FakeObject &addCertificate(const QByteArray &der, const QByteArray &label, const QByteArray &id,
                               const QByteArray &serialDer = QByteArray());
    static void set(FakeAttribute &attribute, const QByteArray &value);

private:
    const char *path_;
    FakeModuleConfig *config_;
    void (*reset_)();
};

// A context for one operation on a module.
velk::kxsigner::pkcs11::SignerContext contextFor(const std::string &path, const std::string &library = "test");

// Loads and initialises the context's module and opens a session on its slotId: a success when
// loading and opening both answer 0.
::testing::AssertionResult openSessionOn(velk::kxsigner::pkcs11::SignerContext *context);

// A self-signed certificate made with openssl in dir: DER bytes; *serialDecimal its serial.
QByteArray makeCertificate(const TempDir &dir, const std::string &commonName, const std::string &serialHex,
                           std::string *serialDecimal = nullptr);

} // namespace tolvane::test
