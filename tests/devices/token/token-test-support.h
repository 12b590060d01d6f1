#pragma once

// Shared helpers of the token tests: slot lookup (token-slots.h), contexts, the object list as pkcs11-tool
// sees it, extra objects made with openssl and written with pkcs11-tool, and the
// fault-injecting module with a fixture over it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "fault-module-control.h"
#include "softhsm-fixture.h"
#include "token-slots.h"
#include "velk-pkcs11.h"

namespace tolvane::test {

QString softHsmPath();

// A context for one operation on the token.
void prepareContext(velk::kxsigner::pkcs11::SignerContext *context, const QString &modulePath, int32_t slotId,
                    const std::string &pin);

// One object of `pkcs11-tool --list-objects`.
struct ToolObject {
    std::string kind;   // "Certificate Object", "Public Key Object", "Private Key Object", "Data object"...
    std::string label;
    std::string id;     // lower-case hex
    std::string access; // the "Access:" line
};
std::vector<ToolObject> toolObjects(const SoftHsmFixture &hsm, const std::string &tokenLabel);
// Number of objects with this kind prefix and label.
int countObjects(const std::vector<ToolObject> &objects, const std::string &kindPrefix, const std::string &label);

// The public key of a PEM certificate, as a PEM file next to it.
std::string publicKeyOf(const std::string &certificatePath);

// A fresh random digest of the given length.
QByteArray randomBytes(int length);

// A self-signed certificate made with openssl: key <name>.key and DER <name>.der in files.
// newKey is openssl's -newkey argument, options follow the subject (e.g. "-set_serial 7").
::testing::AssertionResult makeSelfSignedDer(const TempDir &files, const std::string &name, const std::string &newKey,
                                             const std::string &subject, const std::string &options = "");

// pkcs11-tool --write-object of a file onto the token, with its options ("--type cert ...").
::testing::AssertionResult writeObject(const SoftHsmFixture &hsm, const std::string &tokenLabel,
                                       const std::string &path, const std::string &options);

// The standard tokens of SoftHSM2 reached through the fault-injecting module, its settings
// reset; slot is the fault module's slot of "Tolvane Test".
class FaultModuleTokens : public ::testing::Test {
protected:
    void SetUp() override;

    SoftHsmFixture hsm;
    FaultModuleConfig *faults = nullptr;
    int32_t slot = -1;
};

} // namespace tolvane::test
