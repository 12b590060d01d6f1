// Toasts on the X display: content, fixed size, stacking at the bottom-right corner, the
// glide when one leaves, and a list that never keeps a closed toast.

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "application-environment.h"
#include "text-fit.h"
#include "toastmanager.h"

namespace {

using tolvane::test::waitFor;

// A duration in milliseconds, long enough that a toast stays until the test closes it instead of
// timing out between two checks.
constexpr int Long = 60000;

// Counts the toasts that still exist as top-level widgets. Hidden ones are included, so zero means
// that they were destroyed and not merely closed.
int toastWindows()
{
    int count = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        count += qobject_cast<ToastNotification *>(widget) ? 1 : 0;
    return count;
}

// The tests share the one list in ToastManager::instance(), and a toast's position depends on the
// others in it. Each test therefore has to leave the list empty, or the expected offsets of the
// next test would be wrong.
class ManagerToast : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (ToastNotification *toast : ToastManager::instance()->openToasts())
            toast->close();
        // A toast can leave the list before its widget is destroyed, so the list alone does not
        // show that the screen is free. The wait is bounded and its result is not checked.
        waitFor([] { return toastWindows() == 0; }, 2000);
    }

    static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }
    // The condition is never true, so this spends its whole 400 ms. It is for places where the
    // toasts should come to rest and there is no single state to wait for.
    static void settle() { waitFor([] { return false; }, 400); }
    // The offset is the space taken by the newer toasts below this one: the sum of their heights
    // plus a gap of 10 for each.
    static QPoint expectedPosition(const ToastNotification *toast, int offset)
    {
        // QRect::right() and bottom() are the last pixels inside the area, one less than its size
        // suggests. On a 1920x1080 area at the origin, a 440x100 toast with offset 0 belongs at
        // 1919 - 16 - 440 = 1463 and 1079 - 16 - 100 = 963.
        return QPoint(area().right() - 16 - toast->width(), area().bottom() - 16 - toast->height() - offset);
    }
    // Waits for the toast's glide to end where it belongs (a loaded machine draws late).
    static bool reaches(const ToastNotification *toast, int offset)
    {
        return waitFor([&] { return toast->pos() == expectedPosition(toast, offset); });
    }
    static bool visibleChild(const ToastNotification *toast, const char *name)
    {
        const QWidget *child = toast->findChild<QWidget *>(QString::fromLatin1(name));
        // isVisibleTo asks whether the child would show once the toast does, so the answer does
        // not depend on the toast being on screen yet. A child that does not exist counts as not
        // visible. The cast is needed because isVisibleTo takes a non-const pointer.
        return child && child->isVisibleTo(const_cast<ToastNotification *>(toast));
    }
};

TEST_F(ManagerToast, ATitleOnlyToastShowsNothingElseAndClosesAfterThreeSeconds)
{
    ToastNotification *toast = ToastNotification::Builder(QStringLiteral("Kart takıldı")).show();
    EXPECT_TRUE(visibleChild(toast, "toastTitle"));
    for (const char *name : {"toastMessage", "toastDetailsContainer", "toastIcon", "detailsButton"})
        EXPECT_FALSE(visibleChild(toast, name)) << name;
    EXPECT_EQ(toast->findChild<QLabel *>(QStringLiteral("toastTitle"))->text(), QStringLiteral("Kart takıldı"));
    // The search has no name and returns the first QTimer found below the toast, so these checks
    // rely on that being the closing timer.
    QTimer *closeTimer = toast->findChild<QTimer *>();
    ASSERT_NE(closeTimer, nullptr);
    EXPECT_TRUE(closeTimer->isActive());
    EXPECT_EQ(closeTimer->interval(), 3000);

    ToastNotification *longer = ToastNotification::Builder(QStringLiteral("Uzun")).duration(5000).show();
    EXPECT_EQ(longer->findChild<QTimer *>()->interval(), 5000);

    // The toast deletes itself after closing, which would leave a plain pointer dangling. QPointer
    // turns null at that moment, so the wait proves deletion and not only hiding.
    QPointer<ToastNotification> quick = ToastNotification::Builder(QStringLiteral("Kısa")).duration(200).show();
    EXPECT_TRUE(waitFor([&] { return quick.isNull(); })) << "the toast did not close itself";
}

