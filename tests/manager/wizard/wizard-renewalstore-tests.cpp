// The renewal route's certificate store on SoftHSM2: the token worker's own result decides
// between the error on the key-pair page and the renewal's success.

#include <gtest/gtest.h>

#include <QLabel>

#include "softhsm-fixture.h"
#include "token-slots.h"
#include "velk-smartcard.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

// Counts the token's certificates under an ID given in hex. After each "ID:" the blanks are
// skipped and as many characters compared as idHex has, so "07" would also count an ID that merely
// begins with 07. No login is needed for certificates stored as public objects.
int certificatesWithId(const std::string &idHex)
{
    std::string output;
    EXPECT_EQ(runCommand(std::string("pkcs11-tool --module ") + SoftHsmFixture::modulePath() +
                             " --token-label 'Renewal Token' --list-objects --type cert",
                         &output),
              0)
        << output;
    int n = 0;
    for (size_t at = output.find("ID:"); at != std::string::npos; at = output.find("ID:", at + 1))
        n += output.compare(output.find_first_not_of(' ', at + 3), idHex.size(), idHex) == 0;
    return n;
}

TEST(WizardRenewalStore, StoreResultDecidesThePage)
{
    ensureWidgetsApplication();
    TempDir dir;
    useFreshSettings(dir);
    ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
    SoftHsmFixture hsm;
    hsm.addToken("Renewal Token", "12345678", "4321");
    HsmCertificateOptions options;
    options.commonName = "Renewal Holder";
    // This also puts the certificate on the token, so the count starts at 1 and storing the same
    // bytes again makes it 2.
    const HsmCertificate issued = hsm.addKeyPairWithCertificate("Renewal Token", "keys", QByteArray("\x07", 1), options);
    velk::x509::Certificate certificate;
    ASSERT_EQ(velk::x509::buildCertificateFromData(issued.der, &certificate), 0);
    velk::kxsigner::pkcs11::PKCS11Card card = testCard("Renewal Token");
    card.driverPath = QString::fromLatin1(SoftHsmFixture::modulePath());
    card.slotId = slotOfTokenLabel(card.driverPath, "Renewal Token");

    CertificateInfoModal wizard(false, nullptr);
    wizard.show();
    wizard.viewSmartCardAndCertificateInfo(card, certificate);
    // Set by hand, because the test enters the route at the store and skips the pages before it.
    wizard.ckaId = QByteArray("\x07", 1);
    wizard.keyLabel = "Dunvale-0123456789abcdef0123456789abcdef";
    ASSERT_EQ(certificatesWithId("07"), 1);

    wizard.pin = "9999"; // refused by the token: its code on the key-pair page, nothing stored
    wizard.visualNewCertificateDownloaded(issued.der);
    // The store runs on a worker; page, text and token are looked at only after it has ended.
    ASSERT_TRUE(waitUntil([&] { return !wizard.isStoring(); }, 60000));
    const std::string text = labelText(&wizard, "lbl_keypair_errMsg").toStdString();
    // rfind from position 0 tests for a beginning only; the code after it is left open.
    EXPECT_EQ(text.rfind("Sertifika yüklenirken bir hata ile karşılaşıldı. Hata kodu: ", 0), 0u) << text;
    EXPECT_NE(wizard.currentPage(), CertificateInfoModal::PageStoreKeyPairCertSucc);
    EXPECT_EQ(certificatesWithId("07"), 1);

    wizard.pin = "4321";
    // The same wizard stores after its failure once the PIN is right.
    wizard.visualNewCertificateDownloaded(issued.der);
    ASSERT_TRUE(waitUntil([&] { return !wizard.isStoring(); }, 60000));
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageStoreKeyPairCertSucc);
    EXPECT_EQ(certificatesWithId("07"), 2);
}

} // namespace
