// The certificate wizard's form under a real X display: every widget by name with its class,
// text, limits, place, font, size limits, style sheet and stacking; the rich texts' formatting;
// the page order; the initial states the wizard relies on; the binding of the dialog's slots by
// name; and a screenshot of every page.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <gtest/gtest.h>

#include "expected-widgets.h"
#include "probe-dialog.h"
#include "qt-message-capture.h"
#include "test-support.h"
#include "form-pictures.h"
#include "wizard-form.h"

using namespace tolvane::test::wizard;

namespace {

// Creates the one QApplication on the first call and returns the same object afterwards. It stays
// alive across all tests, as widgets can exist only while it does.
QApplication &application()
{
    // QApplication keeps references to argc and argv for its whole life, so they are static like
    // the application itself; plain locals would dangle once this function returns.
    static int argc = 1;
    static char name[] = "wizard-form-tests";
    static char *argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

class WizardForm : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Checked before the application is created, because Qt can end the whole process when it
        // cannot open a display, whereas this gives a readable failure. An unset and an empty
        // variable both count as missing.
        ASSERT_FALSE(qgetenv("DISPLAY").isEmpty()) << "the wizard form tests need an X display in $DISPLAY";
        application();
        tolvane::forms::initPictures();
    }

    // GoogleTest builds a new fixture object for each test, so every test gets a freshly set up
    // form and may change it without affecting the others.
    void SetUp() override { ui.setupUi(&dialog); }

    // Searches all levels below the dialog and returns nullptr when no object has both the name
    // and the type T. The default T of QObject also finds layouts, which are not widgets.
    template <typename T = QObject>
    T *named(const char *name) const
    {
        return dialog.findChild<T *>(QString::fromLatin1(name));
    }

    // Owns the form's widgets through Qt's parent-child tree; the pointers in ui refer to them and
    // are valid only while this dialog exists.
    QDialog dialog;
    Ui::CertificateInfoModal ui;
};

// Reduces rich text to what a reader sees, so the expected table need not repeat the markup. For
// example, "<p>A&nbsp;</p><p>B<br>C</p>" becomes the three lines "A", "B" and "C".
QStringList visibleLines(const QString &html)
{
    QTextDocument document;
    document.setHtml(html);
    // toPlainText() ends both paragraphs and <br> breaks with a newline and turns non-breaking
    // spaces into ordinary ones, so one split and one kind of blank are enough.
    QStringList lines = document.toPlainText().split(QLatin1Char('\n'));
    for (QString &line : lines) {
        // Blanks at a line's end cannot be seen and are dropped; leading blanks stay and are
        // compared.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
    }
    return lines;
}

// Index of a child in its parent's stacking order (later children lie above earlier ones).
int stackingIndex(QObject *child)
{
    // Qt paints siblings in the order of children(), which also lists layouts and other
    // non-widgets. The number therefore means something only when compared with that of another
    // child of the same parent. The child must have a parent.
    return child->parent()->children().indexOf(child);
}

} // namespace

