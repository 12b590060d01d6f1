// Renewal of an "akisp11" card on SoftHSM2: the portal's key pair imported into the token, the
// certificate for it stored, and a token signature checked with that certificate by openssl.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "wizard-renewal-fixture.h"

using namespace tolvane::test;

namespace {

const QString kForDunvale = QStringLiteral("/api/publicservices/createkeypairfordunvale");
const QString kDownload = QStringLiteral("/api/publicservices/GetAndStoreCertificate");

// The values with the named modulus changed in its last byte: still a number, of another key.
QJsonObject otherModulus(QJsonObject values, const char *name)
{
    QByteArray modulus = QByteArray::fromBase64(values.value(QLatin1String(name)).toString().toLatin1());
    // Flipping bit 1 keeps the length and leaves the lowest bit alone, so an odd modulus stays
    // odd: a last byte of 0x01 becomes 0x03. The decoded value must not be empty, because the
    // index is size() - 1.
    modulus[modulus.size() - 1] = char(modulus.at(modulus.size() - 1) ^ 0x02);
    values.insert(QLatin1String(name), QString::fromLatin1(modulus.toBase64()));
    return values;
}

class WizardKeyImport : public RenewalOnToken {
protected:
    void SetUp() override
    {
        RenewalOnToken::SetUp();
        // A fatal assertion inside prepare only returns from prepare, so the wrapper is needed to
        // end SetUp as well. The library name given here selects the import route.
        ASSERT_NO_FATAL_FAILURE(prepare("Akis Kart", "akisp11"));
        std::string output;
        const std::string path = dir.file("keypair.json");
        // The last argument is the key ID in hex. The tests look the objects up by the same
        // c0ffee01, so the two must change together.
        ASSERT_EQ(runCommand("/usr/bin/python3 " + shellQuote(TOLVANE_WIZARD_TEST_DIR "/make-keypair.py") + " " +
                                 shellQuote(path) + " c0ffee01",
                             &output),
                  0)
            << output;
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        made = QJsonDocument::fromJson(file.readAll()).object();
    }

    // Builds the portal's reply from the generated one, with the change applied to its Data
    // object. An empty function leaves the reply valid.
    QByteArray keyPairReply(const std::function<void(QJsonObject &data)> &change = {}) const
    {
        QJsonObject reply = made.value("keyPairReply").toObject();
        QJsonObject data = reply.value("Data").toObject();
        if (change)
            change(data);
        // QJsonObject hands out copies, so the changed Data has to be put back into the reply. The
        // fixture's own object stays as generated for the next call.
        reply.insert("Data", data);
        return QJsonDocument(reply).toJson(QJsonDocument::Compact);
    }

