// The confirmation dialog run modally on the X display: buttons, results and callbacks,
// description and icon, size, centring and dragging by the title bar.

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "application-environment.h"
#include "bconfirmdialog.h"
#include "next-modal.h"
#include "test-support.h"

namespace {

using tolvane::test::waitFor;

// Shows the builder's dialog and hands it to `interact` once it runs modally.
int run(BConfirmDialog::Builder &builder, std::function<void(BConfirmDialog *)> interact)
{
    // The returned handle sits in a named variable so that it lives until builder.show() returns.
    // show() blocks while the dialog is modal, so `interact` can only run from inside that call.
    const auto answer = tolvane::test::onNextModal<BConfirmDialog>([interact](BConfirmDialog *dialog) {
        // The predicate never holds, so this always waits its full time, which lets the dialog
        // finish showing before its geometry and pixels are read.
        waitFor([] { return false; }, 100);
        interact(dialog);
    });
    // The callers expect 1 when a button of the row was clicked and 0 when the dialog was closed
    // or rejected.
    return builder.show();
}

// The row's buttons from left to right, so that index 0 is the leftmost one. The title bar's close
// button is a QPushButton too and is left out by its object name.
QList<QPushButton *> rowButtons(BConfirmDialog *dialog)
{
    QList<QPushButton *> buttons;
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->objectName() != QLatin1String("closeButton"))
            buttons << button;
    }
    // findChildren follows the object tree, not the screen, hence the sort. x() is relative to the
    // parent widget, so the comparison holds as long as the row's buttons share one parent.
    std::sort(buttons.begin(), buttons.end(), [](QPushButton *a, QPushButton *b) { return a->x() < b->x(); });
    return buttons;
}

// Gives a QImage of its own, which can still be compared after the dialog has closed. The label
// has to exist: the result of findChild is used without a check.
QImage iconOf(BConfirmDialog *dialog)
{
    return dialog->findChild<QLabel *>(QStringLiteral("iconLabel"))->pixmap(Qt::ReturnByValue).toImage();
}

// Clicks the second of two buttons and checks the order of events: the dialog already has its
// result when the callback runs, and the other button's callback stays silent.
TEST(ManagerConfirmDialog, AButtonAcceptsThenRunsOnlyItsOwnCallback)
{
    QStringList calls;
    // Neither Rejected (0) nor Accepted (1), so a callback that never ran cannot pass for one that
    // saw a result.
    int resultSeenByCallback = -1;
    // Filled by the interaction before it clicks, because the primary callback reads the dialog
    // through it while show() is still running.
    BConfirmDialog *shown = nullptr;
    BConfirmDialog::Builder builder(nullptr);
    builder.title(QStringLiteral("Sertifika Yenileme"))
        .message(QStringLiteral("Sertifikanızı yenilemek istiyor musunuz?"))
        .description(QStringLiteral("Yenileme için kartınız takılı kalmalıdır."))
        .addButton(QStringLiteral("Vazgeç"), BConfirmDialog::Secondary, [&] { calls << QStringLiteral("secondary"); })
        .addButton(QStringLiteral("Yenile"), BConfirmDialog::Primary, [&] {
            calls << QStringLiteral("primary");
            // Read inside the callback on purpose: after show() has returned, the result would no
            // longer tell whether accepting came before or after the callback.
            resultSeenByCallback = shown->result();
        });
    const int result = run(builder, [&shown](BConfirmDialog *dialog) {
        shown = dialog;
        const QList<QPushButton *> buttons = rowButtons(dialog);
        ASSERT_EQ(buttons.size(), 2);
        EXPECT_EQ(buttons[0]->text(), QStringLiteral("Vazgeç"));
        EXPECT_EQ(buttons[0]->objectName(), QStringLiteral("secondaryButton"));
        EXPECT_EQ(buttons[1]->objectName(), QStringLiteral("primaryButton"));
        for (QPushButton *button : buttons) {
            EXPECT_GE(button->height(), 40);
            EXPECT_GE(button->width(), 140);
        }
        // The row's buttons sit at its right end.
        const QWidget *body = dialog->findChild<QWidget *>(QStringLiteral("body"));
        // The point at x = width() is the button's right edge, mapped into the body's coordinates.
        // The row keeps a margin of 24 there: in a body 480 wide the edge lies at 456.
        EXPECT_EQ(buttons[1]->mapTo(body, QPoint(buttons[1]->width(), 0)).x(), body->width() - 24);
        // Taken before the click, since the click closes the dialog.
        tolvane::test::saveScreen("confirm-dialog", QRect(dialog->pos(), dialog->size()));
        QTest::mouseClick(buttons[1], Qt::LeftButton);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(calls, QStringList{QStringLiteral("primary")});
    EXPECT_EQ(resultSeenByCallback, int(QDialog::Accepted));
}

// Both ways of leaving without an answer give 0. The counter is shared by the two rounds, so the
// single check at the end covers both of them.
TEST(ManagerConfirmDialog, CloseButtonAndEscapeRejectWithoutCallbacks)
{
    int calls = 0;
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "close button");
        BConfirmDialog::Builder builder(nullptr);
        builder.message(QStringLiteral("Silinsin mi?")).addButton(QStringLiteral("Sil"), BConfirmDialog::Danger, [&] { ++calls; });
        const int result = run(builder, [escape](BConfirmDialog *dialog) {
            if (escape)
                QTest::keyClick(dialog, Qt::Key_Escape);
            else
                QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("closeButton")), Qt::LeftButton);
        });
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(calls, 0);
}

