// PIN reset of the wizard on the rig: the portal stand-in sends and verifies the code and hands
// out the security-officer PIN; the AKIS card in the simulator takes it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "card-simulator-client.h"
#include "log-record-capture.h"
#include "velk-akis-personalisation.h"
#include "velk-akis-pin.h"
#include "wizard-rig-fixture.h"

using namespace tolvane::test;

namespace {

// Takes a blocked card through the wizard's PIN reset: a one-time code is sent and verified, the
// security-officer PIN is fetched from the portal, and the card gets a new user PIN. The portal's
// answers are scripted before the click that asks for them and are used up in order, so a refusal
// can be followed by a success on the same path. Tests compare what the portal received with the
// identity read from the card, and what the simulator holds with what was typed. Further tests
// cover a card that cannot be read and an expired code.
constexpr int AKIS_READER = WizardOnRigCard::AkisReader;
const QString kSend = QStringLiteral("/api/PublicServices/SendOTPForPinReset");
const QString kVerify = QStringLiteral("/api/PublicServices/VerifyOTPForPinReset");
const QString kSoPin = QStringLiteral("/api/PublicServices/GetTokenPin");

class WizardPinReset : public WizardOnRigCard {
protected:
    // Inserts no card itself, so a test can also open the wizard on an empty reader.
    CertificateInfoModal &open()
    {
        return openWizard(rigCard(), makeWizardCertificate(dir, "holder", "Reset Holder", "4712", 300));
    }