TEST_F(ManagerToast, TheActionButtonGetsAnArrowAndRunsItsActionOnce)
{
    struct Case {
        const char *text;
        const char *shown;
    };
    // The text is trimmed, then two spaces and an arrow are added unless it already ends in an
    // arrow. The second case therefore keeps its own arrow and single space, and a blank text
    // leaves the button hidden and empty.
    const Case cases[] = {{"Detaylar", "Detaylar  →"}, {"  Sihirbazı Aç →  ", "Sihirbazı Aç →"}, {"   ", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int runs = 0;
        QPointer<ToastNotification> toast = ToastNotification::Builder(QStringLiteral("Sertifika"))
                                                .duration(Long)
                                                .action(QString::fromUtf8(c.text), [&runs] { ++runs; })
                                                .show();
        auto *button = toast->findChild<QPushButton *>(QStringLiteral("detailsButton"));
        if (!c.shown) {
            EXPECT_FALSE(button->isVisibleTo(toast));
            EXPECT_TRUE(button->text().isEmpty());
            toast->close();
            continue;
        }
        ASSERT_TRUE(button->isVisibleTo(toast));
        EXPECT_EQ(button->text(), QString::fromUtf8(c.shown));
        // The spy has to be connected before the click, since the signal is expected to have been
        // sent by the time mouseClick returns.
        QSignalSpy triggered(toast.data(), &ToastNotification::actionTriggered);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(triggered.count(), 1);
        // The toast must be off the list straight after the click, while its deletion may come
        // later and is waited for separately.
        EXPECT_FALSE(ToastManager::instance()->openToasts().contains(toast.data()));
        EXPECT_TRUE(waitFor([&] { return toast.isNull(); }));
    }
}

TEST_F(ManagerToast, DetailsWithoutTextAddNoLines)
{
    // Null and blank entries are dropped and the rest trimmed, so three details give one line.
    ToastNotification *some = ToastNotification::Builder(QStringLiteral("Sertifika"))
                                  .details({QString(), QStringLiteral("   "), QStringLiteral(" Seri No: 1234 ")})
                                  .duration(Long)
                                  .show();
    const QList<QLabel *> lines = some->findChildren<QLabel *>(QStringLiteral("toastDetailLine"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0]->text(), QStringLiteral("Seri No: 1234"));
    EXPECT_TRUE(visibleChild(some, "toastDetailsContainer"));

    // When no entry survives, the container is hidden too, as it is for a toast without details.
    ToastNotification *none = ToastNotification::Builder(QStringLiteral("Sertifika"))
                                  .details({QStringLiteral(" "), QString()})
                                  .duration(Long)
                                  .show();
    EXPECT_TRUE(none->findChildren<QLabel *>(QStringLiteral("toastDetailLine")).isEmpty());
    EXPECT_FALSE(visibleChild(none, "toastDetailsContainer"));
}

TEST_F(ManagerToast, CardDataWithMarkupShowsAsLiteralText)
{
    const QString markup = QStringLiteral("<b>x</b>");
    ToastNotification *toast =
        ToastNotification::Builder(markup).description(markup).details({markup}).duration(Long).show();
    for (const char *name : {"toastTitle", "toastMessage", "toastDetailLine"}) {
        const QLabel *label = toast->findChild<QLabel *>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr) << name;
        // The format is the check that matters here. text() returns the string as it was set, so
        // it would equal the markup even in a label that renders it as bold.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
        EXPECT_EQ(label->text(), markup) << name;
    }
}

TEST_F(ManagerToast, TheSizeIsFixedWideAndBoundedInHeight)
{
    ToastNotification *small = ToastNotification::Builder(QStringLiteral("Kısa")).duration(Long).show();
    ToastNotification *large = ToastNotification::Builder(QStringLiteral("Çok uzun"))
                                   .description(QStringLiteral("Sertifikanızın süresi dolmak üzere. ").repeated(40))
                                   .duration(Long)
                                   .show();
    EXPECT_EQ(small->width(), 440);
    EXPECT_GE(small->height(), 82);
    EXPECT_LT(small->height(), 120);
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(small->minimumSize(), small->maximumSize());
    // The repeated sentence needs far more room than a toast has, so the height must stop at its
    // limit of 300 while the width stays at 440.
    EXPECT_EQ(large->size(), QSize(440, 300));
}

