// PIN reset of the wizard on the rig: the portal stand-in sends and verifies the code and hands
// out the security-officer PIN; the AKIS card in the simulator takes it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "akis-rig.h"
#include "card-simulator-client.h"
#include "log-record-capture.h"
#include "velk-akis-personalisation.h"
#include "velk-akis-pin.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

// The fixture, the inserted card and the simulator queries share this index, so that they all
// concern one reader.
constexpr int AKIS_READER = 0;
// These paths serve both to script the portal's replies and to look up the recorded requests. A
// path that differed from the wizard's would let the checks for zero requests pass without proving
// anything.
const QString kSend = QStringLiteral("/api/PublicServices/SendOTPForPinReset");
const QString kVerify = QStringLiteral("/api/PublicServices/VerifyOTPForPinReset");
const QString kSoPin = QStringLiteral("/api/PublicServices/GetTokenPin");

class WizardPinReset : public AkisRigTest {
protected:
    WizardPinReset() : AkisRigTest(AKIS_READER) {}
    // The application object must exist before any widget is built, and the settings point into
    // this test's own directory before the base class sets up its part.
    void SetUp() override
    {
        ensureWidgetsApplication();
        useFreshSettings(dir);
        AkisRigTest::SetUp();
    }
    // The card's PIN and try counter change during a test, so the simulator is reset to keep them
    // from reaching the next one.
    void TearDown() override { CardSimulator::resetAll(); }

    void open(CertificateInfoModal &wizard)
    {
        velk::kxsigner::pkcs11::PKCS11Card card = testCard("Rig AKIS Card");
        card.terminal = "Rig Reader";
        card.slotId = slot;
        velk::x509::Certificate certificate = makeWizardCertificate(dir, "holder", "Reset Holder", "4712", 300);
        wizard.setPortalConfiguration(standInConfiguration(portal));
        wizard.show();
        wizard.viewSmartCardAndCertificateInfo(card, certificate);
    }

    // Puts code[i] into cell i + 1, so the code needs at least six characters. A shorter entry is
    // written with a blank: "01234 " leaves a space in cell 6.
    static void typeCode(CertificateInfoModal &wizard, const char *code)
    {
        for (int i = 0; i < 6; ++i) {
            const std::string name = "itxt_resetotp_cell_" + std::to_string(i + 1);
            widget<QLineEdit>(&wizard, name.c_str())->setText(QString(QLatin1Char(code[i])));
        }
    }



    TempDir dir;
    PortalStandIn portal;
};