    // Reads exactly six characters, so a shorter code has to be padded: "01234 " puts a blank in
    // the sixth cell. The cells are numbered from 1, the characters from 0.
    static void typeCode(CertificateInfoModal &modal, const char *code)
    {
        for (int i = 0; i < 6; ++i) {
            const std::string name = "itxt_resetotp_cell_" + std::to_string(i + 1);
            widget<QLineEdit>(&modal, name.c_str())->setText(QString(QLatin1Char(code[i])));
        }
    }
};

// Runs the whole reset on one card and one wizard. The steps build on each other: the scripted
// replies, the page reached and the card's blocked state carry over from one to the next.
TEST_F(WizardPinReset, BlockedCardGetsItsNewPinAndTheSoPinIsNeverLoggedOrResent)
{
    insertCard(AKIS_READER, akisCard({c().rsa}, {{"pinTries", 1}, {"soPin", "40719283"}}));
    // With one try left, a single wrong PIN is enough to block the card.
    ASSERT_EQ(velk::kxsigner::pcsc::changePin(slot, "0000", "5678"), 27u); // blocks the user PIN
    QByteArray serial;
    QByteArray ckaId;
    // Reads the card's identity without the wizard, to have something independent to compare the
    // portal requests with.
    ASSERT_EQ(velk::kxsigner::pcsc::checkIfSmartCardIsPersonalized(slot, &serial, &ckaId), 0u);
    ASSERT_FALSE(serial.isEmpty());

    portal.script(kSend, {{200, R"({"isSuccess":true})", 0}});
    // The same code is sent twice below: the first answer refuses it, the second accepts it.
    portal.script(kVerify, {{200, R"({"isSuccess":false,"errCode":"OTP403","errMsg":"wrong"})", 0},
                            {200, R"({"isSuccess":true})", 0}});
    // First a security-officer PIN the card refuses, then the card's own one.
    portal.script(kSoPin, {{200, R"({"isSuccess":true,"Data":87654321})", 0},
                           {200, R"({"isSuccess":true,"Data":40719283})", 0}});

    // Has to exist before the wizard is opened, so that the search for secrets at the end covers
    // the whole run.
    LogRecordCapture log;
    CertificateInfoModal &modal = open();
    widget<QPushButton>(&modal, "btn_conn_ResetPIN")->click();
    ASSERT_EQ(modal.currentPage(), CertificateInfoModal::PageResetOtp);
    EXPECT_EQ(labelText(&modal, "lbl_resetotp_certificateHolderCN").toStdString(), "Reset Holder");
    // The cells and the verify button stay locked until a code has been sent.
    EXPECT_FALSE(widget<QLineEdit>(&modal, "itxt_resetotp_cell_1")->isEnabled());
    EXPECT_FALSE(widget<QPushButton>(&modal, "btn_resetotp_verify")->isEnabled());
    saveScreenshot(&modal, "pin-reset-code-page");

    widget<QPushButton>(&modal, "btn_resetotp_send")->click();
    ASSERT_TRUE(waitUntil([&] { return widget<QPushButton>(&modal, "btn_resetotp_verify")->isEnabled(); }, PatientMs));
    // The CKA_ID goes out in Base64, whereas the serial number further down goes out in hex.
    EXPECT_EQ(lastBody(portal, kSend).value("ckaid").toString().toStdString(), ckaId.toBase64().toStdString());
    EXPECT_TRUE(widget<QLineEdit>(&modal, "itxt_resetotp_cell_6")->isEnabled());

    // Five digits are refused before anything is sent.
    typeCode(modal, "01234 ");
    widget<QPushButton>(&modal, "btn_resetotp_verify")->click();
    EXPECT_EQ(labelText(&modal, "lbl_resetotp_err").toStdString(),
              "Cep telefonunuza gelen 6 haneli şifreyi eksiksiz giriniz");
    EXPECT_EQ(requestsTo(portal, kVerify), 0u);

    // A code that starts with 0 is six digits like any other.
    typeCode(modal, "012345");
    widget<QPushButton>(&modal, "btn_resetotp_verify")->click();
    // The five-digit message was in this label a moment ago. The wait works only if the click has
    // cleared it, as the old text would end it at once.
    ASSERT_TRUE(waitUntil([&] { return !labelText(&modal, "lbl_resetotp_err").isEmpty(); }, PatientMs));
    EXPECT_EQ(labelText(&modal, "lbl_resetotp_err").toStdString(),
              "Tek seferlik şifrenizi hatalı girdiniz, lütfen kontrol ediniz.");
    EXPECT_TRUE(widget<QLineEdit>(&modal, "itxt_resetotp_cell_1")->text().isEmpty());
    // Compared as text: sent as a number, the code would have lost its leading 0.
    EXPECT_EQ(lastBody(portal, kVerify).value("VerificationCode").toString().toStdString(), "012345");
    saveScreenshot(&modal, "pin-reset-wrong-code");

    typeCode(modal, "012345");
    widget<QPushButton>(&modal, "btn_resetotp_verify")->click();
    ASSERT_TRUE(waitUntil([&] { return modal.currentPage() == CertificateInfoModal::PageResetPin; }, PatientMs));
    saveScreenshot(&modal, "pin-reset-new-pin-page");

    widget<QLineEdit>(&modal, "itxt_reset_NewPin1")->setText("246813");
    widget<QLineEdit>(&modal, "itxt_reset_NewPin2")->setText("246814");
    widget<QPushButton>(&modal, "btn_reset_ResetPin")->click();
    EXPECT_EQ(labelText(&modal, "lbl_reset_err_pin2").toStdString(), "Girmiş olduğunuz PIN değerleri uyumsuz");
    // The second field still holds 246814, so the entries differ as well. The length of the first
    // one is told before the mismatch.
    widget<QLineEdit>(&modal, "itxt_reset_NewPin1")->setText("246");
    widget<QPushButton>(&modal, "btn_reset_ResetPin")->click();
    EXPECT_EQ(labelText(&modal, "lbl_reset_err_pin1").toStdString(), "PIN en az 4 rakamdan oluşmalıdır");
    // The security-officer PIN is not asked for until both entries have passed.
    EXPECT_EQ(requestsTo(portal, kSoPin), 0u);

    // The card refuses the first security-officer PIN: an error, and no second try on its own.
    CardSimulator::clearLog(AKIS_READER);
    widget<QLineEdit>(&modal, "itxt_reset_NewPin1")->setText("246813");
    widget<QLineEdit>(&modal, "itxt_reset_NewPin2")->setText("246813");
    widget<QPushButton>(&modal, "btn_reset_ResetPin")->click();
    // The disabled button marks the reset as running, and the next line takes its return as the
    // end.
    EXPECT_FALSE(widget<QPushButton>(&modal, "btn_reset_ResetPin")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return widget<QPushButton>(&modal, "btn_reset_ResetPin")->isEnabled(); }, PatientMs));
    EXPECT_EQ(lastBody(portal, kSoPin).value("SerialNumber").toString().toStdString(),
              serial.toHex().toStdString());
    const std::string refused = labelText(&modal, "lbl_reset_err").toStdString();
    EXPECT_EQ(refused.rfind("Hata oluştu. Hata kodu: ", 0), 0u) << refused;
    EXPECT_FALSE(widget<QProgressBar>(&modal, "pb_reset_pin")->isVisible());
    EXPECT_EQ(modal.currentPage(), CertificateInfoModal::PageResetPin);
    saveScreenshot(&modal, "pin-reset-refused");
    // Gives a repeated try time to show up before the requests and commands are counted.
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(requestsTo(portal, kSoPin), 1u);
    // The longer prefix takes in the last header byte, 82, so a VERIFY with another PIN reference
    // is not counted.
    EXPECT_EQ(countCommands(loggedCommands(AKIS_READER), "00200082"), 1) << "one SO PIN try presented";
    // Still 0: the refused attempt has not unblocked the user PIN.
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pinTries").toInt(), 0);
    // Nothing typed was wrong: the new PIN does not stay in the fields.
    for (const char *field : {"itxt_reset_NewPin1", "itxt_reset_NewPin2"})
        EXPECT_TRUE(widget<QLineEdit>(&modal, field)->text().isEmpty()) << field;

    // The PIN has to be typed again because the refusal emptied the fields. This round gets the
    // second scripted answer, 40719283, which is the card's own.
    widget<QLineEdit>(&modal, "itxt_reset_NewPin1")->setText("246813");
    widget<QLineEdit>(&modal, "itxt_reset_NewPin2")->setText("246813");
    widget<QPushButton>(&modal, "btn_reset_ResetPin")->click();
    // A reset ends on the same success page as a PIN change.
    ASSERT_TRUE(waitUntil([&] { return modal.currentPage() == CertificateInfoModal::PageChangePinSuccessful; }, PatientMs));
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pin").toString(), "246813");
    EXPECT_EQ(labelText(&modal, "lbl_chpinsucc_certificateHolderCN").toStdString(), "Reset Holder");
    saveScreenshot(&modal, "pin-reset-successful");
    widget<QPushButton>(&modal, "btn_chpinsucc_back")->click();
    EXPECT_EQ(modal.currentPage(), CertificateInfoModal::PageConnectedDevices);

    // Records still in a buffer would be missing from the log file read below, and a leaked secret
    // could go unseen.
    el::Loggers::flushAll();
    // Secrets long enough that no logged time stamp or CKA_ID holds them by chance.
    for (const char *secret : {"40719283", "87654321", "012345", "246813"})
        EXPECT_EQ(log.countContaining(secret), 0) << secret << "\n" << log.dump();
    const QByteArray file = readFile(libraryLogFile());
    for (const char *secret : {"40719283", "87654321"})
        EXPECT_FALSE(file.contains(secret)) << secret;
}