TEST_F(ManagerToast, ToastsStackUpwardsAndCloseTheGapWhenOneLeaves)
{
    const QPixmap icon(QStringLiteral("://images/tolvane-icon-2019.png"));
    ToastNotification *oldest = ToastNotification::Builder(QStringLiteral("AKİS kartı okundu"))
                                    .description(QStringLiteral("Sertifikanız 12 gün içinde sona erecek."))
                                    .icon(icon)
                                    .duration(Long)
                                    .show();
    ToastNotification *middle = ToastNotification::Builder(QStringLiteral("Sertifika bulundu"))
                                    .description(QStringLiteral("AHMET YILMAZ"))
                                    .details({QStringLiteral("Seri No: 4411 2203"), QStringLiteral("Son geçerlilik: 2027-03-01")})
                                    .duration(Long)
                                    .show();
    ToastNotification *newest = ToastNotification::Builder(QStringLiteral("Sertifikanızın süresi doldu"))
                                    .description(QStringLiteral("Yenilemek için sihirbazı açabilirsiniz."))
                                    .action(QStringLiteral("Yenile"), [] {})
                                    .duration(Long)
                                    .show();
    // The list runs from newest to oldest, which is also the order on screen from the bottom up.
    EXPECT_EQ(ToastManager::instance()->openToasts(), (QList<ToastNotification *>{newest, middle, oldest}));
    EXPECT_TRUE(reaches(newest, 0));
    EXPECT_TRUE(reaches(middle, newest->height() + 10));
    // With heights of 100 for the newest and 120 for the middle toast, the offsets would be 0, 110
    // and 100 + 10 + 120 + 10 = 240.
    EXPECT_TRUE(reaches(oldest, newest->height() + 10 + middle->height() + 10));
    // The fade-in may end after the glide. The positions are compared again once it is over, to
    // show that the toasts stayed where they had arrived.
    EXPECT_TRUE(waitFor([&] { return newest->windowOpacity() == 1.0; }));
    EXPECT_EQ(newest->pos(), expectedPosition(newest, 0));
    EXPECT_EQ(middle->pos(), expectedPosition(middle, newest->height() + 10));
    EXPECT_EQ(oldest->pos(), expectedPosition(oldest, newest->height() + 10 + middle->height() + 10));
    EXPECT_DOUBLE_EQ(newest->windowOpacity(), 1.0);
    // Window 0 stands for the whole screen, so the picture shows the stack as a user sees it. It
    // is taken only after everything is in place and opaque.
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(tolvane::test::screenshotPath("toast-stack")));

    middle->dismiss();
    // The dismissed toast has to leave the list at once, because the remaining offsets are worked
    // out from the toasts still in it. With the heights above, the oldest one then glides from 240
    // down to 110.
    EXPECT_EQ(ToastManager::instance()->openToasts(), (QList<ToastNotification *>{newest, oldest}));
    EXPECT_TRUE(reaches(oldest, newest->height() + 10));
    EXPECT_EQ(oldest->pos(), expectedPosition(oldest, newest->height() + 10));
}

TEST_F(ManagerToast, TheCloseButtonDuringTheEntryClosesOnce)
{
    // Nothing waits between show() and the clicks, so they arrive while the toast is still coming
    // in.
    QPointer<ToastNotification> toast = ToastNotification::Builder(QStringLiteral("Kart çıkarıldı")).duration(Long).show();
    QSignalSpy closing(toast.data(), &ToastNotification::aboutToClose);
    auto *close = toast->findChild<QToolButton *>(QStringLiteral("toastCloseButton"));
    QTest::mouseClick(close, Qt::LeftButton);
    // The second click reaches a toast that is already closing. It must not announce the closing
    // again, and the button must still exist at this point, so deletion cannot happen inside the
    // first click.
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(closing.count(), 1);
    EXPECT_TRUE(ToastManager::instance()->openToasts().isEmpty());
    EXPECT_TRUE(waitFor([&] { return toast.isNull(); }));
}

