// PIN change of the wizard on the rig: an AKIS card in the simulator, the card's own PIN state
// read back from the simulator.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "card-simulator-client.h"
#include "wizard-rig-fixture.h"

using namespace tolvane::test;

namespace {

// Drives the wizard's PIN change page from typed entries to the card and back. A test puts a card
// in the simulator, opens the wizard on it with openOn, and runs attempts through typeChange,
// which returns once the wizard is no longer changing the PIN. The outcome is then read from two
// sides: the page and its error label, and the PIN and command log the simulator holds. The log
// has to be cleared after the wizard is opened, so that it counts the commands of the attempts
// alone.
constexpr int AKIS_READER = WizardOnRigCard::AkisReader;
constexpr int EMPTY_READER = 1;

class WizardPin : public WizardOnRigCard {
protected:
    // Opens the wizard on the card view of the rig's card, as if it sat in `reader`, and its certificate.
    CertificateInfoModal &openOn(int reader)
    {
        // The card keeps the rig's own description and gets just another slot, so a test can point
        // the wizard at a reader that holds no card.
        velk::kxsigner::pkcs11::PKCS11Card card = rigCard();
        card.slotId = slotOfRigReader(reader);
        return openWizard(card, makeWizardCertificate(dir, "holder", "PIN Holder", "4711", 300));
    }

    // Replaces all three entries, so an attempt does not depend on what the one before it left. A
    // time-out is recorded as a failure, but the calling test goes on.
    void typeChange(CertificateInfoModal &wizard, const QString &current, const QString &first, const QString &second)
    {
        widget<QLineEdit>(&wizard, "itxtCurrentPin")->setText(current);
        widget<QLineEdit>(&wizard, "itxtNewPin1")->setText(first);
        widget<QLineEdit>(&wizard, "itxtNewPin2")->setText(second);
        widget<QPushButton>(&wizard, "btnChangePin")->click();
        EXPECT_TRUE(waitUntil([&] { return !wizard.isChangingPin(); }, 30000));
    }
};

// The table fixes the order of the checks: current PIN present, then the first new PIN, then the
// second, and the comparison last. So 5678/567 is told as too short, not as a mismatch, and
// abcd/ABCD shows that the comparison minds the case.
TEST_F(WizardPin, EntriesAreCheckedBeforeTheCardIsAsked)
{
    insertCard(AKIS_READER, akisCard({c().rsa}));
    CertificateInfoModal &wizard = openOn(AKIS_READER);
    widget<QPushButton>(&wizard, "btn_conn_ChangePIN")->click();
    ASSERT_EQ(wizard.currentPage(), CertificateInfoModal::PageChangePin);
    EXPECT_EQ(labelText(&wizard, "lbl_chpin_smartcardName").toStdString(), "Rig Reader");
    EXPECT_EQ(labelText(&wizard, "lbl_chpin_certificateHolderCN").toStdString(), "PIN Holder");
    EXPECT_FALSE(widget<QLabel>(&wizard, "lbl_chpin_err")->isVisible());
    saveScreenshot(&wizard, "pin-change-page");

    struct Case {
        const char *current, *first, *second, *text;
    };
    const Case cases[] = {
        {"", "", "", "Lütfen geçerli bir PIN giriniz"},
        {"1234", "", "5678", "Lütfen geçerli bir PIN giriniz"},
        {"1234", "567", "567", "PIN en az 4 rakamdan oluşmalıdır"},
        {"1234", "5678901234", "5678901234", "PIN en fazla 9 rakamdan oluşmalıdır"},
        {"1234", "5678", "", "Lütfen geçerli bir PIN giriniz"},
        {"1234", "5678", "567", "PIN en az 4 rakamdan oluşmalıdır"},
        {"1234", "5678", "5678901234", "PIN en fazla 9 rakamdan oluşmalıdır"},
        {"1234", "5678", "5679", "Girmiş olduğunuz PIN değerleri uyumsuz"},
        {"1234", "abcd", "ABCD", "Girmiş olduğunuz PIN değerleri uyumsuz"},
    };
    // Opening the wizard may talk to the card, so the log is emptied here and the check after the
    // loop covers just the refused entries.
    CardSimulator::clearLog(AKIS_READER);
    for (const Case &k : cases) {
        typeChange(wizard, QString::fromUtf8(k.current), QString::fromUtf8(k.first), QString::fromUtf8(k.second));
        EXPECT_EQ(labelText(&wizard, "lbl_chpin_err").toStdString(), k.text) << k.first << "/" << k.second;
        EXPECT_TRUE(widget<QLabel>(&wizard, "lbl_chpin_err")->isVisible());
        EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageChangePin);
    }
    saveScreenshot(&wizard, "pin-change-mismatch");
    EXPECT_TRUE(loggedCommands(AKIS_READER).empty()) << "nothing reaches the card";
    // Most cases give the right current PIN, so an entry that slipped through could really have
    // changed it.
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pin").toString(), "1234");
}

