// Certificate deletion of the wizard on SoftHSM2, with pkcs11-tool as the independent view of
// the token's objects.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include "next-modal.h"
#include "softhsm-fixture.h"
#include "token-test-support.h"
#include "token-slots.h"
#include "velk-smartcard.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

// Kind and CKA_ID of every object on the token, sorted, as pkcs11-tool lists them.
std::vector<std::string> objectsOn(const SoftHsmFixture &hsm, const std::string &token = "Wizard Token")
{
    std::vector<std::string> objects;
    // The kind is cut before " Object", so "Private Key Object" with ID 05 becomes "Private
    // Key/05". A kind without that word is kept whole, as substr() then takes everything.
    for (const ToolObject &object : toolObjects(hsm, token))
        objects.push_back(object.kind.substr(0, object.kind.find(" Object")) + "/" + object.id);
    // Sorted because the order of the listing is of no interest. Duplicates stay in, so two key
    // pairs under one CKA_ID show up as two entries each.
    std::sort(objects.begin(), objects.end());
    return objects;
}

// Answers the next question box with the button; `seen` once it was asked. Keep the result
// until the click that asks has returned.
std::unique_ptr<QTimer> answerQuestion(bool *seen, QMessageBox::StandardButton answer)
{
    // `seen` is written when the box appears, so it has to outlive the timer. It is only ever set
    // to true; a caller that uses it again resets it first.
    return onNextModal<QMessageBox>([seen, answer](QMessageBox *box) {
        *seen = true;
        EXPECT_EQ(box->windowTitle().toStdString(), "e-İmza Sertifikası Silinmesi");
        box->button(answer)->click();
    });
}

// Each test starts with a fresh token holding one key pair with its certificate, and with the
// wizard showing that certificate.
class WizardDelete : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application has to exist before any widget is made, and settings and smart card
        // configuration are in place before the wizard is built.
        ensureWidgetsApplication();
        useFreshSettings(dir);
        ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
        // 4321 is the user PIN, the one the tests type into the wizard.
        hsm.addToken("Wizard Token", "12345678", "4321");
        HsmCertificateOptions options;
        options.commonName = "Delete Holder";
        // The CKA_ID is the single byte 05, which the listing shows as "/05". The length is given
        // explicitly, so the byte array holds that one byte and no terminator.
        old = hsm.addKeyPairWithCertificate("Wizard Token", "old", QByteArray("\x05", 1), options);
        // Built from the DER data of the certificate on the token, so the wizard is asked to
        // delete exactly the object stored there.
        ASSERT_EQ(velk::x509::buildCertificateFromData(old.der, &certificate), 0);
        card.tokenLabel = "Wizard Token";
        card.terminal = "SoftHSM Slot";
        card.library = "softhsm2";
        card.driverPath = QString::fromLatin1(SoftHsmFixture::modulePath());
        // Looked up by label, because SoftHSM gives a token its slot number when it is initialised
        // and the number cannot be known in advance.
        card.slotId = slotOfTokenLabel(card.driverPath, "Wizard Token");
        wizard = std::make_unique<CertificateInfoModal>(false, nullptr);
        wizard->show();
        wizard->viewSmartCardAndCertificateInfo(card, certificate);
    }

    // Confirms the question and waits for the worker's result.
    void deleteWith(const char *button, bool *asked)
    {
        {
            // The inner scope drops the timer as soon as the click has returned. The closing box
            // is a QMessageBox too and has to stay open for doneBox(), so the timer must not be
            // there to answer it.
            const auto answer = answerQuestion(asked, QMessageBox::Yes);
            widget<QPushButton>(wizard.get(), button)->click();
        }
        // The deletion runs on after the click, and isDeleting() turns false when the worker is
        // done. The closing box may appear slightly later, so callers wait for it separately.
        ASSERT_TRUE(waitUntil([&] { return !wizard->isDeleting(); }, 60000));
    }

    // The visible message box, or null if there is none. It looks only once and does not wait, so
    // callers expecting a box poll it.
    static QMessageBox *doneBox()
    {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible())
                return box;
        return nullptr;
    }

    // Members are destroyed in reverse order: the wizard goes first, while the token and the
    // folder it works on still exist.
    TempDir dir;
    SoftHsmFixture hsm;
    HsmCertificate old;
    velk::x509::Certificate certificate;
    velk::kxsigner::pkcs11::PKCS11Card card;
    std::unique_ptr<CertificateInfoModal> wizard;
};