    // Holds the script's whole result: the reply with both key halves, and the matching
    // certificate as base64 DER (certFile) and as PEM (certificatePem).
    QJsonObject made;
};

TEST_F(WizardKeyImport, ImportedKeySignsWhatTheIssuedCertificateVerifies)
{
    portal.script(kForDunvale, {{200, keyPairReply(), 0}});
    portal.script(kDownload, {{200, QJsonDocument(QJsonObject{{"isSuccess", true},
                                                              {"Data", QJsonObject{{"certFile", made.value("certFile")}}}})
                                        .toJson(QJsonDocument::Compact),
                               0}});
    // A code left from an earlier step is planted here, so that the empty verificationCode
    // expected below proves it is not sent along.
    wizard->activationOtpCode = QStringLiteral("123456");
    ASSERT_NO_FATAL_FAILURE(renewToTheSuccessPage());
    saveScreenshot(wizard.get(), "wizard-keyimport-success");

    const QJsonObject asked = lastBody(portal, kDownload);
    // This is the base64 of the bytes c0 ff ee 01, the ID the key pair was generated with.
    EXPECT_EQ(asked.value("ckaid").toString(), QStringLiteral("wP/uAQ=="));
    EXPECT_EQ(asked.value("verificationCode").toString(), QString()) << "no earlier code is resent";
    const std::string objects = tool("--list-objects");
    const std::string stem = wizard->keyLabel.toStdString();
    ASSERT_EQ(stem.size(), 40u);
    // The line end is part of the search, so a longer suffix such as "-publickey", which keys made
    // on the token carry, would not match.
    EXPECT_NE(objects.find(stem + "-public\n"), std::string::npos) << objects;
    EXPECT_NE(objects.find(stem + "-private\n"), std::string::npos) << objects;

    const std::string data = dir.file("data.txt");
    const std::string signature = dir.file("data.sig");
    const std::string certificate = dir.file("issued.pem");
    const std::string publicKey = dir.file("issued-key.pem");
    {
        // The inner block destroys both files before the tools run, which flushes and closes them;
        // otherwise pkcs11-tool or openssl could read them empty.
        QFile file(QString::fromStdString(data));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("imzalanacak veri");
        QFile pem(QString::fromStdString(certificate));
        ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
        pem.write(made.value("certificatePem").toString().toLatin1());
    }
    // The mechanism hashes with SHA-256 and pads by PKCS #1 v1.5, which is what openssl dgst
    // -sha256 -verify expects for an RSA key by default.
    tool("--sign --id c0ffee01 -m SHA256-RSA-PKCS -i " + data + " -o " + signature);
    std::string output;
    // The public key is taken from the certificate and not from the token, so the verification
    // fails unless the imported private key belongs to that certificate.
    ASSERT_EQ(runCommand("openssl x509 -in " + certificate + " -pubkey -noout -out " + publicKey, &output), 0) << output;
    EXPECT_EQ(runCommand("openssl dgst -sha256 -verify " + publicKey + " -signature " + signature + " " + data, &output),
              0)
        << output;
    // The stored certificate is the issued one, under the imported keys' CKA_ID.
    const std::string stored = dir.file("stored.der");
    tool("--read-object --type cert --id c0ffee01 -o " + stored);
    QFile storedFile(QString::fromStdString(stored));
    ASSERT_TRUE(storedFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(storedFile.readAll().toBase64(), made.value("certFile").toString().toLatin1());
}

TEST_F(WizardKeyImport, IncompleteKeyPairOrRefusedImportEndsWithAnError)
{
    // The PIN page is skipped, so the PIN it would have stored is set by hand.
    wizard->pin = QStringLiteral("4321");
    // An added object would lengthen this listing, so equal lengths later show that nothing was
    // left on the token.
    const size_t before = tool("--list-objects").size();
    // Each change spoils one part of an otherwise valid reply: the ID missing or empty, the
    // private values missing, an unreadable modulus, or halves that do not match. All must end
    // with the same message.
    const std::function<void(QJsonObject &)> changes[] = {
        [](QJsonObject &data) { data.remove("CkaId"); },
        [](QJsonObject &data) { data.insert("CkaId", ""); },
        [](QJsonObject &data) { data.remove("PrivKeyValues"); },
        [](QJsonObject &data) {
            QJsonObject values = data.value("PublicKeyValues").toObject();
            values.insert("Modulus", "not base64 !");
            data.insert("PublicKeyValues", values);
        },
        // Public and private halves of different keys.
        [](QJsonObject &data) { data.insert("PublicKeyValues", otherModulus(data.value("PublicKeyValues").toObject(), "Modulus")); },
        [](QJsonObject &data) { data.insert("PrivKeyValues", otherModulus(data.value("PrivKeyValues").toObject(), "PrimeModulus")); },
    };
    for (const auto &change : changes) {
        portal.script(kForDunvale, {{200, keyPairReply(change), 0}});
        wizard->viewCreateKeyPairAndCertificate();
        ASSERT_TRUE(settled());
        EXPECT_EQ(labelText(wizard.get(), "lbl_keypair_errMsg"), QStringLiteral("Sunucudan gelen anahtar çifti eksik."));
    }
    EXPECT_EQ(tool("--list-objects").size(), before);
    EXPECT_EQ(requestsTo(portal, kDownload), 0u);

    // Login refusals show their own code: the PIN's, and the module's for a token whose user
    // PIN was never set (as pkcs11-tool reports it).
    std::string output;
    // The shell part finds the uninitialised slot: grep -B1 also keeps the line above the match,
    // and sed cuts the hex ID out of it, so "Slot 1 (0x1): ..." gives 0x1. The token gets a label
    // and an SO PIN but no user PIN.
    ASSERT_EQ(runCommand(std::string("slot=$(pkcs11-tool --module ") + SoftHsmFixture::modulePath() +
                             " --list-slots | grep -B1 uninitialized | sed -n 's/^Slot [0-9]* (\\(0x[0-9a-f]*\\)).*/\\1/p')"
                             " && pkcs11-tool --module " + SoftHsmFixture::modulePath() +
                             " --init-token --slot $slot --label 'Akis Bos' --so-pin 12345678",
                         &output),
              0)
        << output;
    // The login is meant to fail, so the exit status is ignored and only the printed return value
    // is used.
    runCommand(std::string("pkcs11-tool --module ") + SoftHsmFixture::modulePath() +
                   " --token-label 'Akis Bos' --login --pin 4321 --list-objects",
               &output);
    const QRegularExpressionMatch rv = QRegularExpression(QStringLiteral("rv = \\w+ \\(0x([0-9a-f]+)\\)"))
                                           .match(QString::fromStdString(output));
    ASSERT_TRUE(rv.hasMatch()) << output;
    // pkcs11-tool prints the code in hex while the wizard shows it in decimal, so 0x102 would
    // become 258.
    const QString noUserPin = QString::number(rv.captured(1).toULong(nullptr, 16));
    velk::kxsigner::pkcs11::PKCS11Card blank = card;
    blank.tokenLabel = "Akis Bos";
    // The slot is looked up by label after the initialisation, not taken from the ID used for it.
    blank.slotId = slotOfTokenLabel(card.driverPath, "Akis Bos");
    struct Refusal {
        // Points at card or blank, which both outlive the array.
        const velk::kxsigner::pkcs11::PKCS11Card *card;
        const char *pin;
        QString code;
    };
    const Refusal refusals[] = {{&card, "9999" /* changed since the PIN page accepted it */, QStringLiteral("27")},
                                {&blank, "4321", noUserPin}};
    for (const Refusal &refusal : refusals) {
        wizard->viewSmartCardAndCertificateInfo(*refusal.card, oldCertificate);
        wizard->pin = QString::fromLatin1(refusal.pin);
        // The key pair is intact this time, so the login is the only thing that can refuse the
        // import.
        portal.script(kForDunvale, {{200, keyPairReply(), 0}});
        wizard->viewCreateKeyPairAndCertificate();
        ASSERT_TRUE(settled());
        EXPECT_EQ(labelText(wizard.get(), "lbl_keypair_errMsg"),
                  QStringLiteral("Anahtar çifti karta yüklenirken bir hata ile karşılaşıldı. Hata kodu: ") + refusal.code);
        saveScreenshot(wizard.get(), "wizard-keyimport-refused-" + refusal.code.toStdString());
    }
    EXPECT_EQ(tool("--list-objects").size(), before);
    EXPECT_EQ(requestsTo(portal, kDownload), 0u);
}

} // namespace