// Walks the expected table and compares each entry with the one object of that name, skipping
// properties the entry leaves at their "not compared" value. Most checks are EXPECTs, so one run
// reports many differences.
TEST_F(WizardForm, EveryDescribedWidgetExistsOnceWithItsClassTextAndLimits)
{
    for (const ExpectedWidget &e : expectedWidgets()) {
        SCOPED_TRACE(e.name);
        // Searching for QObject rather than QWidget lets the table describe layouts too, and
        // counting the matches catches a duplicated name that findChild() would hide. The ASSERT
        // ends the whole test, since the code below needs the object.
        const QList<QObject *> found = dialog.findChildren<QObject *>(QString::fromLatin1(e.name));
        ASSERT_EQ(found.size(), 1);
        QObject *object = found.front();
        // Compares the exact class, so a subclass of the expected class fails as well.
        EXPECT_STREQ(object->metaObject()->className(), e.className);
        const QString text = e.text ? QString::fromUtf8(e.text) : QString();

        if (auto *label = qobject_cast<QLabel *>(object)) {
            if (e.html) {
                // A label with automatic format uses this same check to decide whether to render
                // markup, so it guards against tags being shown as literal text.
                EXPECT_TRUE(Qt::mightBeRichText(label->text()));
                EXPECT_EQ(visibleLines(label->text()), text.split(QLatin1Char('\n')));
            } else if (e.text) {
                EXPECT_EQ(label->text(), text);
            }
            // The format is compared for every label, even one without an expected text. A label
            // listed as Plain must be set to Qt::PlainText, which displays any markup in its text
            // literally.
            const Qt::TextFormat format = e.format == Format::Plain  ? Qt::PlainText
                                          : e.format == Format::Rich ? Qt::RichText
                                                                     : Qt::AutoText;
            EXPECT_EQ(label->textFormat(), format);
        } else if (auto *button = qobject_cast<QAbstractButton *>(object)) {
            // QAbstractButton covers check boxes as well as push buttons, so their captions are
            // compared here too.
            if (e.text) {
                EXPECT_EQ(button->text(), text);
            }
        } else if (auto *edit = qobject_cast<QLineEdit *>(object)) {
            // Every described line edit has to start empty, whatever its entry says about
            // placeholder or length.
            EXPECT_TRUE(edit->text().isEmpty());
            if (e.placeholder) {
                EXPECT_EQ(edit->placeholderText(), QString::fromUtf8(e.placeholder));
            }
            if (e.maxLength) {
                EXPECT_EQ(edit->maxLength(), e.maxLength);
            }
        } else {
            // Reached by layouts, containers and other objects without a text of their own.
            // Without this check a text entered for one of them would silently go uncompared.
            EXPECT_EQ(e.text, nullptr) << "a text is expected on a widget that shows none";
        }
        if (auto *widget = qobject_cast<QWidget *>(object)) {
            const QFont font = widget->font();
            if (e.font.family) {
                EXPECT_EQ(font.family(), QLatin1String(e.font.family));
            }
            // The flag has three states: -1 skips the comparison, 0 demands a font that is not
            // bold, and 1 demands a bold one. strikeOut below works the same way.
            if (e.font.bold >= 0) {
                EXPECT_EQ(font.bold(), e.font.bold == 1);
            }
            if (e.font.pointSize) {
                EXPECT_EQ(font.pointSize(), e.font.pointSize);
            }
            if (e.font.strikeOut >= 0) {
                EXPECT_EQ(font.strikeOut(), e.font.strikeOut == 1);
            }
        }
        // Only entries for labels may set wordWrap, as the cast relies on it.
        if (e.wordWrap >= 0) {
            EXPECT_EQ(qobject_cast<QLabel *>(object)->wordWrap(), e.wordWrap == 1);
        }
        // Only labels and line edits may carry an alignment. The value is the sum of Qt's flags:
        // Qt::AlignCenter, for instance, is 4 + 128 = 132.
        if (e.alignment) {
            const Qt::Alignment alignment = qobject_cast<QLabel *>(object)
                                                ? qobject_cast<QLabel *>(object)->alignment()
                                                : qobject_cast<QLineEdit *>(object)->alignment();
            EXPECT_EQ(int(alignment), e.alignment);
        }
        if (auto *widget = qobject_cast<QWidget *>(object)) {
            const QSize min = widget->minimumSize();
            const QSize max = widget->maximumSize();
            // A default QSize is -1 by -1, so an entry that omits a size compares neither side,
            // while QSize(-1, 45) compares the height alone. The actual value is streamed out
            // because EXPECT_TRUE would report only true or false.
            EXPECT_TRUE(e.minimumSize.width() < 0 || min.width() == e.minimumSize.width()) << min.width();
            EXPECT_TRUE(e.minimumSize.height() < 0 || min.height() == e.minimumSize.height()) << min.height();
            EXPECT_TRUE(e.maximumSize.width() < 0 || max.width() == e.maximumSize.width()) << max.width();
            EXPECT_TRUE(e.maximumSize.height() < 0 || max.height() == e.maximumSize.height()) << max.height();
            // The horizontal value decides for both directions, so an entry that sets it must set
            // the vertical one too.
            if (e.sizePolicy.horizontal >= 0) {
                EXPECT_EQ(int(widget->sizePolicy().horizontalPolicy()), e.sizePolicy.horizontal);
                EXPECT_EQ(int(widget->sizePolicy().verticalPolicy()), e.sizePolicy.vertical);
            }
        }
        // A default QRect is null and marks a widget placed by a layout. Other rectangles are
        // relative to the parent widget, and giving one to a layout entry fails the assertion
        // below.
        if (!e.geometry.isNull()) {
            auto *widget = qobject_cast<QWidget *>(object);
            ASSERT_NE(widget, nullptr);
            EXPECT_EQ(widget->geometry(), e.geometry);
        }
    }
    // The product site's mobile page; its host is ours to choose.
    auto *address = named<QLabel>("label");
    ASSERT_NE(address, nullptr);
    EXPECT_TRUE(address->text().startsWith(QLatin1String("https://")));
    EXPECT_TRUE(address->text().endsWith(QLatin1String("/mobil")));
}

