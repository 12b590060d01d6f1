// Expiry warnings of an inserted card: the pages, their suppression in the settings, and the
// sales-channel decision against the portal stand-in.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include "portal-stand-in.h"
#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

// Hands cards with ending or ended certificates to the wizard and checks which page it opens, with
// a local portal that replies from a script and records the requests it gets. A test scripts the
// reply first, then takes a shown and configured wizard from newWizard and passes it the
// certificate. Another issuer's certificate gets its page at once, while a Tolvane one first
// causes a sales-channel request and leaves the page alone until the reply. The wizard's
// PortalClient child disappearing marks the reply as dealt with, so tests wait for that before
// judging a page that may not change.
const QString kSalesChannelPath = QStringLiteral("/api/publicservices/GetSalesChannelForCertificate");

// Wizards are locals of the test bodies and so are destroyed before the portal and the directory
// held here.
class WizardExpiry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureWidgetsApplication();
        useFreshSettings(dir);
        configuration = standInConfiguration(portal);
    }

    // The caller owns the wizard. The configuration is set before the wizard is handed out, so no
    // certificate can cause a request to another portal. The dialog is already visible on return,
    // which matters to tests that expect it hidden.
    std::unique_ptr<CertificateInfoModal> newWizard()
    {
        auto wizard = std::make_unique<CertificateInfoModal>(false, nullptr);
        wizard->setPortalConfiguration(configuration);
        wizard->show();
        return wizard;
    }

    QStringList durationItems(CertificateInfoModal &wizard, const char *name)
    {
        QStringList items;
        auto *combo = widget<QComboBox>(&wizard, name);
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        return items;
    }

    TempDir dir;
    PortalStandIn portal;
    PortalConfiguration configuration;
};

TEST_F(WizardExpiry, SuppressionIsStoredPerSerialAndEndsWithItsDate)
{
    // The serial is trimmed and put in capitals, so " ab12 " and "AB12" share one stored entry.
    EXPECT_EQ(CertificateInfoModal::expiryWarningKey(QStringLiteral(" ab12 ")).toStdString(),
              "warnings/cert-expiry/AB12");
    EXPECT_TRUE(CertificateInfoModal::isExpiryWarningDue(QStringLiteral("4711")));
    CertificateInfoModal::suppressExpiryWarning(QStringLiteral("4711"), 0); // nothing
    EXPECT_TRUE(CertificateInfoModal::isExpiryWarningDue(QStringLiteral("4711")));
    // The call reads the clock itself, so the exact stored time is unknown. It must lie between
    // these two readings, each moved on by seven days.
    const QDateTime before = QDateTime::currentDateTime();
    CertificateInfoModal::suppressExpiryWarning(QStringLiteral("4711"), 7);
    const QDateTime after = QDateTime::currentDateTime();
    // Qt keeps QSettings objects for the same file in one process in step, so this new object sees
    // the value without an explicit sync.
    const QDateTime stored =
        QSettings(QStringLiteral("Tolvane"), QStringLiteral("TolvaneApp")).value("warnings/cert-expiry/4711").toDateTime();
    EXPECT_GE(stored, before.addDays(7));
    EXPECT_LE(stored, after.addDays(7));
    EXPECT_FALSE(CertificateInfoModal::isExpiryWarningDue(QStringLiteral("4711")));
    // Puts the end of the suppression 60 seconds into the past instead of waiting a week. The
    // entry still exists, so this shows that a passed date counts as due, just as a missing one
    // does.
    QSettings(QStringLiteral("Tolvane"), QStringLiteral("TolvaneApp"))
        .setValue("warnings/cert-expiry/4711", QDateTime::currentDateTime().addSecs(-60));
    EXPECT_TRUE(CertificateInfoModal::isExpiryWarningDue(QStringLiteral("4711")));
}

