// The activated card's first PIN and first certificate on the rig: the security-officer PIN
// and the certificate from the portal stand-in, the AKIS card in the simulator taking both.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "card-simulator-client.h"
#include "log-record-capture.h"
#include "velk-akis-personalisation.h"
#include "velk-akis.h"
#include "wizard-rig-fixture.h"

using namespace tolvane::test;

namespace {

constexpr int AKIS_READER = WizardOnRigCard::AkisReader;
const QString kSoPin = QStringLiteral("/api/PublicServices/GetTokenPin");
const QString kDownload = QStringLiteral("/api/publicservices/GetAndStoreCertificate");
const QString kFinalize = QStringLiteral("/api/publicservices/GetAndStoreCertificateFinalize");

// Starts each test with a card that has its key pair but no certificate, and with the wizard open
// on it. The empty certificate given to openWizard matches that state.
class WizardFirstCertificate : public WizardOnRigCard {
protected:
    void SetUp() override
    {
        WizardOnRigCard::SetUp();
        insertCard(AKIS_READER, akisCard({c().rsa}, {{"personalisation", "key-pair-no-certificate"}, {"soPin", "40719283"}}));
        // Also reads the card's serial number and key ID, which the tests compare with what the
        // wizard sends to the portal.
        ASSERT_EQ(velk::kxsigner::pcsc::checkIfSmartCardIsPersonalized(slot, &serial, &ckaId), 7u);
        velk::kxsigner::pkcs11::PKCS11Card card = rigCard();
        card.library = "no-such-module";
        openWizard(card, velk::x509::Certificate());
    }

    // Reads the card itself instead of asking the wizard, so a success page alone does not pass
    // for a stored certificate.
    std::vector<std::string> serialsOnCard()
    {
        std::vector<velk::x509::Certificate> listed;
        EXPECT_EQ(velk::kxsigner::pcsc::listAKISCertificates(slot, &listed), 0);
        std::vector<std::string> serials;
        for (const auto &certificate : listed)
            serials.push_back(certificate.serialNumber);
        return serials;
    }
    QPushButton *retry() { return widget<QPushButton>(wizard.get(), "btn_storeCert_Retry"); }