// Follows one reset from the blocked card to the new PIN, with a refusal at each stage before the
// success. The steps build on each other: each scripted reply is used up by one request, so an
// additional request would shift the later ones.
TEST_F(WizardPinReset, BlockedCardGetsItsNewPinAndTheSoPinIsNeverLoggedOrResent)
{
    // With one try left, the single wrong PIN on the next line is enough to block the card. The
    // soPin value equals the second Data value scripted below, and differs from the first.
    insertCard(AKIS_READER, akisCard({c().rsa}, {{"pinTries", 1}, {"soPin", "40719283"}}));
    ASSERT_EQ(velk::kxsigner::pcsc::changePin(slot, "0000", "5678"), 27u); // blocks the user PIN
    QByteArray serial;
    QByteArray ckaId;
    // Read straight from the card, these two values are what the wizard's requests are compared
    // with later.
    ASSERT_EQ(velk::kxsigner::pcsc::checkIfSmartCardIsPersonalized(slot, &serial, &ckaId), 0u);
    ASSERT_FALSE(serial.isEmpty());

    portal.script(kSend, {{200, R"({"isSuccess":true})", 0}});
    // The first reply answers the wrong code, the second the repeated one. The incomplete code
    // takes no reply, because it never reaches the portal.
    portal.script(kVerify, {{200, R"({"isSuccess":false,"errCode":"OTP403","errMsg":"wrong"})", 0},
                            {200, R"({"isSuccess":true})", 0}});
    // First a security-officer PIN the card refuses, then the card's own one.
    portal.script(kSoPin, {{200, R"({"isSuccess":true,"Data":87654321})", 0},
                           {200, R"({"isSuccess":true,"Data":40719283})", 0}});

    // Capturing starts before the wizard is built, so the search for secrets at the end covers its
    // whole life.
    LogRecordCapture log;
    CertificateInfoModal wizard(false, nullptr);
    open(wizard);
    widget<QPushButton>(&wizard, "btn_conn_ResetPIN")->click();
    ASSERT_EQ(wizard.currentPage(), CertificateInfoModal::PageResetOtp);
    EXPECT_EQ(labelText(&wizard, "lbl_resetotp_certificateHolderCN").toStdString(), "Reset Holder");
    // Code entry stays locked until a code has been sent; the same widgets are checked as enabled
    // after the portal's reply.
    EXPECT_FALSE(widget<QLineEdit>(&wizard, "itxt_resetotp_cell_1")->isEnabled());
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_resetotp_verify")->isEnabled());
    saveScreenshot(&wizard, "pin-reset-code-page");

    widget<QPushButton>(&wizard, "btn_resetotp_send")->click();
    ASSERT_TRUE(waitUntil([&] { return widget<QPushButton>(&wizard, "btn_resetotp_verify")->isEnabled(); }, 15000));
    EXPECT_EQ(lastBody(portal, kSend).value("ckaid").toString().toStdString(), ckaId.toBase64().toStdString());
    EXPECT_TRUE(widget<QLineEdit>(&wizard, "itxt_resetotp_cell_6")->isEnabled());

    // Five digits are refused before anything is sent.
    typeCode(wizard, "01234 ");
    widget<QPushButton>(&wizard, "btn_resetotp_verify")->click();
    EXPECT_EQ(labelText(&wizard, "lbl_resetotp_err").toStdString(),
              "Cep telefonunuza gelen 6 haneli şifreyi eksiksiz giriniz");
    EXPECT_EQ(requestsTo(portal, kVerify), 0u);

    // A code that starts with 0 is six digits like any other.
    typeCode(wizard, "012345");
    widget<QPushButton>(&wizard, "btn_resetotp_verify")->click();
    // The wait relies on the click having cleared the previous message. If the six-digit error
    // were still shown, it would end at once and the comparison below would fail.
    ASSERT_TRUE(waitUntil([&] { return !labelText(&wizard, "lbl_resetotp_err").isEmpty(); }, 15000));
    EXPECT_EQ(labelText(&wizard, "lbl_resetotp_err").toStdString(),
              "Tek seferlik şifrenizi hatalı girdiniz, lütfen kontrol ediniz.");
    EXPECT_TRUE(widget<QLineEdit>(&wizard, "itxt_resetotp_cell_1")->text().isEmpty());
    // toString() gives an empty string for a JSON number, so this also proves that the code
    // travels as text and keeps its leading zero.
    EXPECT_EQ(lastBody(portal, kVerify).value("VerificationCode").toString().toStdString(), "012345");
    saveScreenshot(&wizard, "pin-reset-wrong-code");

    typeCode(wizard, "012345");
    widget<QPushButton>(&wizard, "btn_resetotp_verify")->click();
    ASSERT_TRUE(waitUntil([&] { return wizard.currentPage() == CertificateInfoModal::PageResetPin; }, 15000));
    saveScreenshot(&wizard, "pin-reset-new-pin-page");

    widget<QLineEdit>(&wizard, "itxt_reset_NewPin1")->setText("2468");
    widget<QLineEdit>(&wizard, "itxt_reset_NewPin2")->setText("2469");
    widget<QPushButton>(&wizard, "btn_reset_ResetPin")->click();
    EXPECT_EQ(labelText(&wizard, "lbl_reset_err_pin2").toStdString(), "Girmiş olduğunuz PIN değerleri uyumsuz");
    widget<QLineEdit>(&wizard, "itxt_reset_NewPin1")->setText("246");
    // Now 246 stands against 2469, so the entries are both too short and different; the length
    // message must still appear.
    widget<QPushButton>(&wizard, "btn_reset_ResetPin")->click();
    EXPECT_EQ(labelText(&wizard, "lbl_reset_err_pin1").toStdString(), "PIN en az 4 rakamdan oluşmalıdır");
    // Both faulty entries are caught locally, before the security-officer PIN is requested.
    EXPECT_EQ(requestsTo(portal, kSoPin), 0u);

    // The card refuses the first security-officer PIN: an error, and no second try on its own.
    CardSimulator::clearLog(AKIS_READER);
    widget<QLineEdit>(&wizard, "itxt_reset_NewPin1")->setText("2468");
    widget<QLineEdit>(&wizard, "itxt_reset_NewPin2")->setText("2468");
    widget<QPushButton>(&wizard, "btn_reset_ResetPin")->click();
    // Checked before the event loop runs again: the button is locked during the reset, and its
    // release marks the end for the wait below.
    EXPECT_FALSE(widget<QPushButton>(&wizard, "btn_reset_ResetPin")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return widget<QPushButton>(&wizard, "btn_reset_ResetPin")->isEnabled(); }, 15000));
    // The serial number is sent as hexadecimal, whereas the ckaid above was Base64.
    EXPECT_EQ(lastBody(portal, kSoPin).value("SerialNumber").toString().toStdString(),
              serial.toHex().toStdString());
    const std::string refused = labelText(&wizard, "lbl_reset_err").toStdString();
    // rfind with position 0 matches only at the start, so the error code after the prefix is left
    // open.
    EXPECT_EQ(refused.rfind("Hata oluştu. Hata kodu: ", 0), 0u) << refused;
    EXPECT_FALSE(widget<QProgressBar>(&wizard, "pb_reset_pin")->isVisible());
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageResetPin);
    saveScreenshot(&wizard, "pin-reset-refused");
    // The condition is never true, so the full 500 ms pass and an automatic second request would
    // have time to show up.
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(requestsTo(portal, kSoPin), 1u);
    EXPECT_EQ(countCommands(loggedCommands(AKIS_READER), "00200082"), 1) << "one SO PIN try presented";
    // The refused attempt leaves the user PIN blocked.
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pinTries").toInt(), 0);

    // The new PIN is not typed again: the fields still hold 2468, and this click draws the second
    // scripted reply, which the card accepts.
    widget<QPushButton>(&wizard, "btn_reset_ResetPin")->click();
    ASSERT_TRUE(waitUntil([&] { return wizard.currentPage() == CertificateInfoModal::PageChangePinSuccessful; }, 15000));
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pin").toString(), "2468");
    EXPECT_EQ(labelText(&wizard, "lbl_chpinsucc_certificateHolderCN").toStdString(), "Reset Holder");
    saveScreenshot(&wizard, "pin-reset-successful");
    widget<QPushButton>(&wizard, "btn_chpinsucc_back")->click();
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageConnectedDevices);

    // Buffered records must be in the file before it is read, or a missing secret would prove
    // nothing.
    el::Loggers::flushAll();
    for (const char *secret : {"40719283", "87654321", "012345", "2468"})
        EXPECT_EQ(log.countContaining(secret), 0) << secret << "\n" << log.dump();
    const QByteArray file = readFile(libraryLogFile());
    for (const char *secret : {"40719283", "87654321"})
        EXPECT_FALSE(file.contains(secret)) << secret;
}

// The click fails while reading the card, so the error is already on the label when it returns,
// and the send button stays usable for another try.
TEST_F(WizardPinReset, CardReadFailureSendsNothing)
{
    // No card in the reader: the identity cannot be read, so no code is asked for.
    CertificateInfoModal wizard(false, nullptr);
    open(wizard);
    wizard.viewResetPINSendOTP();
    widget<QPushButton>(&wizard, "btn_resetotp_send")->click();
    const std::string text = labelText(&wizard, "lbl_resetotp_err").toStdString();
    EXPECT_EQ(text.rfind("Hata oluştu. Hata kodu: ", 0), 0u) << text;
    EXPECT_TRUE(widget<QPushButton>(&wizard, "btn_resetotp_send")->isEnabled());
    EXPECT_TRUE(wizard.ckaId.isEmpty());
    // Gives a late request time to arrive before the portal's whole list, whatever the path, is
    // checked as empty.
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(portal.requests().empty());
    saveScreenshot(&wizard, "pin-reset-card-unreadable");
}

} // namespace