TEST_F(WizardForm, GivesEveryDescribedWidgetItsStyleSheet)
{
    for (const ExpectedStyle &e : expectedStyleSheets()) {
        SCOPED_TRACE(e.name);
        auto *widget = named<QWidget>(e.name);
        ASSERT_NE(widget, nullptr);
        QString compact = widget->styleSheet();
        // Removes blanks inside values as well: "border: 1px solid" is compared as
        // "border:1pxsolid", and the expected text has to be written that way.
        compact.remove(QRegularExpression(QStringLiteral("\\s")));
        EXPECT_EQ(compact, QString::fromUtf8(e.compactStyleSheet));
    }
}

// The toolkit's font weight for a weight written in rich text (its scale differs from CSS's).
int htmlWeight(int css)
{
    // Sends the weight through the same HTML import as the label texts, so expected and actual
    // values undergo the same conversion and no toolkit numbers need to be written into the test.
    QTextDocument document;
    document.setHtml(QStringLiteral("<p><span style=\" font-weight:%1;\">x</span></p>").arg(css));
    QTextCursor cursor(&document);
    // charFormat() describes the character before the cursor, so position 1 reads the format of
    // the "x".
    cursor.setPosition(1);
    return cursor.charFormat().fontWeight();
}

// One run of a rich-text label and the formatting the form gives it.
struct RichRun {
    const char *label;
    const char *text;
    int weight;       // weight as written in rich text (700 bold, 600 semi-bold); 0: not compared
    // Has no "not compared" value: false demands that the run is not italic.
    bool italic;
    const char *colour; // nullptr: not compared
    qreal pointSize;    // 0: not compared
};