TEST_F(WizardExpiry, ExpiredPageShowsTheCertificateUnlessSuppressed)
{
    auto card = testCard("AKIS");
    auto certificate = makeWizardCertificate(dir, "expired", "Baska Nitelikli", "4711", -3);
    auto wizard = newWizard();
    wizard->viewCertificateExpired(card, certificate);
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageCertificateExpired);
    EXPECT_EQ(labelText(wizard.get(), "lbl_certexpired_certficateHolder").toStdString(), "Baska Nitelikli");
    EXPECT_EQ(labelText(wizard.get(), "lbl_certexpired_RemainingDuration").toStdString(), "Dolmuş");
    // The end is compared without the three hours that the carousel test adds, so the two pages
    // print the same moment differently.
    EXPECT_EQ(labelText(wizard.get(), "lbl_certexpired_certExpirationDate"),
              wizardValidityEnd(certificate.notAfter).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
    saveScreenshot(wizard.get(), "expired-page");
    // Back on this page closes the dialog instead of going to an earlier page.
    widget<QPushButton>(wizard.get(), "btn_certexpired_back")->click();
    EXPECT_FALSE(wizard->isVisible());

    CertificateInfoModal::suppressExpiryWarning(QStringLiteral("4711"), 2);
    auto again = newWizard();
    again->viewCertificateExpired(card, certificate);
    // newWizard has already shown the dialog, so a suppressed warning must hide it and not merely
    // skip the change of page.
    EXPECT_FALSE(again->isVisible());
    EXPECT_EQ(again->currentPage(), CertificateInfoModal::PageWelcome);
}

TEST_F(WizardExpiry, OtherIssuersGetTheRenewalPageAtOnceAndCancelSuppresses)
{
    auto card = testCard("Token");
    auto certificate = makeWizardCertificate(dir, "soon", "Baska Nitelikli", "815", 3);
    auto wizard = newWizard();
    wizard->viewCertificateAlmostExpired(card, certificate);
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageCertificateAlmostExpired);
    // The choices run up to the days left, here 3, but not without limit: 29 days below and 20
    // days in the sales-channel test both give 15.
    EXPECT_EQ(durationItems(*wizard, "cmb_almostexpired_duration"), (QStringList{"1", "2", "3"}));
    EXPECT_EQ(labelText(wizard.get(), "lbl_almostexpired_RemainingDuration"),
              CertificateInfoModal::buildDaysRemainingString(wizardValidityEnd(certificate.notAfter)));
    saveScreenshot(wizard.get(), "almost-expired-page");
    // For another issuer the decision is made without asking the portal.
    EXPECT_TRUE(portal.requests().empty());

    // Index 1 is the second entry, "2", so cancelling with the box ticked must store a date two
    // days ahead, as checked below.
    widget<QComboBox>(wizard.get(), "cmb_almostexpired_duration")->setCurrentIndex(1);
    widget<QCheckBox>(wizard.get(), "cb_almostexpired_dontshow")->setChecked(true);
    const QDateTime before = QDateTime::currentDateTime();
    widget<QPushButton>(wizard.get(), "btn_almostexpired_cancel")->click();
    const QDateTime after = QDateTime::currentDateTime();
    EXPECT_FALSE(wizard->isVisible());
    const QDateTime until = QSettings(QStringLiteral("Tolvane"), QStringLiteral("TolvaneApp"))
                                .value("warnings/cert-expiry/815")
                                .toDateTime();
    EXPECT_GE(until, before.addDays(2));
    EXPECT_LE(until, after.addDays(2));

    // A serial of its own is needed, since the warning for 815 has just been suppressed in the
    // settings this wizard shares.
    auto longer = makeWizardCertificate(dir, "longer", "Baska Nitelikli", "816", 29);
    auto second = newWizard();
    second->viewCertificateAlmostExpired(card, longer);
    EXPECT_EQ(durationItems(*second, "cmb_almostexpired_duration").size(), 15);
}

