// What the wizard reads of a real token (SoftHSM2): the certificate record sent to the portal
// for pricing, checked against openssl, and saving the selected certificate.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "next-modal.h"
#include "softhsm-fixture.h"
#include "token-slots.h"
#include "velk-smartcard.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

// Runs a shell command and returns its output without trailing newlines and spaces, so that it
// compares directly with a field of the record. A failing command is recorded with EXPECT, which
// does not stop the test; the caller then goes on with whatever was printed.
std::string commandOutput(const std::string &command)
{
    std::string output;
    EXPECT_EQ(runCommand(command, &output), 0) << command << "\n" << output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

// Sets up one token with one key pair and certificate, and fills the card record by hand with the
// values the wizard gets as its selection.
class WizardToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureWidgetsApplication();
        useFreshSettings(dir);
        ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
        hsm.addToken("Wizard Token", "12345678", "4321");
        HsmCertificateOptions options;
        options.commonName = "Wizard Holder";
        options.subjectSerialNumber = "12345678950";
        // The length is given with the bytes because the id is binary: here the single byte 05.
        stored = hsm.addKeyPairWithCertificate("Wizard Token", "signer", QByteArray("\x05", 1), options);
        ASSERT_EQ(velk::x509::buildCertificateFromData(stored.der, &certificate), 0);
        card.tokenLabel = "Wizard Token";
        card.library = "softhsm2";
        // SoftHSM2 picks the slot number itself when a token is initialised, so it is looked up by
        // label and not assumed.
        card.slotId = slotOfTokenLabel(QString::fromLatin1(SoftHsmFixture::modulePath()), "Wizard Token");
    }

    TempDir dir;
    SoftHsmFixture hsm;
    HsmCertificate stored;
    velk::x509::Certificate certificate;
    velk::kxsigner::pkcs11::PKCS11Card card;
};

TEST_F(WizardToken, CertificateRecordIdentifiesTokenComputerAndHolder)
{
    CertificateInfoModal wizard(false, nullptr);
    const QString text = wizard.getCertificateFingerprint(card, certificate);
    // Text that is not a JSON array yields an empty array here, so the size check below also
    // catches malformed output.
    const QJsonArray records = QJsonDocument::fromJson(text.toUtf8()).array();
    ASSERT_EQ(records.size(), 1) << text.toStdString();
    const QJsonObject record = records.at(0).toObject();

    const std::string pem = shellQuote(stored.certificatePath);
    // openssl prints the serial as upper-case hexadecimal after "serial=", so the record must hold
    // the same digits in the same case.
    const std::string serial = commandOutput("openssl x509 -noout -serial -in " + pem); // serial=ABCD...
    EXPECT_EQ("serial=" + record.value("serialNumber").toString().toStdString(), serial);
    // sep_multiline puts each part of the issuer name on a line of its own and sname gives the
    // short keys; sed then keeps the CN value, so a line "    CN=Some CA" becomes "Some CA".
    const std::string issuer = commandOutput("openssl x509 -noout -issuer -nameopt sep_multiline,sname -in " + pem +
                                             " | sed -n 's/^ *CN=//p'");
    EXPECT_EQ(record.value("caName").toString().toStdString(), issuer);
    EXPECT_EQ(record.value("certKey").toString(),
              record.value("serialNumber").toString() + QLatin1Char('|') + record.value("caName").toString());
    // The holder digest: HMAC-SHA256 of the identity number under the compiled-in key.
    const std::string digest =
        commandOutput("printf 12345678950 | openssl dgst -sha256 -hmac qorimflatvenpsy | sed 's/^.*= //'");
    // printf adds no newline, which would change the digest. sed drops everything up to "= ",
    // leaving the hexadecimal digits.
    EXPECT_EQ(record.value("tcknHolderId").toString().toStdString(), digest);
    EXPECT_EQ(record.value("computerID").toString(), wizard.getComputerFingerPrint());
    // softhsm2-util prints a token's serial number before its label, so awk remembers the latest
    // serial and prints it on reaching the wanted label.
    const std::string tokenSerial = commandOutput(
        "softhsm2-util --show-slots | awk '/Serial number:/{serial=$3} /Label: *Wizard Token/{print serial; exit}'");
    // Without this check two empty strings would pass as equal below.
    EXPECT_FALSE(tokenSerial.empty());
    EXPECT_EQ(record.value("tokenSerial").toString().toStdString(), tokenSerial);
    EXPECT_EQ(record.value("deviceID").toString().toStdString(), tokenSerial);
}

TEST_F(WizardToken, SavedCertificateIsTheDerOfTheSelectedOne)
{
    CertificateInfoModal wizard(false, nullptr);
    wizard.show();
    wizard.viewSmartCardAndCertificateInfo(card, certificate);
    const QString target = QString::fromStdString(dir.file("saved.crt"));
    bool answered = false;
    {
        // Has to be in place before the click: click() does not return until the file dialog is
        // closed, so the answer must come from within.
        const auto answer = onNextModal<QFileDialog>([&](QFileDialog *dialog) {
            answered = true;
            EXPECT_EQ(dialog->windowTitle().toStdString(), "Sertifikayı Kaydet");
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(target);
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        widget<QPushButton>(&wizard, "btn_conn_SaveCertificate")->click();
    }
    ASSERT_TRUE(answered);
    std::string output;
    // The saved DER is turned into PEM and compared byte for byte with the stored file. The
    // pipeline's status is that of cmp, and a file openssl cannot read gives cmp empty input,
    // which differs too.
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + shellQuote(target.toStdString()) + " -outform PEM | cmp - " +
                             shellQuote(stored.certificatePath),
                         &output),
              0)
        << output;
}

} // namespace
