/*
 * Prepares the SoftHSM2 token for signing benchmarks and carries its identity into the peak child.
 * The parent builds the fixture and passes on serial, slot and log path as text, from which the
 * child rebuilds a token without a fixture.
 */
#include "signer-token.h"

#include <stdexcept>

#include "token-slots.h"

namespace tolvane::bench {

SignerToken makeSignerToken()
{
    SignerToken token;
    token.hsm = std::make_unique<tolvane::test::SoftHsmFixture>();
    // Needs the fixture first, as file() takes its directory.
    quietLibrary(token.file("bench.log"));
    token.hsm->createStandardTokens();
    const tolvane::test::HsmCertificate &signer = token.hsm->signerCertificate();
    token.serial = signer.serialDecimal;
    token.certificatePath = signer.certificatePath;
    token.keyPath = signer.keyPath;
    token.slot = tolvane::test::slotOfTokenLabel(softHsmModulePath(), "Tolvane Test");
    if (token.slot < 0 || token.keyPath.empty())
        throw std::runtime_error("the SoftHSM2 token or the signer key is missing");
    return token;
}

std::vector<std::string> peakChildArguments(const SignerToken &token)
{
    // The order must match the indices read in signerTokenOfPeakChild.
    return {token.serial, std::to_string(token.slot), token.file("peak.log")};
}

SignerToken signerTokenOfPeakChild(const PeakChild &child)
{
    // `hsm` stays null here, so file() must not be called on this token.
    SignerToken token;
    token.serial = child.arguments.at(0);
    token.slot = std::stoi(child.arguments.at(1));
    quietLibrary(child.arguments.at(2));
    return token;
}

QString softHsmModulePath()
{
    return QString::fromLatin1(tolvane::test::SoftHsmFixture::modulePath());
}

} // namespace tolvane::bench