// Checks formatting that a comparison of visible lines cannot see: first the character formats of
// single runs, then list membership, margins and line heights of whole paragraphs.
TEST_F(WizardForm, FormatsItsRichTextsAsDescribed)
{
    const RichRun runs[] = {
        {"lblNoSmartcardReader", "Takılı Akıllı Kart Okuyucu Bulunamadı!", 700, false, nullptr, 0},
        {"lblNoSmartcardReader", "Bilgisayarınıza takılı", 400, false, nullptr, 0},
        {"lblNoSmartcardReader_2", "Mobil Uygulama ile Kimlik Doğrulama", 700, false, nullptr, 0},
        {"lblNoSmartcardReader_2", "e-Devlet Kapısı ile Kimlik Doğrulama", 700, false, nullptr, 0},
        {"lblNoSmartcardReader_4", "Mobil Uygulama ile aktivasyon işlemleri", 700, false, nullptr, 0},
        {"lblNoSmartcardReader_4", "Hafta içi", 400, false, nullptr, 0},
        {"lblNoSmartcardReader_4", "09:30 – 17:30", 700, false, nullptr, 0},
        {"lblNoSmartcardReader_4", "7 gün 24 saat", 700, false, nullptr, 0},
        {"lblNoSmartcardReader_4", " kesintisiz", 400, false, nullptr, 0},
        {"lblNoSmartcardReader_104", "Yenileme işlemi mevcut cihazınızla yapılacaktır.", 0, true, nullptr, 0},
        {"lblNoSmartcardReader_6", "“Dunvale’yı Online Yenile”", 600, false, nullptr, 0},
        {"lblNoSmartcardReader_7", "Kontrol Et", 600, false, nullptr, 0},
        {"lbl_certprice_discounted1YPrice_3", "Dunvale", 400, false, nullptr, 9},
        {"lbl_certprice_discounted1YPrice_3", "1 Yıllık", 700, false, nullptr, 9},
        {"lbl_almostexpired_RemainingDuration_14", "2 Yıllık", 700, false, nullptr, 9},
        {"lbl_almostexpired_RemainingDuration_15", "3 Yıllık", 700, false, nullptr, 9},
        {"lbl_almostexpired_RemainingDuration_15", "e-İmza Sertifikası", 400, false, nullptr, 9},
        {"lbl_almostexpired_RemainingDuration_17", "En Popüler", 0, false, nullptr, 9},
        {"lblNoSmartcardReader_5", "Avantajlar:", 700, false, nullptr, 0},
        {"lblNoSmartcardReader_5", "✔ Yeni kart okuyucu gerektirmez", 0, false, "#7037da", 0},
        {"lblNoSmartcardReader_5", "✔ Hızlı aktivasyon", 0, false, "#7037da", 0},
    };
    for (const RichRun &run : runs) {
        SCOPED_TRACE(std::string(run.label) + ": " + run.text);
        QTextDocument document;
        document.setHtml(named<QLabel>(run.label)->text());
        // find() returns the first match, ignores case and does not look across paragraphs. A
        // run's text must therefore lie within one paragraph, and its first occurrence in the
        // label must be the one meant.
        const QTextCursor found = document.find(QString::fromUtf8(run.text));
        ASSERT_FALSE(found.isNull());
        QTextCursor first(&document);
        // One past the start, because charFormat() looks at the character before the cursor; in
        // the middle of a line the start itself would give the format of the text preceding the
        // run. Only the run's first character is examined.
        first.setPosition(found.selectionStart() + 1);
        const QTextCharFormat format = first.charFormat();
        if (run.weight) {
            EXPECT_EQ(format.fontWeight(), htmlWeight(run.weight));
        }
        EXPECT_EQ(format.fontItalic(), run.italic);
        if (run.colour) {
            EXPECT_EQ(format.foreground().color(), QColor(QLatin1String(run.colour)));
        }
        if (run.pointSize > 0) {
            // fontPointSize() is 0 when the markup sets no size, so a run that lost its 9 points
            // fails rather than passing on the label's own font.
            EXPECT_EQ(format.fontPointSize(), run.pointSize);
        }
    }

    // The bulleted lists of page 3, with their outer margins of 12 pixels.
    QTextDocument methods;
    methods.setHtml(ui.lblNoSmartcardReader_2->text());
    const QTextBlock firstMethod = methods.find(QStringLiteral("Mobil Uygulama")).block();
    // textList() is null for a paragraph outside a list, so this also proves that the markup uses
    // a real list rather than typed bullet characters.
    ASSERT_NE(firstMethod.textList(), nullptr);
    EXPECT_EQ(firstMethod.textList()->count(), 2);
    EXPECT_EQ(firstMethod.blockFormat().topMargin(), 12);
    QTextDocument hours;
    hours.setHtml(ui.lblNoSmartcardReader_4->text());
    const QTextBlock lastHours = hours.find(QStringLiteral("Sadece hafta")).block();
    ASSERT_NE(lastHours.textList(), nullptr);
    EXPECT_EQ(lastHours.textList()->count(), 3);
    EXPECT_EQ(lastHours.blockFormat().bottomMargin(), 12);
    EXPECT_EQ(hours.find(QStringLiteral("Mobil Uygulama")).block().blockFormat().topMargin(), 12);

    // The offer panel's paragraphs: 2 pixels above and below (6 above the heading), line height 1.1.
    QTextDocument offer;
    offer.setHtml(ui.lblNoSmartcardReader_5->text());
    for (QTextBlock block = offer.begin(); block.isValid(); block = block.next()) {
        SCOPED_TRACE(block.text().toStdString());
        const QTextBlockFormat format = block.blockFormat();
        // The heading is recognised by its exact paragraph text, so rewording it in the form makes
        // the loop expect 2 instead of 6 here.
        EXPECT_EQ(format.topMargin(), block.text() == QLatin1String("Avantajlar:") ? 6 : 2);
        EXPECT_EQ(format.bottomMargin(), 2);
        // The number in lineHeight() has a meaning only together with its type: as a proportional
        // height, 110 is a percentage, hence 1.1 lines.
        EXPECT_EQ(format.lineHeightType(), int(QTextBlockFormat::ProportionalHeight));
        EXPECT_EQ(format.lineHeight(), 110);
    }
}

