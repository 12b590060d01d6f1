// The welcome wizard's card listing on the card rig (pcscd, vpcd, the card simulator) and a
// SoftHSM2 token behind a card of its type: no card, two AKIS cards in the carousel, a card
// without a certificate, an expired token certificate. Expected texts come from openssl.

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "akis-rig.h"
#include "application-environment.h"
#include "certificateinfomodal.h"
#include "softhsm-fixture.h"
#include "tolvane-manager.h"
#include "velk-smartcard.h"
#include "welcomedialog.h"

namespace {

using namespace tolvane::test;

// The ATR the last test gives its blank card, which makes it a card of the type that stands for
// the SoftHSM2 token.
const char *const SoftHsmAtr = "3B888001544F4C5653484D326C";

class WelcomeOnRig : public RigTest {
protected:
    // The card types and modules of the configuration, as the program's start hands them over.
    void SetUp() override
    {
        // Comes before the rig's own set-up. If it fails, the assertion returns at once, the rig
        // is not set up and gtest skips the test's body.
        ASSERT_EQ(velk::smartcard::configureFromResource(), 0);
        RigTest::SetUp();
    }
    QTabWidget *tabs(WelcomeDialog &dialog) { return dialog.findChild<QTabWidget *>(QStringLiteral("tabContainer")); }
    QString text(WelcomeDialog &dialog, const char *name)
    {
        return dialog.findChild<QLabel *>(QLatin1String(name))->text();
    }
    QPushButton *button(WelcomeDialog &dialog, const char *name)
    {
        return dialog.findChild<QPushButton *>(QLatin1String(name));
    }
    // "Kontrol Et" on the info page; waits for the listing's result.
    void check(WelcomeDialog &dialog)
    {
        dialog.show();
        // A new dialog opens on page 0, so this click is needed to reach the info page before the
        // listing can be asked for.
        button(dialog, "btn_welcome_nextPage")->click();
        button(dialog, "btn_info_nextPage")->click();
        // The click itself disables the button, before any event is handled. The wait below relies
        // on this: an enabled button then means a finished listing, not one yet to begin.
        EXPECT_FALSE(button(dialog, "btn_info_nextPage")->isEnabled());
        // A listing ends in one of two ways: the info page stays and its button is enabled again,
        // as with no card, or the dialog moves to another page. A timeout after 60 seconds leaves
        // only this helper, so the caller's page check still runs.
        ASSERT_TRUE(waitFor([&] { return button(dialog, "btn_info_nextPage")->isEnabled() || tabs(dialog)->currentIndex() != 1; },
                            60000));
    }
    // The issuer's common name as openssl reads it.
    static QString issuerCommonName(const std::string &derFile)
    {
        std::string output;
        // The name options put each part of the issuer's name on a line of its own and keep
        // Turkish letters as UTF-8 instead of escapes, so the result can be compared with the
        // label's text as it stands.
        EXPECT_EQ(runCommand("openssl x509 -inform DER -noout -issuer -nameopt sep_multiline,utf8 -in " +
                                 shellQuote(derFile), &output), 0);
        // An indented line "CN=Some CA" is trimmed and loses its first three characters, giving
        // "Some CA". The first such line wins; without one the result is an empty string.
        for (const QString &line : QString::fromStdString(output).split(QLatin1Char('\n'))) {
            const QString field = line.trimmed();
            if (field.startsWith(QLatin1String("CN=")))
                return field.mid(3);
        }
        return {};
    }
    // The end of validity as openssl reads it, in Istanbul time (UTC+3 all year).
    static QString istanbulEnd(const std::string &derFile)
    {
        std::string output;
        EXPECT_EQ(runCommand("openssl x509 -inform DER -noout -enddate -in " + shellQuote(derFile), &output), 0);
        QString end = QString::fromStdString(output).trimmed().remove(QStringLiteral("notAfter=")).remove(
            QStringLiteral(" GMT"));
        // openssl pads a one-digit day with a second space, as in "Jan  5"; the format below
        // expects a single one.
        end = end.simplified();
        // The C locale reads the English month names whatever the language of the machine.
        QDateTime utc = QLocale::c().toDateTime(end, QStringLiteral("MMM d HH:mm:ss yyyy"));
        // The parsed value counts as local time. This marks the same clock reading as UTC without
        // converting it, so the machine's time zone has no part in the sum below.
        utc.setTimeSpec(Qt::UTC);
        // The date can move with the hour: 5 January 2026 22:30:00 in UTC becomes "06/01/2026
        // 01:30:00".
        return utc.addSecs(3 * 3600).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    }
};

TEST_F(WelcomeOnRig, NoCardBringsBackTheInfoPageWithTheNoReaderText)
{
    WelcomeDialog dialog(nullptr);
    check(dialog);
    EXPECT_EQ(tabs(dialog)->currentIndex(), 1);
    // The label is hidden on a first visit to the info page, so its showing here is the listing's
    // doing.
    EXPECT_TRUE(dialog.findChild<QLabel *>(QStringLiteral("lblNoSmartcardReader"))->isVisible());
    EXPECT_FALSE(dialog.findChild<QLabel *>(QStringLiteral("img_info_ListSCC"))->isVisible());
    EXPECT_TRUE(button(dialog, "btn_info_nextPage")->isEnabled());
    saveWindow("welcome-rig-no-card", &dialog);
}

TEST_F(WelcomeOnRig, TwoAkisCardsInTheCarouselAndTheMakersCertificateLeadsToItsEndPage)
{
    TempDir dir;
    const Credential first = makeCredential(dir, "Ayse Deneme", KeyKind::Rsa2048, "1001");
    const Credential second = makeCredential(dir, "Dunvale Deneme", KeyKind::Rsa2048, "1002");
    // The carousel follows the slots: the card in slot 0 is "1 / 2" and the one in slot 1 is "2 /
    // 2".
    insertCard(0, akisCard({first}));
    insertCard(1, akisCard({second}));

    WelcomeDialog dialog(nullptr);
    check(dialog);
    ASSERT_EQ(tabs(dialog)->currentIndex(), 2);
    EXPECT_EQ(text(dialog, "lbl_cert_index_of_scc"), QStringLiteral("1 / 2"));
    EXPECT_FALSE(button(dialog, "btn_conn_back")->isEnabled());
    EXPECT_TRUE(button(dialog, "btn_conn_forward")->isEnabled());
    EXPECT_EQ(text(dialog, "lbl_conn_certficateHolder"), QStringLiteral("Ayse Deneme"));
    EXPECT_EQ(text(dialog, "lbl_conn_certificateType"), QStringLiteral("(NES) Nitelikli Elektronik Sertifika"));
    EXPECT_EQ(text(dialog, "lbl_conn_issuerCN"), issuerCommonName(first.certificate));
    EXPECT_EQ(text(dialog, "lbl_conn_validity"), istanbulEnd(first.certificate));
    EXPECT_EQ(text(dialog, "lbl_cert_is_valid_or_not"), QStringLiteral("Geçerlilik Süresinin Dolmasına"));
    // A whole year leaves no months or days to name, and the leading space belongs to the text, as
    // in the remaining-time cases of the dialog's own tests.
    EXPECT_EQ(text(dialog, "lbl_cert_days_remaining"), QStringLiteral(" 1 Yıl")) << "a year's certificate made today";
    EXPECT_FALSE(dialog.findChild<QWidget *>(QStringLiteral("pnl_cert_switchover_dunvale"))->isVisible());
    saveWindow("welcome-rig-carousel", &dialog);

    button(dialog, "btn_conn_forward")->click();
    EXPECT_EQ(text(dialog, "lbl_cert_index_of_scc"), QStringLiteral("2 / 2"));
    EXPECT_TRUE(button(dialog, "btn_conn_back")->isEnabled());
    EXPECT_FALSE(button(dialog, "btn_conn_forward")->isEnabled());
    EXPECT_EQ(text(dialog, "lbl_conn_certficateHolder"), QStringLiteral("Dunvale Deneme"));

    // A refresh lists again while the page stays.
    button(dialog, "btn_conn_Refresh")->click();
    // Disabled by the click and enabled again when the listing ends, which is what the next line
    // waits for.
    EXPECT_FALSE(button(dialog, "btn_conn_Refresh")->isEnabled());
    ASSERT_TRUE(waitFor([&] { return button(dialog, "btn_conn_Refresh")->isEnabled(); }, 60000));
    // The refresh began on the second card, so this shows that a new listing puts the carousel
    // back on the first.
    EXPECT_EQ(text(dialog, "lbl_cert_index_of_scc"), QStringLiteral("1 / 2"));

    // Back on the info page while a refresh runs, "Kontrol Et" waits for that listing instead of
    // emptying the lists it writes.
    button(dialog, "btn_conn_Refresh")->click();
    // This button leaves for the info page; btn_conn_back only moves the carousel by one card.
    button(dialog, "btn_conn_back_2")->click();
    button(dialog, "btn_info_nextPage")->click();
    // The page is the sign to wait for here: the dialog stands on page 1 until the listing is done
    // and brings it back to the carousel.
    ASSERT_TRUE(waitFor([&] { return tabs(dialog)->currentIndex() == 2; }, 60000));
    EXPECT_EQ(text(dialog, "lbl_cert_index_of_scc"), QStringLiteral("1 / 2"));
    EXPECT_EQ(text(dialog, "lbl_conn_certficateHolder"), QStringLiteral("Ayse Deneme"));

    button(dialog, "btn_conn_nextPage")->click();
    // Without a listing the same button leads to page 5.
    EXPECT_EQ(tabs(dialog)->currentIndex(), 4) << "an issuer named like the maker's product";
}

TEST_F(WelcomeOnRig, ACardWithoutCertificateLeadsToActivationInTheCertificateWizard)
{
    TempDir dir;
    const Credential holder = makeCredential(dir, "Kart Sahibi", KeyKind::Rsa2048, "2001");
    insertCard(0, akisCard({holder}));
    // The same holder's key pair without its certificate. One such card is enough to open the
    // activation page, although the card in slot 0 has a certificate.
    insertCard(1, akisCard({holder}, QJsonObject{{"personalisation", "key-pair-no-certificate"}}));

    TolvaneManager manager(qApp, nullptr);
    auto *dialog = new WelcomeDialog(&manager);
    // Connected by the test itself; with nobody connected the button on the activation page does
    // nothing.
    QObject::connect(dialog, &WelcomeDialog::certificateActivationRequested, &manager,
                     &TolvaneManager::showCertificateInfoFormAndStartDunvaleWizard);
    check(*dialog);
    ASSERT_EQ(tabs(*dialog)->currentIndex(), 3);
    saveWindow("welcome-rig-activation", dialog);
    button(*dialog, "btn_notactive_nextPage")->click();
    // Looked up straight after the click without waiting, so the wizard has to be made and shown
    // within the signal's call.
    CertificateInfoModal *wizard = manager.findChild<CertificateInfoModal *>();
    ASSERT_NE(wizard, nullptr);
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_TRUE(wizard->startsCardListing());
    EXPECT_EQ(tabs(*dialog)->currentIndex(), 3) << "the welcome wizard stays on its page";
    // Deleted by hand while the manager it was made with still exists; the manager goes at the end
    // of the test.
    delete dialog;
}

TEST_F(WelcomeOnRig, AnExpiredCertificateOffersTheSwitchOver)
{
    // An expired certificate of the test CA (2020 to 2021) and its key, on an AKIS card.
    SoftHsmFixture hsm;
    hsm.addToken("Expired Source");
    HsmCertificateOptions expired;
    expired.commonName = "Suresi Dolmus";
    expired.expired = true;
    // The SoftHSM2 token is only the place where the pair is made. What the dialog lists is the
    // AKIS card below, built from the certificate written to a file and the key's path.
    const HsmCertificate certificate =
        hsm.addKeyPairWithCertificate("Expired Source", "signer", QByteArray("\x07", 1), expired);
    TempDir files;
    Credential credential;
    credential.certificate = files.file("expired.der");
    credential.privateKey = certificate.keyPath;
    writeFile(credential.certificate, certificate.der);
    insertCard(0, akisCard({credential}));

    WelcomeDialog dialog(nullptr);
    check(dialog);
    ASSERT_EQ(tabs(dialog)->currentIndex(), 2);
    EXPECT_EQ(text(dialog, "lbl_conn_certficateHolder"), QStringLiteral("Suresi Dolmus"));
    // For an expired certificate the two labels that otherwise introduce and give the remaining
    // time carry the notice and the offer of a new one.
    EXPECT_EQ(text(dialog, "lbl_cert_is_valid_or_not"), QStringLiteral("Sertifikanızın Süresi Dolmuş"));
    EXPECT_EQ(text(dialog, "lbl_cert_days_remaining"), QStringLiteral("Yeni Sertifika Edin"));
    EXPECT_TRUE(dialog.findChild<QWidget *>(QStringLiteral("pnl_cert_switchover_dunvale"))->isVisible());
    EXPECT_EQ(text(dialog, "lbl_conn_validity"), istanbulEnd(credential.certificate));
    saveWindow("welcome-rig-expired", &dialog);
    button(dialog, "btn_conn_nextPage")->click();
    EXPECT_EQ(tabs(dialog)->currentIndex(), 4) << "issued by the test CA, named like the maker";
}

TEST_F(WelcomeOnRig, ASoftHsmTokenComesWithItsFreeSlotWhichAsksForActivation)
{
    SoftHsmFixture hsm;
    hsm.addToken("Welcome Token");
    // This certificate does not keep the dialog on the carousel: the free slot beside it counts as
    // a card without one, and that decides the page.
    hsm.addKeyPairWithCertificate("Welcome Token", "signer", QByteArray("\x01", 1));
    insertCard(1, QJsonObject{{"personality", "blank"}, {"atr", SoftHsmAtr}});

    // SoftHSM2 always lists a slot with an uninitialised token: a card without certificate.
    WelcomeDialog dialog(nullptr);
    check(dialog);
    EXPECT_EQ(tabs(dialog)->currentIndex(), 3);
}

} // namespace
