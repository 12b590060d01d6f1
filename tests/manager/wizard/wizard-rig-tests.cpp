// The wizard's card listing on the rig: an AKIS card and a SoftHSM2 token behind a card of its
// type, listed on the worker thread and shown in the carousel.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

#include "akis-rig.h"
#include "card-simulator-client.h"
#include "softhsm-fixture.h"
#include "velk-smartcard.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

constexpr int AKIS_READER = 0;
constexpr int TOKEN_READER = 1;
const char *const SOFTHSM_ATR = "3B888001544F4C5653484D326C";

class WizardListing : public RigTest {
protected:
    void SetUp() override
    {
        ensureWidgetsApplication();
        useFreshSettings(dir);
        ASSERT_EQ(velk::smartcard::configureFromResource(), 0); // as the program's start does
        RigTest::SetUp();
    }
    void TearDown() override { CardSimulator::resetAll(); }

    TempDir dir;
};

// SoftHSM2 shows its slot with an uninitialised token too: a card without certificate between
// cards with one.
TEST_F(WizardListing, TokenAndAkisCardMakeThreeCarouselEntries)
{
    SoftHsmFixture hsm;
    hsm.addToken("Wizard Rig Token", "12345678", "4321");
    HsmCertificateOptions options;
    options.commonName = "Tolvane Rig Signer";
    hsm.addKeyPairWithCertificate("Wizard Rig Token", "signer", QByteArray("\x07", 1), options);
    insertCard(AKIS_READER, akisCard({makeCredential(dir, "akis-one", KeyKind::Rsa2048, "5101")}));
    insertCard(TOKEN_READER, QJsonObject{{"personality", "blank"}, {"atr", SOFTHSM_ATR}});

    CertificateInfoModal wizard(false, nullptr);
    wizard.show();
    wizard.ckaId = "left over";
    widget<QPushButton>(&wizard, "btn_welcome_nextPage")->click();
    widget<QPushButton>(&wizard, "btn_info_nextPage")->click();
    EXPECT_TRUE(wizard.isListing());
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageListing);
    EXPECT_TRUE(wizard.ckaId.isEmpty()); // a listing forgets the card it acted on
    ASSERT_TRUE(waitUntil([&] { return !wizard.isListing(); }, 120000));
    ASSERT_EQ(wizard.currentPage(), CertificateInfoModal::PageConnectedDevices);
    EXPECT_EQ(labelText(&wizard, "lbl_cert_index_of_scc").toStdString(), "1 / 3");
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_conn_back")->isEnabled());
    EXPECT_TRUE(widget<QPushButton>(&wizard, "btn_conn_forward")->isEnabled());
    saveScreenshot(&wizard, "rig-carousel-1");

    QStringList holders;
    int withoutCertificate = 0;
    for (int i = 0; i < 3; ++i) {
        holders << labelText(&wizard, "lbl_conn_certficateHolder");
        if (labelText(&wizard, "lbl_conn_subjectCN").isEmpty()) {
            ++withoutCertificate; // shown as the card alone, without certificate tasks
            EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_conn_RenewCertificate")->isVisible());
            EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_conn_SaveCertificate")->isVisible());
            EXPECT_TRUE(labelText(&wizard, "lbl_conn_issuerCN").isEmpty());
            saveScreenshot(&wizard, "rig-carousel-card-without-certificate");
        }
        if (i < 2) {
            wizard.pin = QStringLiteral("4321");
            wizard.pinResetOtpCode = QStringLiteral("333444");
            widget<QPushButton>(&wizard, "btn_conn_forward")->click();
            EXPECT_TRUE(wizard.pin.isEmpty()); // typed for the card before
            EXPECT_TRUE(wizard.pinResetOtpCode.isEmpty());
        }
    }
    EXPECT_EQ(withoutCertificate, 1);
    EXPECT_EQ(labelText(&wizard, "lbl_cert_index_of_scc").toStdString(), "3 / 3");
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_conn_forward")->isEnabled());
    EXPECT_TRUE(widget<QPushButton>(&wizard, "btn_conn_back")->isEnabled());
    holders.sort();
    EXPECT_EQ(holders, (QStringList{"", "Tolvane Rig Signer", "akis-one"}));
    saveScreenshot(&wizard, "rig-carousel-3");

    // Refresh lists again; the selection starts at the first entry.
    widget<QPushButton>(&wizard, "btn_conn_Refresh")->click();
    ASSERT_TRUE(waitUntil([&] { return !wizard.isListing(); }, 120000));
    EXPECT_EQ(labelText(&wizard, "lbl_cert_index_of_scc").toStdString(), "1 / 3");
}

TEST_F(WizardListing, NoCardShowsTheReaderHint)
{
    CertificateInfoModal wizard(true, nullptr); // lists at once
    wizard.show();
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_mobilekyc_back")->isVisibleTo(&wizard));
    ASSERT_TRUE(waitUntil([&] { return !wizard.isListing(); }, 120000));
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageInfo);
    EXPECT_TRUE(widget<QWidget>(&wizard, "lblNoSmartcardReader")->isVisible());
    EXPECT_TRUE(widget<QPushButton>(&wizard, "btn_info_nextPage")->isEnabled());
    saveScreenshot(&wizard, "rig-no-card");
}

TEST_F(WizardListing, WizardDeletedWhileListingWaitsForItsWorker)
{
    insertCard(AKIS_READER, akisCard({makeCredential(dir, "akis-one", KeyKind::Rsa2048, "5101")}));
    auto wizard = std::make_unique<CertificateInfoModal>(true, nullptr);
    EXPECT_TRUE(wizard->isListing());
    wizard.reset(); // the worker fills lists of the wizard: it must end first (sanitizer build)
    waitUntil([] { return false; }, 500);
}

} // namespace
