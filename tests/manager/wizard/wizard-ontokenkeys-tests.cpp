// Renewal with keys the token makes itself, on SoftHSM2 against the portal stand-in, which
// issues the certificate for the posted public key; the token is read back with pkcs11-tool.

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "fault-module-control.h"
#include "wizard-renewal-fixture.h"

using namespace tolvane::test;

namespace {

// The portal supplies a key ID, the token generates the pair under it, the public key goes to the
// portal and the certificate that comes back is stored under the same ID, after which the renewal
// is finalized. The tests follow this chain from both ends, comparing the bodies the portal
// received with the objects read from the token. One lets it run through, one breaks it at the
// store and resumes it, and one stops it before any key exists.
const QString kCkaId = QStringLiteral("/api/publicservices/GenerateCkaId");
const QString kIssue = QStringLiteral("/api/publicservices/GetAndStoreCertificateWithPublicKey");
const QString kFinalize = QStringLiteral("/api/publicservices/GetAndStoreCertificateFinalize");

class WizardOnTokenKeys : public RenewalOnToken {
protected:
    void SetUp() override
    {
        RenewalOnToken::SetUp();
        // The library name softhsm2 leads to the route on which the token makes its own keys. The
        // wrapper ends SetUp if prepare fails.
        ASSERT_NO_FATAL_FAILURE(prepare("Yenileme", "softhsm2"));
    }

    // Reads one object by type and hex ID and returns its bytes, or an empty array if the file
    // cannot be opened. The file, cert.der or pubkey.der, stays in the test's directory, and the
    // openssl commands below rely on that.
    QByteArray readObject(const char *type, const char *idHex)
    {
        const std::string path = dir.file(std::string(type) + ".der");
        tool(std::string("--read-object --type ") + type + " --id " + idHex + " -o " + path);
        QFile file(QString::fromStdString(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

};

TEST_F(WizardOnTokenKeys, RenewalMakesTheKeysOnTheTokenAndStoresTheCertificateForThem)
{
    // The base64 text stands for the bytes ab cd ef 01, the ID under which all new objects are
    // looked up.
    portal.script(kCkaId, {{200, R"({"isSuccess":true,"Data":{"ckaIdBase64":"q83vAQ=="}})", 0}});
    portal.script(kIssue, {{200, "", 0, true}});
    ASSERT_NO_FATAL_FAILURE(renewToTheSuccessPage());
    saveScreenshot(wizard.get(), "wizard-ontokenkeys-success");

    const std::string objects = tool("--list-objects");
    // The group captures the label without its suffix, so the same stem can be searched for with
    // "-privatekey" and compared with the wizard's keyLabel.
    const QRegularExpression label(QStringLiteral("label:\\s+(Dunvale-[0-9a-f]{32})-publickey"));
    const auto match = label.match(QString::fromStdString(objects));
    ASSERT_TRUE(match.hasMatch()) << objects;
    const std::string stem = match.captured(1).toStdString();
    EXPECT_NE(objects.find(stem + "-privatekey"), std::string::npos) << objects;
    EXPECT_EQ(wizard->keyLabel.toStdString(), stem);
    EXPECT_EQ(wizard->ckaId, QByteArray::fromHex("abcdef01"));

    // The key sent is the token's own, and the stored certificate certifies it under the same CKA_ID.
    const QByteArray tokenKey = readObject("pubkey", "abcdef01");
    // Without this check two empty arrays would compare equal below and hide a missing key.
    ASSERT_FALSE(tokenKey.isEmpty());
    const QJsonObject sent = lastBody(portal, kIssue);
    EXPECT_EQ(QByteArray::fromBase64(sent.value("publicKeyDerBase64").toString().toLatin1()), tokenKey);
    EXPECT_EQ(sent.value("ckaid").toString(), QStringLiteral("q83vAQ=="));
    EXPECT_EQ(sent.value("identityNumber").toString(), QStringLiteral("12345678950"));
    const QByteArray stored = readObject("cert", "abcdef01");
    ASSERT_FALSE(stored.isEmpty());
    const std::string certPath = dir.file("cert.der");
    const std::string keyPath = dir.file("cert-key.der");
    std::string output;
    // openssl writes the certificate's public key as DER, the form in which the token's key was
    // read, so the two can be compared byte by byte.
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + certPath + " -pubkey -noout | openssl pkey -pubin -outform DER -out " +
                             keyPath,
                         &output),
              0)
        << output;
    QFile certKey(QString::fromStdString(keyPath));
    ASSERT_TRUE(certKey.open(QIODevice::ReadOnly));
    EXPECT_EQ(certKey.readAll(), tokenKey);
    EXPECT_EQ(lastBody(portal, QStringLiteral("/api/publicservices/GetAndStoreCertificateFinalize")).value("identityNumber").toString(), QStringLiteral("12345678950"));
    EXPECT_NE(objects.find("ID:         07"), std::string::npos) << "the old certificate stays until deleted";
}

TEST_F(WizardOnTokenKeys, RefusedStoreIsRetriedWithTheConfirmedCertificate)
{
    // The token behind the fault module, which refuses the certificate object once.
    FaultModuleConfig *faults = resetFaultModule();
    // The driver path changes after prepare, so the slot is looked up again through the new
    // module, and the wizard is given the changed card before the renewal starts.
    card.driverPath = faultModulePath();
    card.slotId = slotOfTokenLabel(card.driverPath, label);
    wizard->viewSmartCardAndCertificateInfo(card, oldCertificate);
    // Only certificate objects are refused. The login and the key generation still work, so the
    // run gets as far as the store.
    faults->createFailClass = CKO_CERTIFICATE;
    faults->createRv = CKR_DEVICE_ERROR;
    portal.script(QStringLiteral("/api/publicservices/CheckIdentityProofV2"), {{200, R"({"isSuccess":true})", 0}});
    portal.script(kFinalize, {{200, R"({"isSuccess":true})", 0}});
    portal.script(kCkaId, {{200, R"({"isSuccess":true,"Data":{"ckaIdBase64":"q83vAQ=="}})", 0}});
    portal.script(kIssue, {{200, "", 0, true}});
    // The shared helper expects to reach the success page, so the steps up to the PIN are made
    // here one by one.
    wizard->startRenewalIdentityCheck(card, oldCertificate);
    ASSERT_TRUE(settled());
    ASSERT_EQ(wizard->currentPage(), CertificateInfoModal::PageVerifyPin);
    widget<QLineEdit>(wizard.get(), "itxt_verifypin_NewPin")->setText(QStringLiteral("4321"));
    widget<QPushButton>(wizard.get(), "btn_verifypin_VerifyPIN")->click();
    auto *retry = widget<QPushButton>(wizard.get(), "btn_keypair_Retry");
    // This single wait covers the PIN check, the key generation, the portal requests and the
    // refused store, hence the long limit.
    ASSERT_TRUE(waitUntil([&] { return retry->isVisible(); }, 120000))
        << labelText(wizard.get(), "lbl_keypair_errMsg").toStdString();
    // The module's return value is shown in decimal: CKR_DEVICE_ERROR is 0x30, so the text ends in
    // 48.
    EXPECT_EQ(labelText(wizard.get(), "lbl_keypair_errMsg"),
              QStringLiteral("Sertifika yüklenirken bir hata ile karşılaşıldı. Hata kodu: ") +
                  QString::number(CKR_DEVICE_ERROR));
    EXPECT_EQ(tool("--list-objects --type cert").find("ID:         abcdef01"), std::string::npos);
    saveScreenshot(wizard.get(), "wizard-ontokenkeys-store-refused");

    // The setting is changed through the pointer while the wizard keeps its state, so the retry
    // continues the same renewal.
    faults->createRv = CKR_OK;
    retry->click();
    ASSERT_TRUE(waitUntil([&] { return wizard->currentPage() == CertificateInfoModal::PageStoreKeyPairCertSucc; },
                          60000))
        << labelText(wizard.get(), "lbl_keypair_errMsg").toStdString();
    EXPECT_EQ(requestsTo(portal, kIssue), 1u) << "stored without asking the portal again";
    EXPECT_EQ(requestsTo(portal, kFinalize), 1u);
    // The stored certificate is the one the portal confirmed, for the token's new key.
    readObject("cert", "abcdef01");
    std::string serial;
    // openssl prints the serial in hex as "serial=1F", while the portal was sent a decimal number.
    // Python takes the part after the equals sign and converts it, here to 31.
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + dir.file("cert.der") +
                             " -noout -serial | /usr/bin/python3 -c 'import sys; print(int(sys.stdin.read().split(\"=\")[1], 16))'",
                         &serial),
              0)
        << serial;
    EXPECT_EQ(QString::fromStdString(serial).trimmed(), lastBody(portal, kFinalize).value("certSerialNumber").toString());
    const QByteArray sent =
        QByteArray::fromBase64(lastBody(portal, kIssue).value("publicKeyDerBase64").toString().toLatin1());
    // The token's key is still the one sent before the refusal, so the retry did not generate
    // another pair.
    EXPECT_EQ(readObject("pubkey", "abcdef01"), sent);
}

