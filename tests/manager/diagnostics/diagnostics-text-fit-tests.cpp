// The texts of the welcome wizard, the readiness window and the log viewer fit their widgets at
// the windows' own sizes, drawn with the program's fonts: the forms' texts and the widest values
// the windows fill in (dates, remaining times, reader names, status lines).

#include <QFontInfo>
#include <QLabel>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "application-environment.h"
#include "logviewerwidget.h"
#include "test-support.h"
#include "text-fit.h"
#include "tolvanediagnoze.h"
#include "tolvane-version.h"
#include "welcomedialog.h"

namespace {

using tolvane::test::cutTexts;
using tolvane::test::waitFor;

// Lets the layouts place a page just made current.
void settle()
{
    waitFor([] { return false; }, 100);
}

QString joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

template <typename T> T *named(QWidget *window, const char *name)
{
    T *found = window->findChild<T *>(QLatin1String(name));
    if (!found)
        ADD_FAILURE() << "no widget " << name;
    return found;
}

TEST(WindowTextFit, WelcomeWizard)
{
    // Short in Arial's own widths, kept as the form has them: the certificate fields' box (231 px
    // for four fields and four 40 px gaps) leaves the holder and issuer lines 1-2 px short of
    // their descenders.
    const QMap<QString, int> KnownCuts = {{QStringLiteral("lbl_conn_subjectCN"), 1},
                                          {QStringLiteral("lbl_conn_issuerCN"), 2}};
    WelcomeDialog dialog(nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, tolvane::test::PatientMs));
    auto *tabs = named<QTabWidget>(&dialog, "tabContainer");
    // Shown by the reader listing when no reader is there.
    named<QLabel>(&dialog, "lblNoSmartcardReader")->show();

    // The card page as the listing fills it.
    const QString reader = QStringLiteral("Gemalto PC Twin Reader 00 00");
    named<QWidget>(&dialog, "formCertInformation")->show();
    named<QLabel>(&dialog, "lbl_conn_smartcardName")->setText(reader);
    named<QLabel>(&dialog, "lbl_conn_certficateHolder")->setText(QStringLiteral("Ayşegül Karaosmanoğlu"));
    named<QLabel>(&dialog, "lbl_cert_index_of_scc")->setText(QStringLiteral("10 / 10"));
    named<QLabel>(&dialog, "lbl_conn_certificateType")->setText(QStringLiteral("(NES) Nitelikli Elektronik Sertifika"));
    named<QLabel>(&dialog, "lbl_conn_subjectCN")->setText(QStringLiteral("Ayşegül Karaosmanoğlu"));
    named<QLabel>(&dialog, "lbl_conn_issuerCN")->setText(QStringLiteral("Kamu Sertifikasyon Merkezi"));
    auto *validity = named<QLabel>(&dialog, "lbl_conn_validity");
    validity->ensurePolished();
    validity->setText(tolvane::test::widestDateTime(validity->fontMetrics()));
    auto *state = named<QLabel>(&dialog, "lbl_cert_is_valid_or_not");
    auto *remaining = named<QLabel>(&dialog, "lbl_cert_days_remaining");
    remaining->ensurePolished();
    const QString widestRemaining =
        tolvane::test::widest(remaining->fontMetrics(), tolvane::test::remainingTimes(WelcomeDialog::remainingTimeText));
    auto *switchover = named<QWidget>(&dialog, "pnl_cert_switchover_dunvale");

    struct CardState {
        const char *state;
        QString remaining;
        bool expired;
    };
    const CardState states[] = {{"Geçerlilik Süresinin Dolmasına", widestRemaining, false},
                                {"Sertifikanızın Süresi Dolmuş", QStringLiteral("Yeni Sertifika Edin"), true}};
    QStringList cut;
    for (const CardState &card : states) {
        state->setText(QString::fromUtf8(card.state));
        remaining->setText(card.remaining);
        switchover->setVisible(card.expired);
        for (int page = 0; page < tabs->count(); ++page) {
            tabs->setCurrentIndex(page);
            settle();
            for (const QString &line : cutTexts(&dialog, {}, KnownCuts))
                cut << QStringLiteral("page %1: %2").arg(page).arg(line);
            if (page == 2)
                tolvane::test::saveWindow(std::string("text-fit-welcome-card-") + (card.expired ? "expired" : "valid"),
                                          &dialog);
            else if (!card.expired)
                tolvane::test::saveWindow("text-fit-welcome-page-" + std::to_string(page), &dialog);
        }
    }
    cut.removeDuplicates();
    EXPECT_TRUE(cut.isEmpty()) << joined(cut).toStdString();
}

TEST(WindowTextFit, ReadinessWindow)
{
    TolvaneDiagnoze window(nullptr);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, tolvane::test::PatientMs));
    auto *version = named<QLabel>(&window, "lblVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), QStringLiteral("Linux Sürümü v" TOLVANE_VERSION));
    EXPECT_TRUE(cutTexts(&window).isEmpty()) << joined(cutTexts(&window)).toStdString();
    ASSERT_TRUE(waitFor([&] { return window.findChildren<QWidget *>(QStringLiteral("statusRow")).size() == 4; }));
    settle();
    // Without the service beside the tests, at least its rows say "Sorun var", the longer state.
    bool problemShown = false;
    for (QLabel *stateLabel : window.findChildren<QLabel *>(QStringLiteral("statusState")))
        problemShown = problemShown || stateLabel->text() == QStringLiteral("Sorun var");
    EXPECT_TRUE(problemShown);
    const QStringList cut = cutTexts(&window);
    EXPECT_TRUE(cut.isEmpty()) << joined(cut).toStdString();
    // The rows' 'Segoe UI', Arial is the program's Liberation Sans.
    for (QLabel *stateLabel : window.findChildren<QLabel *>(QStringLiteral("statusState")))
        EXPECT_EQ(QFontInfo(stateLabel->font()).family().toStdString(), "Liberation Sans");
    tolvane::test::saveWindow("text-fit-readiness", &window);
}

TEST(WindowTextFit, LogViewer)
{
    tolvane::test::TempDir home;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    LogViewerWidget viewer;
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer, tolvane::test::PatientMs));
    auto *status = named<QLabel>(&viewer, "lblStatus");
    ASSERT_TRUE(waitFor([&] { return status->text() == QStringLiteral("● Log bulunamadı"); }));
    auto *updated = named<QLabel>(&viewer, "lblLastUpdated");
    updated->ensurePolished();
    updated->setText(QStringLiteral("Son güncelleme: ") + tolvane::test::widestTime(updated->fontMetrics()));
    tolvane::test::setWidest(status, {QStringLiteral("● Log bulunamadı"), QStringLiteral("● Log dosyası açılamadı"),
                                      QStringLiteral("● Log aktif"), QStringLiteral("● Görünüm temizlendi"),
                                      QStringLiteral("● Dışa aktarılacak log bulunamadı"),
                                      QStringLiteral("● Export başarılı"), QStringLiteral("● Export başarısız")});
    settle();
    // The form's "Segoe UI", "Noto Sans", Arial title is set in the program's Liberation Sans.
    EXPECT_EQ(QFontInfo(named<QLabel>(&viewer, "lblTitle")->font()).family().toStdString(), "Liberation Sans");
    const QStringList cut = cutTexts(&viewer);
    EXPECT_TRUE(cut.isEmpty()) << joined(cut).toStdString();
    tolvane::test::saveWindow("text-fit-log-viewer", &viewer);
    viewer.hide();
    qputenv("HOME", oldHome);
}

} // namespace