// Goes through the refusals before the deletion that succeeds, since each refusal has to leave the
// token untouched for the next step.
TEST_F(WizardDelete, PageChecksThePinAsksAndRemovesTheCertificateWithItsKeys)
{
    wizard->viewDeleteCertificate();
    ASSERT_EQ(wizard->currentPage(), CertificateInfoModal::PageDeleteCertificate);
    EXPECT_EQ(labelText(wizard.get(), "lbl_deletecert_certificateHolderCN").toStdString(), "Delete Holder");
    EXPECT_FALSE(widget<QProgressBar>(wizard.get(), "pb_deletecertificate")->isVisible());
    saveScreenshot(wizard.get(), "delete-page");

    // No PIN: a text, and no question.
    bool asked = false;
    {
        // The answer is prepared although no question should come: if one did, it would be
        // declined and noted in `asked` instead of blocking the test.
        const auto answer = answerQuestion(&asked, QMessageBox::No);
        widget<QPushButton>(wizard.get(), "btn_deleteCertificate_VerifyPIN")->click();
        EXPECT_EQ(labelText(wizard.get(), "lbl_deletecert_err").toStdString(), "Lütfen PIN kodunu giriniz");
        // Keeps the timer alive for a while after the click, so that a question asked late would
        // still be noticed.
        waitUntil([] { return false; }, 600);
    }
    EXPECT_FALSE(asked);

    // Declined: nothing starts.
    widget<QLineEdit>(wizard.get(), "itxt_deleteCert_PIN")->setText("4321");
    {
        const auto answer = answerQuestion(&asked, QMessageBox::No);
        widget<QPushButton>(wizard.get(), "btn_deleteCertificate_VerifyPIN")->click();
    }
    EXPECT_TRUE(asked);
    // Checked right after the click: once the question is declined, no worker may have been
    // started.
    EXPECT_FALSE(wizard->isDeleting());
    EXPECT_FALSE(widget<QProgressBar>(wizard.get(), "pb_deletecertificate")->isVisible());

    // A wrong PIN: the token's code, nothing destroyed.
    const std::vector<std::string> before = objectsOn(hsm);
    // The starting point is fixed first. Without it, the comparison after the wrong PIN would also
    // hold for a token that was empty all along.
    ASSERT_EQ(before, (std::vector<std::string>{"Certificate/05", "Private Key/05", "Public Key/05"}));
    widget<QLineEdit>(wizard.get(), "itxt_deleteCert_PIN")->setText("9999");
    // Still true from the declined question, so it is reset to show that the question comes again.
    asked = false;
    deleteWith("btn_deleteCertificate_VerifyPIN", &asked);
    EXPECT_TRUE(asked);
    EXPECT_EQ(labelText(wizard.get(), "lbl_deletecert_err").toStdString(), "Hata oluştu. Hata kodu: 27");
    EXPECT_FALSE(widget<QProgressBar>(wizard.get(), "pb_deletecertificate")->isVisible());
    // Seen from outside by pkcs11-tool: the certificate and both keys are still there.
    EXPECT_EQ(objectsOn(hsm), before);
    saveScreenshot(wizard.get(), "delete-wrong-pin");

    widget<QLineEdit>(wizard.get(), "itxt_deleteCert_PIN")->setText("4321");
    deleteWith("btn_deleteCertificate_VerifyPIN", &asked);
    // All three objects under the CKA_ID are gone, the keys along with the certificate.
    EXPECT_TRUE(objectsOn(hsm).empty());
    QMessageBox *box = nullptr;
    // Polled because the box can open after isDeleting() has turned false. The assignment inside
    // the predicate leaves the box for the checks below, and ASSERT prevents the use of a null
    // pointer.
    ASSERT_TRUE(waitUntil([&] { return (box = doneBox()) != nullptr; }, PatientMs));
    EXPECT_EQ(box->windowTitle().toStdString(), "İşlem tamamlandı");
    EXPECT_EQ(box->text().toStdString(), "Sertifika ve ilgili anahtarlar silindi.");
    saveScreenshot(box, "delete-done-box");
    box->button(QMessageBox::Ok)->click();
    // Closing the box leads away from the page by way of a new listing of the cards. Either sign
    // is accepted, as the listing may still run or already be over.
    EXPECT_TRUE(wizard->isListing() || wizard->currentPage() != CertificateInfoModal::PageDeleteCertificate);
    // The listing has to end before the next page is opened by hand, or its result could replace
    // that page.
    waitUntil([&] { return !wizard->isListing(); }, 60000);

    // Deleting it again finds nothing: an error, not a success.
    wizard->viewSmartCardAndCertificateInfo(card, certificate);
    wizard->viewDeleteCertificate();
    widget<QLineEdit>(wizard.get(), "itxt_deleteCert_PIN")->setText("4321");
    deleteWith("btn_deleteCertificate_VerifyPIN", &asked);
    EXPECT_EQ(labelText(wizard.get(), "lbl_deletecert_err").toStdString(), "Hata oluştu. Hata kodu: 516");
    // No closing box either: the error text is the only outcome.
    EXPECT_EQ(doneBox(), nullptr);
    saveScreenshot(wizard.get(), "delete-nothing-found");
}