TEST_F(ManagerToast, AToastClosedAnyWayLeavesTheList)
{
    ToastNotification *a = ToastNotification::Builder(QStringLiteral("A")).duration(Long).show();
    ToastNotification *b = ToastNotification::Builder(QStringLiteral("B")).duration(Long).show();
    ToastNotification *c = ToastNotification::Builder(QStringLiteral("C")).duration(Long).show();
    settle();

    // As the window manager closes a window: no dismissal, no fade.
    b->close();
    EXPECT_EQ(ToastManager::instance()->openToasts(), (QList<ToastNotification *>{c, a}));
    // The toast a had both c and b below it and now has only c, so it must move down by the height
    // of b plus the gap.
    EXPECT_TRUE(reaches(a, c->height() + 10));
    EXPECT_EQ(a->pos(), expectedPosition(a, c->height() + 10));

    // Deleting the toast directly skips closing altogether. The list must drop it even then, or it
    // would keep a pointer to freed memory.
    delete c;
    EXPECT_EQ(ToastManager::instance()->openToasts(), QList<ToastNotification *>{a});

    // With D there are two toasts open, so closeAllWindows has to remove more than one entry, each
    // through an ordinary window close.
    ToastNotification::Builder(QStringLiteral("D")).duration(Long).show();
    QApplication::closeAllWindows();
    EXPECT_TRUE(ToastManager::instance()->openToasts().isEmpty());
    EXPECT_TRUE(waitFor([] { return toastWindows() == 0; }));
}

// The longest start of `sentence` whose one line in `font` is wider than `label` pixels but not
// wider than `column`: a text that wraps in its label but would not in the whole column.
QString wrapsInTheLabelOnly(const QString &sentence, const QFontMetrics &font, int label, int column)
{
    // Stays empty when no start of the sentence falls between the two widths, which the caller has
    // to check.
    QString found;
    // The loop does not stop at the first match. Later and longer starts overwrite earlier ones,
    // so the last one that fits is returned.
    for (int length = 1; length <= sentence.size(); ++length) {
        // Trimming keeps a space at the cut from adding to the measured width.
        const QString start = sentence.left(length).trimmed();
        const int width = font.horizontalAdvance(start);
        if (width > label && width <= column)
            found = start;
    }
    return found;
}

