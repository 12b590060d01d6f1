// The welcome wizard on the X display without cards: its form, the moves between the pages that
// need no listing, how it hides, and the remaining-time text.

#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "application-environment.h"
#include "welcomedialog.h"

namespace {

QTabWidget *pages(WelcomeDialog &dialog)
{
    return dialog.findChild<QTabWidget *>(QStringLiteral("tabContainer"));
}

// ASSERT_NE needs a function that returns void, and on a missing button it leaves this helper
// alone: the calling test records the failure and goes on with its next line.
void click(WelcomeDialog &dialog, const char *name)
{
    auto *button = dialog.findChild<QPushButton *>(QLatin1String(name));
    ASSERT_NE(button, nullptr) << name;
    button->click();
}

// Walks the tabs in the order 0, 1, 0, 5, 4, 3, 1. Each click depends on the page the step before
// it left open, so a new step has to keep that chain.
TEST(WelcomeWizard, FormPagesAndTheMovesWithoutCards)
{
    WelcomeDialog dialog(nullptr);
    dialog.show();
    EXPECT_EQ(dialog.size(), QSize(972, 660));
    QTabWidget *tabs = pages(dialog);
    ASSERT_EQ(tabs->count(), 6);
    const QStringList names = {QStringLiteral("tabWelcome"), QStringLiteral("tabInfo"),
                               QStringLiteral("tabConnectedDevices"), QStringLiteral("tabNotPersonalized"),
                               QStringLiteral("tabCompletedWithLintreva"), QStringLiteral("tabCompletedWithDunvale")};
    // The order matters as much as the names: the rest of this test refers to pages by number
    // only.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(tabs->widget(i)->objectName(), names[i]);
    EXPECT_FALSE(tabs->tabBar()->isVisible());
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_NE(dialog.findChild<QLabel *>(QStringLiteral("lblBackgroundAnimation"))->movie(), nullptr);
    tolvane::test::saveWindow("welcome-page-0", &dialog);

    click(dialog, "btn_welcome_nextPage");
    EXPECT_EQ(tabs->currentIndex(), 1);
    // Checked while page 1 is the current one, since a label on a page that is not current reads
    // as invisible whatever its own state.
    EXPECT_FALSE(dialog.findChild<QLabel *>(QStringLiteral("lblNoSmartcardReader"))->isVisible());
    EXPECT_FALSE(dialog.findChild<QLabel *>(QStringLiteral("img_info_ListSCC"))->isVisible());
    EXPECT_TRUE(dialog.findChild<QPushButton *>(QStringLiteral("btn_info_nextPage"))->isEnabled());
    tolvane::test::saveWindow("welcome-page-1", &dialog);
    click(dialog, "btn_info_back");
    EXPECT_EQ(tabs->currentIndex(), 0);

    // Without a listing no maker certificate is known: "İleri" leads to the certificate product.
    click(dialog, "btn_conn_nextPage");
    EXPECT_EQ(tabs->currentIndex(), 5);
    tolvane::test::saveWindow("welcome-page-5", &dialog);
    // Set by hand for the picture alone: without a listing "İleri" has just led to page 5, not 4.
    tabs->setCurrentIndex(4);
    tolvane::test::saveWindow("welcome-page-4", &dialog);
    dialog.viewActivateCertificate();
    EXPECT_EQ(tabs->currentIndex(), 3);
    tolvane::test::saveWindow("welcome-page-3", &dialog);
    click(dialog, "btn_notactive_nextPage"); // nobody listens: nothing happens
    EXPECT_EQ(tabs->currentIndex(), 3);
    click(dialog, "btn_notactive_back");
    // Back leads to the info page, not to page 4, which was open before the activation page.
    EXPECT_EQ(tabs->currentIndex(), 1);
}

TEST(WelcomeWizard, EscapeExitCloseAndCloseRequestOnlyHide)
{
    WelcomeDialog dialog(nullptr);
    // One dialog serves all six ways, so each round also shows that the way before it hid the
    // window without destroying it.
    for (const char *way : {"escape", "btn_exit", "btn_welcome_close", "btn_completed_close", "btn_completed_close_2",
                            "close"}) {
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, tolvane::test::PatientMs));
        if (QLatin1String(way) == QLatin1String("escape"))
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else if (QLatin1String(way) == QLatin1String("close"))
            EXPECT_FALSE(dialog.close());
        else
            click(dialog, way);
        EXPECT_FALSE(dialog.isVisible()) << way;
    }
    // 0 is QDialog::Rejected, so none of the six ways accepted the dialog.
    EXPECT_EQ(dialog.result(), 0);
}

TEST(WelcomeWizard, RemainingTimeText)
{
    // Parts that are zero are left out, and equal dates leave only "Son". Days left over are
    // counted with the length of the month before the end: from 20 January to 5 March is one month
    // to 20 February, then 8 + 5 = 13 days, or 14 in a leap year. The 2 month 26 day case begins
    // with "Son", while the 4 month and the 1 year cases begin with a space instead.
    const struct {
        QDate end, today;
        const char *text;
    } cases[] = {
        {{2026, 3, 15}, {2025, 1, 10}, " 1 Yıl 2 Ay 5 Gün"},
        {{2025, 2, 15}, {2025, 1, 10}, "Son 1 Ay 5 Gün"},
        {{2025, 3, 5}, {2025, 1, 20}, "Son 1 Ay 13 Gün"},
        {{2024, 3, 5}, {2024, 1, 20}, "Son 1 Ay 14 Gün"}, // after a leap February
        {{2025, 8, 5}, {2025, 5, 10}, "Son 2 Ay 26 Gün"},
        {{2025, 1, 31}, {2025, 1, 1}, "Son 30 Gün"},
        {{2025, 1, 5}, {2024, 12, 20}, "Son 16 Gün"}, // after December
        {{2025, 6, 1}, {2025, 6, 1}, "Son"},
        {{2025, 9, 20}, {2025, 5, 10}, " 4 Ay 10 Gün"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WelcomeDialog::remainingTimeText(c.end, c.today), QString::fromUtf8(c.text))
            << c.end.toString(Qt::ISODate).toStdString() << " on " << c.today.toString(Qt::ISODate).toStdString();
}

} // namespace