    QByteArray serial;
    QByteArray ckaId;
};

TEST_F(WizardFirstCertificate, FirstPinAndCertificateMakeAPersonalisedCard)
{
    const QByteArray certFile = c().rsa.der.toBase64();
    // The PIN comes as a JSON number, not a string, and equals the soPin the card was inserted
    // with.
    portal.script(kSoPin, {{200, R"({"isSuccess":true,"Data":40719283})", 0}});
    // The replies are used in turn: the first download cannot be decoded, the retry gets the real
    // certificate.
    portal.script(kDownload, {{200, R"({"isSuccess":true,"Data":{"certFile":"not a certificate"}})", 0},
                              {200, R"({"isSuccess":true,"Data":{"certFile":")" + certFile + R"("}})", 0}});
    portal.script(kFinalize, {{200, R"({"isSuccess":true})", 0}});
    LogRecordCapture log;

    wizard->viewSetPIN();
    ASSERT_EQ(wizard->currentPage(), CertificateInfoModal::PageSetPin);
    // Three digits are one too few. The error belongs to the first field, and the second stays
    // without one.
    widget<QLineEdit>(wizard.get(), "itxt_setpin_NewPin1")->setText("123");
    widget<QPushButton>(wizard.get(), "btn_setpin_SetPIN")->click();
    EXPECT_EQ(labelText(wizard.get(), "lbl_setpin_err_pin1").toStdString(), "PIN en az 4 rakamdan oluşmalıdır");
    EXPECT_TRUE(labelText(wizard.get(), "lbl_setpin_err_pin2").isEmpty());
    widget<QLineEdit>(wizard.get(), "itxt_setpin_NewPin1")->setText("246813");
    // Both entries are long enough but differ by the last digit, so only the comparison can refuse
    // them.
    widget<QLineEdit>(wizard.get(), "itxt_setpin_NewPin2")->setText("2468139");
    widget<QPushButton>(wizard.get(), "btn_setpin_SetPIN")->click();
    EXPECT_EQ(labelText(wizard.get(), "lbl_setpin_err_pin2").toStdString(), "Girmiş olduğunuz PIN değerleri uyumsuz");
    saveScreenshot(wizard.get(), "first-pin-mismatch");
    // Both mistakes are found before the portal is asked for the security-officer PIN.
    EXPECT_EQ(requestsTo(portal, kSoPin), 0u);

    widget<QLineEdit>(wizard.get(), "itxt_setpin_NewPin2")->setText("246813");
    widget<QPushButton>(wizard.get(), "btn_setpin_SetPIN")->click();
    // An undecodable certificate: shown with a retry, never confirmed nor written.
    ASSERT_TRUE(waitUntil([&] { return retry()->isVisible(); }, PatientMs));
    EXPECT_EQ(lastBody(portal, kSoPin).value("SerialNumber").toString().toStdString(), serial.toHex().toStdString());
    // The new PIN is already on the card although the certificate is not, so the retry has only
    // the certificate left to fetch and store.
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pin").toString(), "246813");
    EXPECT_EQ(labelText(wizard.get(), "lbl_storecert_errMsg").toStdString(), "İndirilen sertifika okunamadı.");
    EXPECT_EQ(requestsTo(portal, kFinalize), 0u);
    EXPECT_TRUE(serialsOnCard().empty());
    saveScreenshot(wizard.get(), "store-certificate-undecodable");

    retry()->click();
    ASSERT_TRUE(waitUntil([&] { return wizard->currentPage() == CertificateInfoModal::PageStoreCertSucc; }, PatientMs));
    // The key ID travels as Base64, whereas the serial number above is sent as lower-case hex.
    EXPECT_EQ(lastBody(portal, kDownload).value("ckaid").toString().toStdString(), ckaId.toBase64().toStdString());
    EXPECT_EQ(lastBody(portal, kFinalize).value("certSerialNumber").toString().toStdString(), c().rsa.serial);
    EXPECT_EQ(labelText(wizard.get(), "lbl_storecertsucc_smartcardName").toStdString(), "Rig Reader");
    saveScreenshot(wizard.get(), "store-certificate-successful");
    EXPECT_EQ(serialsOnCard(), std::vector<std::string>{c().rsa.serial});
    // Neither the security-officer PIN nor the holder's new one may appear in a log record; the
    // capture has run since before the first page.
    EXPECT_EQ(log.countContaining("40719283"), 0) << log.dump();
    EXPECT_EQ(log.countContaining("246813"), 0);
}

TEST_F(WizardFirstCertificate, DoubleClickAsksForTheSoPinOnce)
{
    // A security-officer PIN the card refuses: presented a second time it would cost a second try.
    portal.script(kSoPin, {{200, R"({"isSuccess":true,"Data":11112222})", 300}});
    wizard->viewSetPIN();
    widget<QLineEdit>(wizard.get(), "itxt_setpin_NewPin1")->setText("246813");
    widget<QLineEdit>(wizard.get(), "itxt_setpin_NewPin2")->setText("246813");
    // Drops the commands of the set-up, so that the count below covers only what the double click
    // caused.
    CardSimulator::clearLog(AKIS_READER);
    // The reply is held back for 300 ms, so the second click arrives while the first request is
    // still open.
    postDoubleClick(widget<QPushButton>(wizard.get(), "btn_setpin_SetPIN"));
    ASSERT_TRUE(waitUntil([&] { return widget<QLabel>(wizard.get(), "lbl_setpin_err_pin2")->isVisible(); }, PatientMs));
    waitUntil([] { return false; }, 1000); // a second reply would have come by now
    EXPECT_EQ(requestsTo(portal, kSoPin), 1u);
    // 00 20 is the class and instruction of the ISO 7816 VERIFY command; one such command means
    // one try spent.
    EXPECT_EQ(countCommands(loggedCommands(AKIS_READER), "0020"), 1) << "one SO VERIFY";
    EXPECT_TRUE(widget<QPushButton>(wizard.get(), "btn_setpin_SetPIN")->isEnabled());
    // The refused security-officer PIN leaves the card's PIN as it was.
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pin").toString(), "1234");
    saveScreenshot(wizard.get(), "first-pin-so-pin-refused");
}

// Once the portal has confirmed a certificate, leaving the page must not lose it. The held reply
// fixes the order: download, request to confirm, page left, confirmation.
TEST_F(WizardFirstCertificate, ConfirmationArrivingAfterTheStoringPageWasLeftIsKept)
{
    portal.script(kDownload, {{200, R"({"isSuccess":true,"Data":{"certFile":")" + c().rsa.der.toBase64() + R"("}})", 0}});
    // The confirmation waits until the storing page is left.
    const FileHold confirmation(dir.file("finalize-hold"));
    portal.script(kFinalize, {{200, R"({"isSuccess":true})", 0, false, confirmation.path()}});
    // Key ID and PIN are set directly, so the test begins at the storing page without the PIN page
    // before it.
    wizard->ckaId = ckaId;
    wizard->pin = "1234";
    wizard->viewStoreCertificate();
    ASSERT_TRUE(waitUntil([&] { return requestsTo(portal, kFinalize) == 1; }, PatientMs));
    widget<QPushButton>(wizard.get(), "btn_storecert_back")->click(); // "Başa Dön" while the portal confirms
    ASSERT_NE(wizard->currentPage(), CertificateInfoModal::PageStoreCert);
    confirmation.release();
    // No portal client left under the wizard means the late reply has been dealt with, so the
    // empty card below is a result and not just an early look.
    ASSERT_TRUE(waitUntil([&] { return wizard->findChildren<PortalClient *>().isEmpty(); }, PatientMs));
    EXPECT_TRUE(serialsOnCard().empty());

    // The way back to the storing page stores the confirmed certificate; nothing is downloaded again.
    wizard->viewStoreCertificate();
    // Checked without waiting: the kept certificate is written within the call that opens the
    // page.
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageStoreCertSucc);
    EXPECT_EQ(requestsTo(portal, kDownload), 1u);
    EXPECT_EQ(requestsTo(portal, kFinalize), 1u);
    EXPECT_EQ(serialsOnCard(), std::vector<std::string>{c().rsa.serial});
}