// Runs the deletion on the page after a renewal for both ways the new key pair can be stored, and
// checks that the new certificate stays.
TEST_F(WizardDelete, AfterARenewalOnlyTheOldCertificateGoes)
{
    // The renewal's key pair and certificate under the old CKA_ID (keys imported under the
    // card's CKA_ID), or under one of their own (keys made on the token under the portal's); the
    // closing text tells whether keys went.
    struct Case {
        const char *token;
        QByteArray newId;
        std::vector<std::string> left;
        const char *done;
    };
    // Each token starts with six objects. With a shared CKA_ID the keys cannot be told apart, so
    // only the old certificate goes and five remain. With an ID of its own the new set is left
    // alone, and the old three go.
    const Case cases[] = {
        {"Shared Id", QByteArray("\x05", 1),
         {"Certificate/05", "Private Key/05", "Private Key/05", "Public Key/05", "Public Key/05"},
         "Eski sertifika silindi; yeni anahtar çifti kartta korundu."},
        {"Own Id", QByteArray("\x06", 1), {"Certificate/06", "Private Key/06", "Public Key/06"},
         "Sertifika ve ilgili anahtarlar silindi."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.token);
        // Each case has a token of its own, so nothing left by the previous case enters the
        // listing.
        hsm.addToken(k.token, "12345678", "4321");
        HsmCertificateOptions options;
        options.commonName = "Delete Holder";
        // Both certificates name the same holder, so the name cannot decide which one goes. The
        // labels "old" and "new" serve the check with pkcs11-tool further down.
        const HsmCertificate replaced = hsm.addKeyPairWithCertificate(k.token, "old", QByteArray("\x05", 1), options);
        const HsmCertificate renewed = hsm.addKeyPairWithCertificate(k.token, "new", k.newId, options);
        ASSERT_EQ(objectsOn(hsm, k.token).size(), 6u);
        velk::x509::Certificate old;
        ASSERT_EQ(velk::x509::buildCertificateFromData(replaced.der, &old), 0);
        // A copy of the fixture's card: library and driver path stay the same, and only the
        // token's label and slot differ.
        velk::kxsigner::pkcs11::PKCS11Card renewedCard = card;
        renewedCard.tokenLabel = k.token;
        renewedCard.slotId = slotOfTokenLabel(card.driverPath, k.token);
        wizard->viewSmartCardAndCertificateInfo(renewedCard, old);
        // No renewal runs here, so the PIN and the CKA_ID it would leave behind are set directly.
        wizard->pin = "4321";
        wizard->ckaId = k.newId; // as the renewal left it
        bool asked = false;
        deleteWith("btn_keypairsucc_deleteCertificate", &asked);
        EXPECT_TRUE(asked);
        EXPECT_FALSE(labelText(wizard.get(), "lbl_keypairsucc_errMsg").startsWith("Hata"))
            << labelText(wizard.get(), "lbl_keypairsucc_errMsg").toStdString();
        EXPECT_EQ(objectsOn(hsm, k.token), k.left);
        std::string output;
        // Prints two serial numbers, one per line: that of the certificate labelled "new" read
        // back from the token, and that of the renewed certificate's own file. Joined by &&, so a
        // failure of one command fails the whole.
        ASSERT_EQ(runCommand(std::string("pkcs11-tool --module ") + SoftHsmFixture::modulePath() + " --token-label '" +
                                 k.token + "' --read-object --type cert --label new -o " + dir.file("left.der") +
                                 " && openssl x509 -inform DER -in " + dir.file("left.der") +
                                 " -noout -serial && openssl x509 -in " + renewed.certificatePath + " -noout -serial",
                             &output),
                  0)
            << output;
        // "serial=0A" twice, each with its newline, splits into two equal halves. Without any
        // newline, npos + 1 wraps to 0, the first half is empty and the comparison fails for
        // output that is not empty.
        const auto newline = output.find('\n');
        EXPECT_EQ(output.substr(0, newline + 1), output.substr(newline + 1)) << "the renewed certificate stays";
        QMessageBox *box = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (box = doneBox()) != nullptr; }, PatientMs));
        EXPECT_EQ(box->windowTitle().toStdString(), "İşlem tamamlandı");
        EXPECT_EQ(box->text().toStdString(), k.done);
        // Named after the case, "shared" for CKA_ID 05 and "own" otherwise, so the second round
        // does not overwrite the first picture.
        saveScreenshot(box, std::string("delete-after-renewal-") + (k.newId == QByteArray("\x05", 1) ? "shared" : "own") +
                                "-id-box");
        box->button(QMessageBox::Ok)->click();
        // The next round uses the same wizard, so the listing started by closing the box has to be
        // over first.
        waitUntil([&] { return !wizard->isListing(); }, 60000);
    }
}

} // namespace