TEST_F(WizardExpiry, SalesChannelDecisionTable)
{
    const QByteArray yes = R"({"Data":{"canRenewFromChannel":true,"salesChannelType":2,"salesChannelName":"Bayi Ankara","salesChannelContact":"0312 555 01 02"}})";
    const QByteArray no = R"({"Data":{"canRenewFromChannel":false,"salesChannelName":"Bayi"}})";
    // The reply and the days left decide together. A channel that may renew gets its page at 20
    // days but not at 10, where the ordinary warning shows. A reply without Data or one that is
    // not JSON counts like a refusal, while an empty body leaves the page as it was. At 45 days no
    // warning shows even though the portal agrees.
    const struct {
        QByteArray reply;
        int days;
        int page;
    } cases[] = {
        {yes, 20, CertificateInfoModal::PageRenewViaChannel},
        {yes, 10, CertificateInfoModal::PageCertificateAlmostExpired},
        {no, 20, CertificateInfoModal::PageCertificateAlmostExpired},
        {R"({"isSuccess":true})", 20, CertificateInfoModal::PageCertificateAlmostExpired},
        {"not json", 20, CertificateInfoModal::PageCertificateAlmostExpired},
        {yes, 45, CertificateInfoModal::PageWelcome},
        {"", 20, CertificateInfoModal::PageWelcome},
    };
    // Each case gets its own serial, so neither the certificate names nor the suppression entries
    // of two cases can meet.
    int serial = 1000;
    for (const auto &c : cases) {
        portal.script(kSalesChannelPath, {{200, c.reply, 0}});
        // The portal keeps the requests of earlier cases, so a new one is recognised by the count
        // passing this value.
        const size_t before = portal.requests().size();
        auto card = testCard("Token");
        auto certificate = makeWizardCertificate(dir, "c" + std::to_string(serial), "Tolvane Nitelikli Test",
                                                 std::to_string(serial), c.days);
        ++serial;
        auto wizard = newWizard();
        wizard->viewCertificateAlmostExpired(card, certificate);
        EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageWelcome); // until the answer
        ASSERT_TRUE(waitUntil([&] { return portal.requests().size() >= size_t(before + 1); }, PatientMs));
        QObject *client = wizard->findChild<PortalClient *>();
        // Waiting for a change of page would not do, because two cases are expected to stay on the
        // welcome page.
        ASSERT_TRUE(waitUntil([&] { return wizard->findChild<PortalClient *>() == nullptr; }, PatientMs));
        Q_UNUSED(client);
        EXPECT_EQ(wizard->currentPage(), c.page) << c.reply.constData() << " days " << c.days;
        if (c.page == CertificateInfoModal::PageRenewViaChannel) {
            EXPECT_EQ(labelText(wizard.get(), "lbl_channel_name").toStdString(), "Bayi Ankara");
            EXPECT_EQ(labelText(wizard.get(), "lbl_channel_contactInfo").toStdString(), "0312 555 01 02");
            EXPECT_EQ(durationItems(*wizard, "cmb_channel_duration").size(), 15);
            saveScreenshot(wizard.get(), "sales-channel-page");
        }
        const auto request = portal.requests().back();
        EXPECT_EQ(request.path, kSalesChannelPath);
        // The text is compared to the byte: indented by four spaces, keys in alphabetical order
        // and a final newline, as QJsonDocument writes it by default. The two identifiers are sent
        // even when they are empty.
        EXPECT_EQ(request.body.toStdString(), "{\n    \"certificateSerialNumber\": \"" + certificate.serialNumber +
                                                  "\",\n    \"deviceIdentifier\": \"\",\n"
                                                  "    \"subjectIdentifier\": \"\"\n}\n");
    }
}

TEST_F(WizardExpiry, AChannelContactWithMarkupShowsAsLiteralText)
{
    // This reply has no salesChannelType, and the page must open without it.
    portal.script(kSalesChannelPath,
                  {{200, R"({"Data":{"canRenewFromChannel":true,"salesChannelName":"Bayi","salesChannelContact":"<b>x</b>"}})", 0}});
    auto card = testCard("Token");
    auto certificate = makeWizardCertificate(dir, "markup", "Tolvane Nitelikli Test", "78", 20);
    auto wizard = newWizard();
    wizard->viewCertificateAlmostExpired(card, certificate);
    ASSERT_TRUE(waitUntil([&] { return wizard->currentPage() == CertificateInfoModal::PageRenewViaChannel; }, PatientMs));
    const QLabel *contact = widget<QLabel>(wizard.get(), "lbl_channel_contactInfo");
    // QLabel guesses the format by default and would draw this contact as a bold x. text() returns
    // the same string in either case, so it is this check that proves the tags are displayed.
    EXPECT_EQ(contact->textFormat(), Qt::PlainText);
    EXPECT_EQ(contact->text().toStdString(), "<b>x</b>");
}