TEST_F(WizardFirstCertificate, FailedStoreIsRetriedWithTheSameCertificate)
{
    wizard->ckaId = ckaId;
    wizard->pin = "0000"; // not the card's PIN: the store fails
    wizard->viewStoreCertificate();
    // The stand-in has no download scripted: a failure, shown.
    ASSERT_TRUE(waitUntil([&] { return widget<QLabel>(wizard.get(), "lbl_storecert_errMsg")->isVisible(); }, PatientMs));
    // Taken after the failed download has been shown, so a request made by the later retry would
    // raise the count.
    const size_t requests = portal.requests().size();
    // Hands over the certificate directly, past the portal; with the wrong PIN the card refuses
    // it, and the wizard has to keep it for the retry.
    wizard->visualFirstCertificateDownloaded(c().rsa.der);
    const std::string text = labelText(wizard.get(), "lbl_storecert_errMsg").toStdString();
    EXPECT_EQ(text.rfind("Sertifika karta yüklenemedi. Hata kodu: ", 0), 0u) << text;
    EXPECT_TRUE(retry()->isVisible());
    EXPECT_NE(wizard->currentPage(), CertificateInfoModal::PageStoreCertSucc);
    saveScreenshot(wizard.get(), "store-certificate-refused");

    wizard->pin = "1234";
    // With the right PIN the retry writes the kept certificate before click returns, so the page
    // is checked at once.
    retry()->click();
    ASSERT_EQ(wizard->currentPage(), CertificateInfoModal::PageStoreCertSucc);
    EXPECT_EQ(portal.requests().size(), requests) << "stored without asking the portal again";
    EXPECT_EQ(serialsOnCard(), std::vector<std::string>{c().rsa.serial});
}

} // namespace
