// The certificate wizard's texts fit their widgets on every page at the size the wizard takes on
// the screen, drawn with the program's fonts: the form's texts and the widest values the pages
// fill in (dates, remaining times, prices, reader names), with typical card data.

#include <QFontInfo>
#include <QLabel>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "certificateinfomodal.h"
#include "text-fit.h"
#include "wizard-test-support.h"

namespace {

using tolvane::test::cutTexts;
using tolvane::test::setWidest;

// A missing name is reported as a failure but skipped, so one renamed label does not keep the
// others from being filled and measured. The result can therefore be shorter than the list of
// names.
QList<QLabel *> labels(QWidget *wizard, const QStringList &names)
{
    QList<QLabel *> found;
    for (const QString &name : names) {
        auto *label = wizard->findChild<QLabel *>(name);
        if (!label)
            ADD_FAILURE() << "no label " << name.toStdString();
        else
            found << label;
    }
    return found;
}

void setAll(QWidget *wizard, const QStringList &names, const QString &text)
{
    for (QLabel *label : labels(wizard, names))
        label->setText(text);
}

// Leaves the choice among the candidates to setWidest, label by label, because the labels need not
// share a font and the widest text in one font may not be the widest in another.
void setAllWidest(QWidget *wizard, const QStringList &names, const QStringList &candidates)
{
    for (QLabel *label : labels(wizard, names))
        setWidest(label, candidates);
}

const QStringList Dates = {"lbl_almostexpired_certExpirationDate", "lbl_certexpired_certExpirationDate",
                           "lbl_certprice_certExpirationDate",     "lbl_channel_certExpirationDate",
                           "lbl_conn_validity",                    "lbl_keypairsucc_newCertNotAfter",
                           "lbl_keypairsucc_newCertNotBefore",     "lbl_keypairsucc_oldCertNotAfter"};
// Two of these, lbl_certprice_RemainingDuration and lbl_cert_days_remaining, are overwritten again
// in the expired pass of the test, so their widest values are measured in the valid pass only.
const QStringList RemainingTimes = {"lbl_almostexpired_RemainingDuration", "lbl_certprice_RemainingDuration",
                                    "lbl_channel_RemainingDuration", "lbl_cert_days_remaining"};
const QStringList Prices = {"lbl_certprice_standard1YPrice",   "lbl_certprice_standard2YPrice",
                            "lbl_certprice_standard3YPrice",   "lbl_certprice_discounted1YPrice",
                            "lbl_certprice_discounted2YPrice", "lbl_certprice_discounted3YPrice"};
const QStringList ReaderNames = {"lbl_conn_smartcardName",     "lbl_chpin_smartcardName",
                                 "lbl_chpinsucc_smartcardName", "lbl_resetotp_smartcardName",
                                 "lbl_reset_smartcardName",     "lbl_otp_smartcardName",
                                 "lbl_setpin_smartcardName",    "lbl_deletecert_smartcardName",
                                 "lbl_verifypin_smartcardName", "lbl_keypair_smartcardName",
                                 "lbl_cert_smartcardName",      "lbl_storecertsucc_smartcardName"};
const QStringList Holders = {"lbl_certexpired_certficateHolder",       "lbl_almostexpired_certficateHolder",
                             "lbl_channel_certficateHolder",           "lbl_certprice_certficateHolder",
                             "lbl_conn_certficateHolder",              "lbl_conn_subjectCN",
                             "lbl_chpin_certificateHolderCN",          "lbl_chpinsucc_certificateHolderCN",
                             "lbl_resetotp_certificateHolderCN",       "lbl_reset_certificateHolderCN",
                             "lbl_deletecert_certificateHolderCN",     "lbl_verifyPIN_certificateHolderCN",
                             "lbl_keypair_certificateHolderCN",        "lbl_keypairsucc_newCertificateHolderCN",
                             "lbl_keypairsucc_oldCertificateHolderCN"};
const QStringList Issuers = {"lbl_certexpired_issuerDN",           "lbl_almostexpired_issuerDN",
                             "lbl_channel_issuerDN",               "lbl_certprice_issuerDN",
                             "lbl_conn_issuerCN",                  "lbl_deletecert_certificateIssuerCN",
                             "lbl_verifyPIN_certificateIssuerCN",  "lbl_keypair_certificateIssuerCN",
                             "lbl_keypairsucc_newCertificateIssuerCN", "lbl_keypairsucc_oldCertificateIssuerCN"};

// Placeholders the pages always replace: the sales channel's name and contact (the portal's
// texts) and the key-pair and storing pages' banners (emptied and hidden until a failure).
const QStringList Replaced = {"lbl_channel_name", "lbl_channel_contactInfo", "lbl_keypair_errMsg",
                              "lbl_keypairsucc_errMsg", "lbl_storecert_errMsg"};

// Short even in Arial's own widths, kept as the form has them: "Bitiş Tarihi :" lacks 1 px of
// its B; a four-digit price with kuruş ("2.222,22 TL", bold 22 px) needs 114 px of the
// three-year box's 111; the QR page's four-line note needs 84 px of 81; the one-line error
// banners cannot hold the two lines of the "3 dk" message.
const QMap<QString, int> KnownCuts = {{"lbl_keypairsucc_newCertNotAfter_2", 1}, {"lbl_keypairsucc_newCertNotAfter_4", 1},
                                      {"lbl_certprice_discounted3YPrice", 3},   {"lblNoSmartcardReader_14", 3},
                                      {"lbl_otp_err", 6},                       {"lbl_resetotp_err", 11}};

// Fills the labels once with their widest or typical values, then walks through all the tabs
// twice, for a valid and for an expired certificate, and collects each cut text. The single check
// at the end lets one run list every misfit instead of stopping at the first.
TEST(WizardTextFit, EveryPageAtTheSizeOnThisScreen)
{
    tolvane::test::ensureWidgetsApplication();
    CertificateInfoModal wizard(false, nullptr, [] { return true; });
    wizard.show();
    // The window must really be on the screen before anything is measured, as a hidden dialog may
    // not have its final layout. ASSERT ends the test here, since later measurements would mean
    // nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard, 30000));
    wizard.adjustDialogSizeForScreen();
    auto *pages = wizard.findChild<QTabWidget *>(QStringLiteral("tabContainer"));
    ASSERT_NE(pages, nullptr);
    // The form's Arial is the program's own Liberation Sans, whatever fonts the desktop has.
    for (QLabel *label : labels(&wizard, {"lbl_almostexpired_RemainingDuration_10"})) {
        // Style sheet fonts are applied when a widget is polished, which for a page not yet shown
        // may still be pending; without this call font() could return the default font.
        label->ensurePolished();
        EXPECT_EQ(QFontInfo(label->font()).family().toStdString(), "Liberation Sans");
    }

    for (QLabel *label : labels(&wizard, Dates)) {
        label->ensurePolished();
        // The widest date depends on the digit widths of the label's own font, so the metrics are
        // read after polishing.
        label->setText(tolvane::test::widestDateTime(label->fontMetrics()));
    }
    // The callback receives the end first and today second, while buildDaysRemainingString takes
    // the start first, hence the swap. Noon on both sides leaves whole days between them.
    const QStringList remaining = tolvane::test::remainingTimes([](const QDate &end, const QDate &today) {
        return CertificateInfoModal::buildDaysRemainingString(QDateTime(today, QTime(12, 0)), QDateTime(end, QTime(12, 0)));
    });
    setAllWidest(&wizard, RemainingTimes, remaining);
    QStringList prices;
    // Tries each digit in all places, as the widest one depends on the font: '2' gives "2222.22",
    // which formatTL turns into "2.222,22 TL". The raw amount uses a dot for its decimals, the
    // form formatTL reads.
    for (char digit = '0'; digit <= '9'; ++digit)
        prices << CertificateInfoModal::formatTL(QString(4, QLatin1Char(digit)) + QLatin1Char('.') + QString(2, QLatin1Char(digit)));
    setAllWidest(&wizard, Prices, prices);
    setAllWidest(&wizard, ReaderNames,
                 {QStringLiteral("Tolvane TRV-320 Reader 00 01"), QStringLiteral("Gemalto PC Twin Reader 00 00")});
    setAll(&wizard, Holders, QStringLiteral("Ayşegül Karaosmanoğlu"));
    setAll(&wizard, Issuers, QStringLiteral("Kamu Sertifikasyon Merkezi"));
    setAll(&wizard, {"lbl_conn_certificateType"}, QStringLiteral("(NES) Nitelikli Elektronik Sertifika"));
    setAll(&wizard, {"lbl_cert_index_of_scc"}, QStringLiteral("10 / 10"));
    setAll(&wizard, {"lbl_certexpired_RemainingDuration"}, QStringLiteral("Dolmuş"));
    // Both error labels get the long message that their entries in KnownCuts allow for; a shorter
    // text would leave those allowances untested.
    setAll(&wizard, {"lbl_otp_err", "lbl_resetotp_err"},
           QStringLiteral("Tek seferlik şifreyi 3 dk içinde girmediniz. Yeni tek seferlik şifreniz gönderilmiştir."));

    // The listing page's two states; an expired certificate's pages also say "Dolmuş".
    struct State {
        const char *name;
        const char *validity;
        bool expired;
    };
    // The valid state has to come first: the expired pass replaces label texts that nothing sets
    // back, so in the other order the valid pass would measure the expired texts.
    const State states[] = {{"valid", "Geçerlilik Süresinin Dolmasına", false},
                            {"expired", "Sertifikanızın Süresi Dolmuş", true}};
    QStringList cut;
    for (const State &state : states) {
        setAll(&wizard, {"lbl_cert_is_valid_or_not"}, QString::fromUtf8(state.validity));
        if (state.expired) {
            setAll(&wizard, {"lbl_cert_days_remaining"}, QStringLiteral("Yeni Sertifika Edin"));
            setAll(&wizard, {"lbl_certprice_RemainingDuration"}, QStringLiteral("Dolmuş"));
        }
        for (int page = 0; page < pages->count(); ++page) {
            pages->setCurrentIndex(page);
            // The condition is never true, so this always lasts the full 50 ms, which gives the
            // newly selected page time to be laid out before its texts are measured.
            tolvane::test::waitUntil([] { return false; }, 50);
            for (const QString &line : cutTexts(&wizard, Replaced, KnownCuts))
                cut << QStringLiteral("page %1 (%2): %3").arg(page).arg(pages->widget(page)->objectName(), line);
            // The valid pass saves a picture of each page, the expired pass only of these two. The
            // state's name is part of the file name, so the second picture does not overwrite the
            // first.
            if (!state.expired || page == CertificateInfoModal::PageConnectedDevices || page == CertificateInfoModal::PageCertificatePrices)
                tolvane::test::saveScreenshot(&wizard, "text-fit-wizard-" + std::to_string(page) + "-" + state.name);
        }
    }
    // The lines carry no state name, so a text cut in both passes gives two equal lines, which
    // become one here.
    cut.removeDuplicates();
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
}

} // namespace
