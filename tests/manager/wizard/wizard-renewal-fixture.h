#pragma once

// A wizard on a SoftHSM2 token that holds the certificate to renew (CKA_ID 07), with the
// portal stand-in, and pkcs11-tool on that token.

#include <string>

#include <QLineEdit>
#include <QPushButton>

#include "softhsm-fixture.h"
#include "token-slots.h"
#include "velk-smartcard.h"
#include "wizard-test-support.h"

namespace tolvane::test {

class RenewalOnToken : public WizardWithPortal {
protected:
    // The card's library decides the route; SoftHSM2 is its module whatever the name.
    void prepare(const std::string &tokenLabel, const std::string &library)
    {
        label = tokenLabel;
        ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
        hsm.addToken(label, "12345678", "4321");
        HsmCertificateOptions options;
        options.commonName = "Eski Sahip";
        options.subjectSerialNumber = "12345678950";
        const HsmCertificate old = hsm.addKeyPairWithCertificate(label, "old", QByteArray("\x07", 1), options);
        ASSERT_EQ(velk::x509::buildCertificateFromData(old.der, &oldCertificate), 0);
        card = testCard(label);
        card.library = library;
        card.driverPath = QString::fromLatin1(SoftHsmFixture::modulePath());
        card.slotId = slotOfTokenLabel(card.driverPath, label);
        wizard->viewSmartCardAndCertificateInfo(card, oldCertificate);
    }

    // From the renew button through the identity check and the PIN page to the success page,
    // the identity check and the finalisation accepted by the portal.
    void renewToTheSuccessPage()
    {
        portal.script(QStringLiteral("/api/publicservices/CheckIdentityProofV2"), {{200, R"({"isSuccess":true})", 0}});
        portal.script(QStringLiteral("/api/publicservices/GetAndStoreCertificateFinalize"),
                      {{200, R"({"isSuccess":true})", 0}});
        wizard->startRenewalIdentityCheck(card, oldCertificate);
        ASSERT_TRUE(settled());
        ASSERT_EQ(wizard->currentPage(), CertificateInfoModal::PageVerifyPin);
        widget<QLineEdit>(wizard.get(), "itxt_verifypin_NewPin")->setText(QStringLiteral("4321"));
        widget<QPushButton>(wizard.get(), "btn_verifypin_VerifyPIN")->click();
        ASSERT_TRUE(waitUntil(
            [&] { return wizard->currentPage() == CertificateInfoModal::PageStoreKeyPairCertSucc; }, 120000))
            << labelText(wizard.get(), "lbl_keypair_errMsg").toStdString();
    }

    std::string tool(const std::string &arguments)
    {
        std::string output;
        EXPECT_EQ(hsm.pkcs11Tool(hsm.loginArguments(label) + " " + arguments, &output), 0) << output;
        return output;
    }

    SoftHsmFixture hsm;
    std::string label;
    velk::kxsigner::pkcs11::PKCS11Card card;
    velk::x509::Certificate oldCertificate;
};

} // namespace tolvane::test