TEST_F(WizardOnTokenKeys, NothingIsGeneratedWithoutACkaIdAndATokenRefusalShowsItsCode)
{
    wizard->pin = QStringLiteral("4321");
    const size_t before = tool("--list-objects").size();
    // The ID is missing, empty, or made only of characters outside the base64 alphabet, which Qt
    // skips, leaving no bytes. Each must stop the renewal before the token is used.
    for (const char *reply : {R"({"isSuccess":true,"Data":{}})", R"({"isSuccess":true,"Data":{"ckaIdBase64":""}})",
                              R"({"isSuccess":true,"Data":{"ckaIdBase64":"@@"}})"}) {
        portal.script(kCkaId, {{200, reply, 0}});
        wizard->viewCreateKeyPairAndCertificate();
        ASSERT_TRUE(settled());
        EXPECT_FALSE(wizard->isGeneratingKeys());
        EXPECT_EQ(labelText(wizard.get(), "lbl_keypair_errMsg"), QStringLiteral("Sunucudan anahtar kimliği alınamadı."))
            << reply;
    }
    EXPECT_EQ(tool("--list-objects").size(), before);
    EXPECT_EQ(requestsTo(portal, kIssue), 0u);

    wizard->viewCreateKeyPairAndCertificate();
    ASSERT_TRUE(settled());
    wizard->pin = QStringLiteral("9999");
    // The decoded ID is handed over directly, as bytes 01 02, so the generation starts with the
    // wrong PIN set just before and the login is what fails.
    wizard->visualDownloadedCkaId(QByteArray::fromHex("0102"));
    ASSERT_TRUE(waitUntil([&] { return !wizard->isGeneratingKeys(); }, 60000));
    // The worker's own code of the refused login: 27, a wrong PIN.
    EXPECT_EQ(labelText(wizard.get(), "lbl_keypair_errMsg"),
              QStringLiteral("Anahtar çifti oluşturulurken bir hata ile karşılaşıldı. Hata kodu: 27"));
    // The refused login comes before any object is made, so the token is as it was and no public
    // key reaches the portal.
    EXPECT_EQ(tool("--list-objects").size(), before);
    EXPECT_EQ(requestsTo(portal, kIssue), 0u);
}

} // namespace