// The reverse of the table walk above: it starts from the form's objects, so a widget added to the
// form without an entry in either expected list fails here.
TEST_F(WizardForm, HoldsNoNamedWidgetBeyondTheExpectedOnes)
{
    QSet<QString> described;
    for (const ExpectedWidget &e : expectedWidgets())
        described.insert(QString::fromLatin1(e.name));
    for (const ExpectedPage &p : expectedPages())
        described.insert(QString::fromLatin1(p.name));
    // Lists everything below the dialog but not the dialog itself, whose name is checked in a test
    // of its own.
    for (QObject *object : dialog.findChildren<QObject *>()) {
        const QString name = object->objectName();
        // The toolkit's own parts of the tab widget are not the form's.
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || qobject_cast<QTabBar *>(object->parent()))
            continue;
        EXPECT_TRUE(described.contains(name)) << name.toStdString();
    }
}

TEST_F(WizardForm, HasTwentySevenPagesInOrderAndOpensOnTheCarousel)
{
    const std::vector<ExpectedPage> &pages = expectedPages();
    // Both counts are asserted before the loop because it indexes the list and the tab widget with
    // the same i, and a shorter one would be read past its end.
    ASSERT_EQ(pages.size(), 27u);
    ASSERT_EQ(ui.tabContainer->count(), 27);
    for (int i = 0; i < 27; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ui.tabContainer->widget(i)->objectName(), QString::fromLatin1(pages[i].name));
        EXPECT_STREQ(ui.tabContainer->widget(i)->metaObject()->className(), "QWidget");
        EXPECT_EQ(ui.tabContainer->tabText(i), QString::fromUtf8(pages[i].tabText));
    }
    // Indexes count from 0, so this is the tenth page. Checking the name as well ensures that the
    // index still means the same page after a reordering.
    EXPECT_EQ(ui.tabContainer->currentIndex(), 9);
    EXPECT_EQ(ui.tabContainer->currentWidget()->objectName(), QLatin1String("tabConnectedDevices"));
    EXPECT_TRUE(ui.tabContainer->documentMode());
    EXPECT_EQ(ui.tabContainer->tabPosition(), QTabWidget::North);
}

TEST_F(WizardForm, GivesTheDialogItsNameAndSize)
{
    EXPECT_EQ(dialog.objectName(), QLatin1String("CertificateInfoModal"));
    EXPECT_EQ(dialog.size(), QSize(1100, 660));
    EXPECT_TRUE(dialog.windowTitle().isEmpty());
    // A style sheet on the dialog would cascade into every widget inside it.
    EXPECT_TRUE(dialog.styleSheet().isEmpty());

    EXPECT_EQ(ui.lblBackgroundAnimation->minimumSize(), QSize(972, 660));
}

