#include "wizard-rig-fixture.h"

#include "card-simulator-client.h"

namespace tolvane::test {

void WizardOnRigCard::SetUp()
{
    ensureWidgetsApplication();
    useFreshSettings(dir);
    AkisRigTest::SetUp();
}

void WizardOnRigCard::TearDown()
{
    // The wizard goes first, so it is no longer there when the simulator is reset.
    wizard.reset();
    CardSimulator::resetAll();
}

velk::kxsigner::pkcs11::PKCS11Card WizardOnRigCard::rigCard() const
{
    velk::kxsigner::pkcs11::PKCS11Card card = testCard("Rig AKIS Card");
    card.terminal = "Rig Reader";
    card.slotId = slot;
    return card;
}

CertificateInfoModal &WizardOnRigCard::openWizard(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                                  const velk::x509::Certificate &certificate)
{
    wizard = std::make_unique<CertificateInfoModal>(false, nullptr);
    wizard->setPortalConfiguration(standInConfiguration(portal));
    wizard->show();
    wizard->viewSmartCardAndCertificateInfo(card, certificate);
    return *wizard;
}

} // namespace tolvane::test