// Every text label gets the height its text needs at the width it is given, also for texts
// that wrap within a label's own limit but would fit on one line across the whole column.
TEST_F(ManagerToast, EveryTextGetsTheHeightItsWidthNeeds)
{
    const QPixmap icon(QStringLiteral("://resources/smart-reader-64x64.png"));
    // The widths the toast's labels get: the text limit beside an icon and without one, the text
    // column beside an icon and without one (toast width minus the margins, icon and spacing).
    constexpr int LabelBesideIcon = 308, ColumnBesideIcon = 440 - 2 * 12 - 2 * 16 - 32 - 10;
    // The columns come to 342 pixels beside an icon and 384 without one. A text 320 pixels wide
    // thus wraps in the 308 pixel label beside an icon, though it would fit on one line in the
    // column.
    constexpr int LabelAlone = 350, ColumnAlone = 440 - 2 * 12 - 2 * 16;
    const QString sentence = QStringLiteral(
        "Takılan kartın sertifikası okunamadı, kartı çıkarıp yeniden takarak işlemi bir kez daha deneyiniz lütfen");
    // This toast exists only to read the fonts its labels really use. It needs a description and a
    // detail so that both labels are created.
    ToastNotification *probe =
        ToastNotification::Builder(QStringLiteral("x")).description(QStringLiteral("x")).details({QStringLiteral("x")}).show();
    const QFontMetrics messageFont = probe->findChild<QLabel *>(QStringLiteral("toastMessage"))->fontMetrics();
    const QFontMetrics detailFont = probe->findChild<QLabel *>(QStringLiteral("toastDetailLine"))->fontMetrics();
    // The font metrics were copied, so they stay valid after the toast is gone.
    probe->close();
    // The texts are cut at run time because the same words have different widths in different
    // fonts; a fixed text could miss the narrow range on another machine.
    const QString messageBesideIcon = wrapsInTheLabelOnly(sentence, messageFont, LabelBesideIcon, ColumnBesideIcon);
    const QString messageAlone = wrapsInTheLabelOnly(sentence, messageFont, LabelAlone, ColumnAlone);
    const QString detailBesideIcon = wrapsInTheLabelOnly(sentence, detailFont, LabelBesideIcon, ColumnBesideIcon);
    // An empty text would let its case pass without testing any wrapping, so the test stops here
    // instead.
    for (const QString &text : {messageBesideIcon, messageAlone, detailBesideIcon})
        ASSERT_FALSE(text.isEmpty()) << "no start of the sentence lies between the widths";

    struct Case {
        const char *name;
        QString title;
        QString description;
        QStringList details;
        bool withIcon;
        bool withAction;
    };
    const QString removed = QStringLiteral(" e-imza kartı çıkarıldı");
    // The first four cases use ordinary messages with an icon. The last three use the measured
    // texts, so that a height computed for the whole column, and not for the label, would come out
    // one line short.
    const Case cases[] = {
        {"removed-trv320", QStringLiteral("e-İmza Kartı Çıkarıldı"), QStringLiteral("Tolvane TRV-320 Reader 00 01") + removed, {}, true, false},
        {"removed-pctwin", QStringLiteral("e-İmza Kartı Çıkarıldı"), QStringLiteral("Gemalto PC Twin Reader 00 00") + removed, {}, true, false},
        {"not-activated", QStringLiteral("Tolvane"), QStringLiteral("Aktive edilmemiş kart takıldı: Gemalto PC Twin Reader 00 00"), {}, true, false},
        {"inserted",
         QStringLiteral("Tolvane"),
         QStringLiteral("Ayşegül Karaosmanoğlu e-imza sertifikası takıldı"),
         {QStringLiteral("Kamu Sertifikasyon Merkezi Nitelikli Elektronik Sertifika Hizmet Sağlayıcısı"),
          QStringLiteral("2027-03-01 23:46:39 GMT")},
         true,
         true},
        {"message-beside-icon", QStringLiteral("Tolvane"), messageBesideIcon, {}, true, false},
        {"detail-beside-icon", QStringLiteral("Tolvane"), QStringLiteral("Kart okundu"), {detailBesideIcon}, true, true},
        {"message-alone", QStringLiteral("Tolvane"), messageAlone, {messageAlone}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The builder is kept in a variable because the icon and the action are added only for
        // some cases.
        ToastNotification::Builder builder(c.title);
        builder.description(c.description).details(c.details).duration(Long);
        if (c.withIcon)
            builder.icon(icon);
        if (c.withAction)
            builder.action(QStringLiteral("Sertifika İşlemleri"), [] {});
        QPointer<ToastNotification> toast = builder.show();
        // The text is measured only after the window is really on screen, when the labels have
        // their final sizes.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(toast, tolvane::test::PatientMs));
        // The picture saved below should show the toast fully opaque.
        EXPECT_TRUE(waitFor([&] { return toast->windowOpacity() == 1.0; }));
        const QStringList cut = tolvane::test::cutTexts(toast);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
        tolvane::test::saveWindow(std::string("toast-fit-") + c.name, toast);
        toast->close();
        // Waiting for the deletion keeps this toast from sharing the screen with the next case. A
        // timeout is not reported as a failure here.
        waitFor([&] { return toast.isNull(); }, 2000);
    }
}

// The anchor only picks the screen: a toast outliving it stays where it is and keeps stacking.
TEST_F(ManagerToast, AToastOutlivingItsAnchorStillStacks)
{
    auto *anchor = new QWidget();
    anchor->show();
    ToastNotification *anchored = ToastNotification::Builder(QStringLiteral("Bağlı")).anchor(anchor).duration(Long).show();
    ToastNotification *other = ToastNotification::Builder(QStringLiteral("Diğer")).duration(Long).show();
    settle();
    // The anchor is destroyed only after both toasts have settled, so the next restacking is the
    // first to run without it.
    delete anchor;

    other->close(); // stacks the rest again, which asks each toast for its screen
    // The anchored toast is the older one and sat above the other, so it must now drop to offset
    // 0. The expected place is computed on the primary screen, also for a toast with an anchor.
    EXPECT_TRUE(reaches(anchored, 0));
    EXPECT_EQ(ToastManager::instance()->openToasts(), QList<ToastNotification *>{anchored});
    EXPECT_EQ(anchored->pos(), expectedPosition(anchored, 0));
}

} // namespace