TEST_F(WizardForm, StacksSiblingsAsDescribed)
{
    for (const std::vector<const char *> &siblings : expectedStackings()) {
        // Comparing neighbours is enough for the whole order: for a, b, c it checks a below b and
        // b below c. A list with fewer than two names checks nothing.
        for (size_t i = 1; i < siblings.size(); ++i) {
            SCOPED_TRACE(std::string(siblings[i - 1]) + " below " + siblings[i]);
            QObject *lower = named(siblings[i - 1]);
            QObject *upper = named(siblings[i]);
            ASSERT_NE(lower, nullptr);
            ASSERT_NE(upper, nullptr);
            // Positions under different parents cannot be compared, so a widget moved to another
            // container fails here instead of giving a meaningless order.
            ASSERT_EQ(lower->parent(), upper->parent());
            EXPECT_LT(stackingIndex(lower), stackingIndex(upper));
        }
    }
    // Page 19 never raises its step circles, so their joining line lies above them; on the
    // other pages the line lies below.
    EXPECT_GT(stackingIndex(ui.label_49), stackingIndex(ui.horizontalWidget_31));
    EXPECT_LT(stackingIndex(ui.label_47), stackingIndex(ui.horizontalWidget_6));
    // The timer icon sits on the validity pill's left end, the days badge on its right end.
    EXPECT_GT(stackingIndex(ui.label_44), stackingIndex(ui.lbl_cert_is_valid_or_not));
    EXPECT_GT(stackingIndex(ui.lbl_cert_days_remaining), stackingIndex(ui.lbl_cert_is_valid_or_not));
}

