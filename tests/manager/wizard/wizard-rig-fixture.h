#pragma once

// The wizard on the AKIS card of the rig's first reader, its requests going to a portal
// stand-in: fresh settings and empty readers at the start, the simulator reset at the end.

#include <memory>

#include "akis-rig.h"
#include "wizard-test-support.h"

namespace tolvane::test {

class WizardOnRigCard : public AkisRigTest {
public:
    static constexpr int AkisReader = 0;

protected:
    WizardOnRigCard() : AkisRigTest(AkisReader) {}
    void SetUp() override;
    void TearDown() override;

    // The card's record as the tray manager hands it over.
    velk::kxsigner::pkcs11::PKCS11Card rigCard() const;
    // Shows a new wizard on the card view of the card and certificate.
    CertificateInfoModal &openWizard(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                     const velk::x509::Certificate &certificate);

    TempDir dir;
    PortalStandIn portal;
    std::unique_ptr<CertificateInfoModal> wizard;
};

} // namespace tolvane::test