TEST_F(WizardPinReset, CardReadFailureSendsNothing)
{
    // No card in the reader: the identity cannot be read, so no code is asked for.
    CertificateInfoModal &modal = open();
    modal.viewResetPINSendOTP();
    widget<QPushButton>(&modal, "btn_resetotp_send")->click();
    // Read without waiting: the card is asked during the click, so the error is there when the
    // click returns.
    const std::string text = labelText(&modal, "lbl_resetotp_err").toStdString();
    EXPECT_EQ(text.rfind("Hata oluştu. Hata kodu: ", 0), 0u) << text;
    EXPECT_TRUE(widget<QPushButton>(&modal, "btn_resetotp_send")->isEnabled());
    EXPECT_TRUE(modal.ckaId.isEmpty());
    // Leaves time for a request sent by mistake to arrive, as an empty list right after the click
    // would prove little.
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(portal.requests().empty());
    saveScreenshot(&modal, "pin-reset-card-unreadable");
}

// An expired code is told apart from a wrong one by its errCode, O2 here and OTP403 in the test
// above, and gets its own message.
TEST_F(WizardPinReset, ExpiredCodeIsToldAndANewOneCanBeSent)
{
    insertCard(AKIS_READER, akisCard({c().rsa}, {{"soPin", "40719283"}}));
    portal.script(kSend, {{200, R"({"isSuccess":true})", 0}});
    portal.script(kVerify, {{200, R"({"isSuccess":false,"errCode":"O2","errMsg":"expired"})", 0}});
    CertificateInfoModal &modal = open();
    modal.viewResetPINSendOTP();
    widget<QPushButton>(&modal, "btn_resetotp_send")->click();
    ASSERT_TRUE(waitUntil([&] { return widget<QPushButton>(&modal, "btn_resetotp_verify")->isEnabled(); }, PatientMs));
    // Kept to compare with the second request.
    const QJsonObject firstSend = lastBody(portal, kSend);
    typeCode(modal, "123456");
    widget<QPushButton>(&modal, "btn_resetotp_verify")->click();
    ASSERT_TRUE(waitUntil([&] { return widget<QLabel>(&modal, "lbl_resetotp_err")->isVisible(); }, PatientMs));
    EXPECT_EQ(labelText(&modal, "lbl_resetotp_err").toStdString(),
              "Tek seferlik şifreyi 3 dk içinde girmediniz. Yeni tek seferlik şifreniz gönderilmiştir.");
    for (int i = 1; i <= 6; ++i)
        EXPECT_TRUE(widget<QLineEdit>(&modal, ("itxt_resetotp_cell_" + std::to_string(i)).c_str())->text().isEmpty());
    // The user can ask again from the same page, without starting the reset over.
    EXPECT_TRUE(widget<QPushButton>(&modal, "btn_resetotp_send")->isEnabled());
    saveScreenshot(&modal, "pin-reset-code-expired");

    widget<QPushButton>(&modal, "btn_resetotp_send")->click();
    ASSERT_TRUE(waitUntil([&] { return requestsTo(portal, kSend) == 2u; }, PatientMs));
    // The new request names the same card with the same fields as the first.
    EXPECT_EQ(lastBody(portal, kSend), firstSend);
    EXPECT_EQ(modal.currentPage(), CertificateInfoModal::PageResetOtp);
}

} // namespace