TEST_F(WizardForm, StartsInTheStatesTheWizardExpects)
{
    // Covers every push button in the form, so a new one must have the pointing-hand cursor or be
    // made an exception here like btnChangePin.
    for (QPushButton *button : dialog.findChildren<QPushButton *>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        const Qt::CursorShape shape = button == ui.btnChangePin ? Qt::ArrowCursor : Qt::PointingHandCursor;
        EXPECT_EQ(button->cursor().shape(), shape);
    }
    EXPECT_FALSE(ui.btn_resetotp_verify->isEnabled());
    for (QComboBox *combo : {ui.cmb_almostexpired_duration, ui.cmb_channel_duration})
        EXPECT_EQ(combo->count(), 0);
    for (QCheckBox *box : {ui.cb_almostexpired_dontshow, ui.cb_channel_dontshow})
        EXPECT_FALSE(box->isChecked());

    // PIN fields show what is typed only while they are edited, and take any text.
    for (QLineEdit *pin : {ui.itxtCurrentPin, ui.itxtNewPin1, ui.itxtNewPin2, ui.itxt_setpin_NewPin1,
                           ui.itxt_setpin_NewPin2, ui.itxt_reset_NewPin1, ui.itxt_reset_NewPin2,
                           ui.itxt_verifypin_NewPin, ui.itxt_deleteCert_PIN}) {
        SCOPED_TRACE(pin->objectName().toStdString());
        EXPECT_EQ(pin->echoMode(), QLineEdit::PasswordEchoOnEdit);
        EXPECT_EQ(pin->validator(), nullptr);
        // 32767 is QLineEdit's own default, which means that the form sets no length limit.
        EXPECT_EQ(pin->maxLength(), 32767);
    }
    EXPECT_EQ(ui.itxt_checkTckn_tcnk->validator(), nullptr);
    EXPECT_EQ(ui.itxt_checkTckn_tcnk->maxLength(), 32767);
    // The optional group matches both rows of cells, for example itxt_otp_cell_3 and
    // itxt_resetotp_cell_3. A limit of 1 keeps each cell to a single character.
    for (QLineEdit *cell : dialog.findChildren<QLineEdit *>(QRegularExpression("^itxt_(reset)?otp_cell_[1-6]$"))) {
        EXPECT_EQ(cell->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(cell->maxLength(), 1);
    }

    for (QLabel *video : {ui.video_checkTckn_kyc_info, ui.video_mobile_kyc_info})
        EXPECT_EQ(video->cursor().shape(), Qt::PointingHandCursor);
    for (QLabel *qr : {ui.lblQrCode, ui.lbl_mobile_QrCode}) {
        EXPECT_EQ(qr->frameShape(), QFrame::Box);
        EXPECT_FALSE(qr->hasScaledContents());
        EXPECT_FALSE(qr->autoFillBackground());
    }
    // The code cells keep to their row; the help box in the sidebar is packed tight.
    EXPECT_EQ(ui.horizontalLayout_13->sizeConstraint(), QLayout::SetMaximumSize);
    EXPECT_EQ(ui.horizontalLayout_14->sizeConstraint(), QLayout::SetMaximumSize);
    EXPECT_EQ(ui.verticalLayout_10->spacing(), 0);
    EXPECT_EQ(ui.verticalLayout_10->contentsMargins(), QMargins());
    EXPECT_EQ(ui.verticalLayout_4->spacing(), 4);
    EXPECT_EQ(ui.verticalLayout_4->contentsMargins(), QMargins());

    // Every progress bar is a busy indicator until the wizard hides it.
    const QList<QProgressBar *> bars = dialog.findChildren<QProgressBar *>();
    EXPECT_EQ(bars.size(), 8);
    for (QProgressBar *bar : bars) {
        SCOPED_TRACE(bar->objectName().toStdString());
        // QProgressBar shows its busy animation when minimum and maximum are both 0; any other
        // range would show a fixed percentage.
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), 0);
    }
    // Error banners that start with a text of their own until the wizard replaces it.
    EXPECT_EQ(ui.lbl_storecert_errMsg->text(), QLatin1String("TextLabel"));
    EXPECT_EQ(ui.lbl_chpin_err->text(), QLatin1String("Bu bir denemedir"));
    EXPECT_TRUE(ui.lbl_resetotp_err->text().isEmpty());
}

TEST_F(WizardForm, ShowsItsPicturesAndLacksOnlyTheComboArrow)
{
    const QList<QLabel *> pictures = {
        ui.lblFooterBrand, ui.img_conn_smartCardType, ui.img_conn_smartCardType_5, ui.img_conn_smartCardType_6,
        ui.img_conn_smartCardType_8, ui.img_conn_smartCardType_9, ui.label_43, ui.label_44, ui.label_2, ui.label_9,
        ui.label_21, ui.label_5, ui.label_41, ui.video_checkTckn_kyc_info, ui.video_mobile_kyc_info,
        ui.img_cert_SettingPin, ui.img_keypair_CreatingKeyPair, ui.img_keypair_StoringCert,
        ui.img_chpin_smartCardType, ui.img_resetotp_smartCardType_2};
    for (QLabel *picture : pictures) {
        SCOPED_TRACE(picture->objectName().toStdString());
        // A picture path that does not resolve raises no error during setup and merely leaves the
        // label without a pixmap, so this is where a lost image is noticed.
        EXPECT_FALSE(picture->pixmap(Qt::ReturnByValue).isNull());
    }
    EXPECT_EQ(ui.img_conn_smartCardType->pixmap(Qt::ReturnByValue).size(), QSize(64, 64));
    EXPECT_EQ(ui.label_9->pixmap(Qt::ReturnByValue).size(), QSize(158, 158));
    for (QPushButton *button : {ui.btn_conn_Refresh, ui.btn_conn_ChangePIN, ui.btn_conn_ResetPIN,
                                ui.btn_conn_SaveCertificate, ui.btn_conn_RemoveCertificate}) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_FALSE(button->icon().isNull());
    }
    for (const char *path : {"://resources/left-bar-no-radius-v2-211x681.png", "://resources/button-wave-148x45.png",
                             "://resources/card-2-681x321.png"})
        EXPECT_FALSE(QPixmap(QString::fromLatin1(path)).isNull()) << path;
    // Pins the absence of this file: adding it to the resources makes the test fail, and this
    // expectation has to change along with it.
    EXPECT_FALSE(QFile::exists(QStringLiteral(":/icons/arrow_down.svg")));
}