TEST_F(WizardExpiry, ChannelAnswerForALeftPageIsDropped)
{
    portal.script(kSalesChannelPath, {{200, R"({"Data":{"canRenewFromChannel":false}})", 1500}});
    auto card = testCard("Token");
    auto certificate = makeWizardCertificate(dir, "late", "Tolvane Nitelikli Test", "77", 20);
    auto wizard = newWizard();
    wizard->viewCertificateAlmostExpired(card, certificate);
    // The click comes before the test first waits, while the wizard is still without an answer.
    widget<QPushButton>(wizard.get(), "btn_welcome_nextPage")->click(); // the user moves on
    ASSERT_TRUE(waitUntil([&] { return portal.requests().size() >= size_t(1); }, PatientMs));
    ASSERT_TRUE(waitUntil([&] { return wizard->findChild<PortalClient *>() == nullptr; }, PatientMs));
    // In the decision table a refusal at 20 days opens the almost-expired page, so still being on
    // the info page means that the answer was dropped.
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageInfo);
}

TEST_F(WizardExpiry, ChannelAnswerDuringOrAfterAListingIsDropped)
{
    portal.script(kSalesChannelPath, {{200, R"({"Data":{"canRenewFromChannel":false}})", 1000}});
    auto card = testCard("Token");
    auto certificate = makeWizardCertificate(dir, "listed", "Tolvane Nitelikli Test", "78", 20);
    auto wizard = newWizard();
    wizard->viewCertificateAlmostExpired(card, certificate);
    // Set by hand so that the listing has something to clear; the check after the call does not
    // wait, so the clearing must be immediate.
    wizard->ckaId = "of the taken-over card";
    wizard->listSmartcardsAndCertificates(); // the lists are the worker's now
    EXPECT_TRUE(wizard->ckaId.isEmpty());
    EXPECT_FALSE(wizard->isRenewalMode());
    ASSERT_TRUE(waitUntil([&] { return portal.requests().size() >= size_t(1); }, PatientMs));
    ASSERT_TRUE(waitUntil([&] { return wizard->findChild<PortalClient *>() == nullptr; }, PatientMs));
    // The answer and the listing may finish in either order, and the page is judged only after
    // both. Which page a listing ends on depends on the cards it finds, so the check only rules
    // out the warning.
    ASSERT_TRUE(waitUntil([&] { return !wizard->isListing(); }, 60000));
    EXPECT_NE(wizard->currentPage(), CertificateInfoModal::PageCertificateAlmostExpired);
}

TEST_F(WizardExpiry, RenewButtonsStartTheRenewalOnThePricesPage)
{
    // An empty price list is enough, because the prices page is expected right after the click,
    // before the reply is awaited.
    portal.script(QStringLiteral("/api/publicservices/GetRenewalPriceForOthers"),
                  {{200, R"({"isSuccess":true,"Data":[]})", 0}});
    auto card = testCard("Token");
    auto certificate = makeWizardCertificate(dir, "renew", "Baska Nitelikli", "4712", -1);
    auto wizard = newWizard();
    wizard->viewCertificateExpired(card, certificate);
    EXPECT_FALSE(wizard->isRenewalMode());
    // Unlike the carousel's renew button, this one starts the renewal without a confirmation
    // dialog.
    widget<QPushButton>(wizard.get(), "btn_certexpired_renewCert")->click();
    EXPECT_TRUE(wizard->isRenewalMode());
    EXPECT_EQ(wizard->currentPage(), CertificateInfoModal::PageCertificatePrices);
    EXPECT_EQ(labelText(wizard.get(), "lbl_certprice_RemainingDuration").toStdString(), "Dolmuş");
    ASSERT_TRUE(waitUntil([&] { return portal.requests().size() >= size_t(1); }, PatientMs)); // exactly one request, however often bound
    ASSERT_TRUE(waitUntil([&] { return wizard->findChild<PortalClient *>() == nullptr; }, PatientMs));
    // The wait above accepts one request or more; the exact count is taken once the client is
    // gone, so that a duplicate sent meanwhile is counted too.
    EXPECT_EQ(portal.requests().size(), 1u);
}

} // namespace