// One wizard goes through a refusal, a success and a reopened page, so each step also checks what
// the one before it left behind.
TEST_F(WizardPin, ChangeOnTheCard)
{
    insertCard(AKIS_READER, akisCard({c().rsa}));
    CertificateInfoModal &wizard = openOn(AKIS_READER);
    wizard.viewChangePIN();

    // A refused current PIN: the fields keep what was typed, the card keeps its PIN.
    typeChange(wizard, "0000", "5678", "5678");
    EXPECT_EQ(labelText(&wizard, "lbl_chpin_err").toStdString(),
              "Mevcut PIN'ininz doğrulanamadı. Tekrar kontrol ediniz.");
    EXPECT_EQ(widget<QLineEdit>(&wizard, "itxtCurrentPin")->text().toStdString(), "0000");
    EXPECT_EQ(widget<QLineEdit>(&wizard, "itxtNewPin2")->text().toStdString(), "5678");
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pin").toString(), "1234");
    saveScreenshot(&wizard, "pin-change-refused");

    // Letters pass the entry checks; nine characters are the longest new PIN.
    typeChange(wizard, "1234", "56789abcd", "56789abcd");
    // The checks below read the success page, so the test stops here if the change failed.
    ASSERT_EQ(wizard.currentPage(), CertificateInfoModal::PageChangePinSuccessful);
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pin").toString(), "56789abcd");
    // After a change the wizard has to hold the new PIN itself, as the old one no longer opens the
    // card.
    EXPECT_EQ(wizard.pin.toStdString(), "56789abcd");
    EXPECT_EQ(labelText(&wizard, "lbl_chpinsucc_smartcardName").toStdString(), "Rig Reader");
    EXPECT_EQ(labelText(&wizard, "lbl_chpinsucc_certificateHolderCN").toStdString(), "PIN Holder");
    saveScreenshot(&wizard, "pin-change-successful");

    widget<QPushButton>(&wizard, "btn_chpinsucc_back")->click();
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageConnectedDevices);
    wizard.viewChangePIN(); // starts clean
    for (const char *field : {"itxtCurrentPin", "itxtNewPin1", "itxtNewPin2"})
        EXPECT_TRUE(widget<QLineEdit>(&wizard, field)->text().isEmpty()) << field;
    // The refusal at the start of this test was shown in this label.
    EXPECT_FALSE(widget<QLabel>(&wizard, "lbl_chpin_err")->isVisible());
    widget<QPushButton>(&wizard, "btn_chpin_back")->click();
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageConnectedDevices);
}

// The current PIN is wrong on purpose: each VERIFY with a wrong PIN costs the card one try, so two
// changes from one double click would cost two.
TEST_F(WizardPin, DoubleClickSpendsOneTry)
{
    insertCard(AKIS_READER, akisCard({c().rsa}));
    CertificateInfoModal &wizard = openOn(AKIS_READER);
    wizard.viewChangePIN();
    widget<QLineEdit>(&wizard, "itxtCurrentPin")->setText("0000");
    widget<QLineEdit>(&wizard, "itxtNewPin1")->setText("5678");
    widget<QLineEdit>(&wizard, "itxtNewPin2")->setText("5678");
    CardSimulator::clearLog(AKIS_READER);
    auto *button = widget<QPushButton>(&wizard, "btnChangePin");
    postDoubleClick(button);
    QApplication::processEvents();
    // Checked before the test waits for anything, while the change is still running.
    EXPECT_FALSE(button->isEnabled()) << "busy while the card answers";
    ASSERT_TRUE(waitUntil([&] { return !wizard.isChangingPin() && button->isEnabled(); }, 30000));
    // A condition that is never true makes this a plain pause of 500 ms.
    waitUntil([] { return false; }, 500); // a second change would have begun by now
    EXPECT_EQ(countCommands(loggedCommands(AKIS_READER), "0020"), 1) << "one VERIFY";
    EXPECT_EQ(labelText(&wizard, "lbl_chpin_err").toStdString(),
              "Mevcut PIN'ininz doğrulanamadı. Tekrar kontrol ediniz.");
    EXPECT_EQ(CardSimulator::state(AKIS_READER).value("pin").toString(), "1234");
}

TEST_F(WizardPin, CardMissingFromItsSlotShowsTheCode)
{
    // The card sits in the other reader with the PIN typed below. A wizard that ignored its slot
    // would change the PIN there and leave the page.
    insertCard(AKIS_READER, akisCard({c().rsa}));
    CertificateInfoModal &wizard = openOn(EMPTY_READER);
    wizard.viewChangePIN();
    typeChange(wizard, "1234", "5678", "5678");
    const std::string text = labelText(&wizard, "lbl_chpin_err").toStdString();
    // rfind from position 0 tests for a prefix. The size check then asks for some text after it,
    // the error code.
    EXPECT_EQ(text.rfind("PIN değiştirilememektedir: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("PIN değiştirilememektedir: ").size());
    EXPECT_EQ(wizard.currentPage(), CertificateInfoModal::PageChangePin);
    saveScreenshot(&wizard, "pin-change-failed");
}

} // namespace