TEST_F(WizardForm, ConnectsTheDialogSlotsByName)
{
    ProbeDialog probe;
    Ui::CertificateInfoModal probeUi;
    QStringList warnings;
    {
        // The capture must exist while setupUi runs, since Qt reports a slot that matches no
        // widget only as a logged warning. The messages are copied out before the capture goes out
        // of scope.
        tolvane::test::QtMessageCapture capture;
        probeUi.setupUi(&probe);
        warnings = capture.messages();
    }
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();

    // This button starts disabled, and click() on it would then leave a gap in the record.
    probeUi.btn_resetotp_verify->setEnabled(true);
    for (const QString &name : ProbeDialog::boundButtons()) {
        auto *button = probe.findChild<QPushButton *>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        // click() calls the connected slot before it returns and works on widgets that are not
        // shown, so the probe needs neither a window nor an event loop.
        button->click();
    }
    for (const QString &name : ProbeDialog::boundCodeCells())
        probe.findChild<QLineEdit *>(name)->setText(QStringLiteral("7"));
    // Compares order and number as well as names: 52 buttons followed by 12 cells give exactly 64
    // entries, and a slot connected twice would add one more.
    EXPECT_EQ(probe.calls, ProbeDialog::boundButtons() + ProbeDialog::boundCodeCells());

    // The buttons the dialog connects itself, or leaves without action, reach no slot by name.
    probe.calls.clear();
    for (QPushButton *button : {probeUi.btn_notactive_back, probeUi.btn_certexpired_renewCert,
                                probeUi.btn_almostexpired_renewCert, probeUi.btn_channel_renewCert,
                                probeUi.btn_certprice_renewCert, probeUi.btn_checkTckn_open_video,
                                probeUi.btn_keypair_Retry})
        button->click();
    EXPECT_TRUE(probe.calls.isEmpty());
}

// Writes one picture per page for people to look at. The test itself checks only that each picture
// has the right size and can be saved; it compares no image contents.
TEST_F(WizardForm, ScreenshotsOfEveryPageAtTheFirstSize)
{
    const QString folder = QString::fromStdString(tolvane::test::binaryPath("screenshots/wizard-form"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // As the wizard shows itself: frameless, without the tab bar.
    dialog.setWindowFlags(dialog.windowFlags() | Qt::FramelessWindowHint);
    ui.tabContainer->tabBar()->hide();
    // Shown only after the window flags are set, because changing them on a visible window hides
    // it again.
    dialog.show();
    ASSERT_EQ(dialog.size(), QSize(1100, 660));
    for (int i = 0; i < ui.tabContainer->count(); ++i) {
        ui.tabContainer->setCurrentIndex(i);
        // Lets the layout and paint work caused by the page switch finish before the picture is
        // taken.
        QApplication::processEvents();
        const QPixmap shot = dialog.grab();
        // The size of a grabbed pixmap is in device pixels, so this holds only on a display with a
        // scale factor of 1.
        ASSERT_EQ(shot.size(), QSize(1100, 660));
        // The index is padded to two digits so that the files sort in page order; page 9 becomes
        // 09-tabConnectedDevices.png.
        const QString file = QStringLiteral("%1/%2-%3.png")
                                 .arg(folder)
                                 .arg(i, 2, 10, QLatin1Char('0'))
                                 .arg(ui.tabContainer->widget(i)->objectName());
        EXPECT_TRUE(shot.save(file)) << file.toStdString();
    }
}