// A null callback has to be skipped, while the click still closes the dialog with 1.
TEST(ManagerConfirmDialog, AButtonWithoutCallbackStillAccepts)
{
    BConfirmDialog::Builder builder(nullptr);
    builder.message(QStringLiteral("Tamam")).addButton(QStringLiteral("Tamam"), BConfirmDialog::Primary, nullptr);
    EXPECT_EQ(run(builder, [](BConfirmDialog *dialog) { QTest::mouseClick(rowButtons(dialog)[0], Qt::LeftButton); }), 1);
}

TEST(ManagerConfirmDialog, TextsDescriptionAndTitleAreShownAsGiven)
{
    struct Case {
        QString description;
        bool shown;
    };
    // A description of blanks alone counts as none: the label is hidden for three spaces just as
    // for a null string, and shown once there is a visible character.
    const Case cases[] = {{QString(), false}, {QStringLiteral("   "), false}, {QStringLiteral("Ek bilgi"), true}};
    for (const Case &c : cases) {
        BConfirmDialog::Builder builder(nullptr);
        builder.message(QStringLiteral("Mesaj metni")).description(c.description);
        run(builder, [&c](BConfirmDialog *dialog) {
            // A builder without a title leaves the title bar empty.
            EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("titleBarLabel"))->text(), QString());
            EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("messageLabel"))->text(), QStringLiteral("Mesaj metni"));
            // isVisible() is also false for a child of a hidden window, so this has to be asked
            // while the dialog is on the screen.
            EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("descriptionLabel"))->isVisible(), c.shown);
            // Ends the modal loop; without it show() would not return to the test.
            dialog->reject();
        });
    }
}

// Each kind of icon is recognised by its size and one pixel taken from the shown label, and a path
// that cannot be loaded has to give the same image as no icon at all.
TEST(ManagerConfirmDialog, IconsAreSvgByEndingOrScaledPicturesElseTheDefault)
{
    tolvane::test::TempDir folder;
    // The ending is in capitals, so this also checks that the SVG is recognised regardless of
    // case.
    const std::string svg = folder.file("icon.SVG");
    // The rectangle fills the whole view box, so the centre pixel is pure red at whatever size the
    // drawing is rendered.
    tolvane::test::writeFile(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
                                  "<rect width=\"10\" height=\"10\" fill=\"#FF0000\"/></svg>");
    const std::string png = folder.file("wide.png");
    // Twice as wide as high, to tell scaling that keeps the proportions from stretching into a
    // square.
    QImage wide(96, 48, QImage::Format_ARGB32);
    wide.fill(Qt::green);
    wide.save(QString::fromStdString(png));

    // Runs one dialog for the path and returns the picture its label showed. The image is copied
    // out before reject() closes the dialog.
    auto iconFor = [](const std::string &path) {
        QImage icon;
        BConfirmDialog::Builder builder(nullptr);
        builder.icon(QString::fromStdString(path));
        run(builder, [&icon](BConfirmDialog *dialog) {
            icon = iconOf(dialog);
            dialog->reject();
        });
        return icon;
    };
    const QImage defaultIcon = iconFor("");
    // The default image is the yardstick for the fallback checks at the end, so the test stops
    // here if it is not as expected.
    ASSERT_EQ(defaultIcon.size(), QSize(48, 48));
    // The default question mark: blue disc, white mark.
    EXPECT_GT(QColor(defaultIcon.pixel(10, 24)).blue(), 200);

    const QImage red = iconFor(svg);
    EXPECT_EQ(red.size(), QSize(48, 48));
    EXPECT_EQ(QColor(red.pixel(24, 24)), QColor(Qt::red));

    const QImage green = iconFor(png);
    // 96x48 fitted into 48x48 is halved on both sides, which gives 48x24; the pixel (24, 12) read
    // next is its centre.
    EXPECT_EQ(green.size(), QSize(48, 24));
    EXPECT_EQ(QColor(green.pixel(24, 12)), QColor(Qt::green));

    // Neither file was ever written to the folder. One name ends in .png and the other in .svg, so
    // both ways of loading have to fall back to the default.
    EXPECT_EQ(iconFor(folder.file("missing.png")), defaultIcon);
    EXPECT_EQ(iconFor(folder.file("broken.svg")), defaultIcon);
}

