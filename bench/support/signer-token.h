#pragma once

// The SoftHSM2 token that the signing benchmarks sign on.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "bench-support.h"
#include "softhsm-fixture.h"

namespace tolvane::bench {

// The token "Tolvane Test" of the fixture's standard layout: its slot, and the signer
// certificate's serial number, with the certificate and its key also as PEM files for the
// reference tools. The library logs into the fixture folder.
struct SignerToken {
    std::unique_ptr<tolvane::test::SoftHsmFixture> hsm;
    int32_t slot = -1;
    std::string serial;           // decimal
    std::string certificatePath;  // PEM
    std::string keyPath;          // PEM

    std::string file(const std::string &name) const { return hsm->directory() + "/" + name; }
};

// Throws std::runtime_error when the token, its slot or the signer key is missing.
SignerToken makeSignerToken();

// The serial number and slot passed on to the peak child, with a log file of its own; read back
// there (without the fixture) by signerTokenOfPeakChild, which points the library's log at it.
std::vector<std::string> peakChildArguments(const SignerToken &token);
SignerToken signerTokenOfPeakChild(const PeakChild &child);

QString softHsmModulePath();

} // namespace tolvane::bench