// The width is checked at both of its ends, and the place on the screen without a parent and with
// one.
TEST(ManagerConfirmDialog, WidthFollowsTheMessageBetweenItsBoundsAndTheDialogIsCentred)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        QString message;
        int width;
    };
    // One word stays at the lower bound of 480. The long text is 24 characters repeated 20 times,
    // 480 characters in all, and is stopped at the upper bound of 620.
    const Case cases[] = {{QStringLiteral("Kısa"), 480}, {QStringLiteral("Çok uzun bir soru metni ").repeated(20), 620}};
    for (const Case &c : cases) {
        BConfirmDialog::Builder builder(nullptr);
        builder.message(c.message);
        run(builder, [&](BConfirmDialog *dialog) {
            EXPECT_EQ(dialog->width(), c.width);
            EXPECT_GE(dialog->height(), 180);
            const QRect frame = dialog->frameGeometry();
            // One pixel of tolerance, because halving an odd width or height rounds to a whole
            // pixel.
            EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
            EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);
            dialog->reject();
        });
    }

    QWidget parent;
    parent.setGeometry(100, 100, 900, 700);
    parent.show();
    BConfirmDialog::Builder builder(&parent);
    builder.message(QStringLiteral("Ebeveyne göre"));
    run(builder, [&](BConfirmDialog *dialog) {
        // The parent's frame is read now and not taken from setGeometry(), since a window manager
        // may have placed the window elsewhere.
        EXPECT_LE(std::abs(dialog->frameGeometry().center().x() - parent.frameGeometry().center().x()), 1);
        dialog->reject();
    });
}

// The same press, move and release is played on the title bar and then on the body; only the first
// may change the dialog's position.
TEST(ManagerConfirmDialog, DraggingTheTitleBarMovesTheDialogButNotTheBody)
{
    BConfirmDialog::Builder builder(nullptr);
    builder.message(QStringLiteral("Sürükle"));
    run(builder, [](BConfirmDialog *dialog) {
        const QPoint start = dialog->pos();
        QWidget *title = dialog->findChild<QWidget *>(QStringLiteral("titleBarLabel"));
        QTest::mousePress(title, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        // A move event has no button of its own, so the held left button goes into the buttons
        // argument. The global position is worked out while the dialog is still at its starting
        // place.
        QMouseEvent move(QEvent::MouseMove, QPoint(45, 35), title->mapToGlobal(QPoint(45, 35)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(title, &move);
        QTest::mouseRelease(title, Qt::LeftButton, Qt::NoModifier, QPoint(45, 35));
        // The pointer went from (5, 5) to (45, 35), that is 40 to the right and 30 down, and the
        // dialog has to follow by exactly that.
        EXPECT_EQ(dialog->pos(), start + QPoint(40, 30));

        QWidget *body = dialog->findChild<QWidget *>(QStringLiteral("body"));
        // Taken anew, because the first drag has already moved the dialog.
        const QPoint before = dialog->pos();
        QTest::mousePress(body, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QMouseEvent bodyMove(QEvent::MouseMove, QPoint(45, 35), body->mapToGlobal(QPoint(45, 35)), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(body, &bodyMove);
        QTest::mouseRelease(body, Qt::LeftButton, Qt::NoModifier, QPoint(45, 35));
        EXPECT_EQ(dialog->pos(), before);
        dialog->reject();
    });
}

} // namespace
