/*
 * Builds a six-page wizard dialog in code, filling the pointers of Ui::WelcomeDialog. setupUi
 * stacks a background label and a tab widget over the whole window, creates the six pages empty,
 * then passes the form to the page builders, which read the page pointers and so need the pages
 * first. Small factories such as makeLabel and makeButton give widgets their name, font, text and
 * style, and navigator lines up a page's two bottom buttons. Many positions are absolute and
 * overlap, so creation order decides what lies on top. Connecting slots by object name comes last,
 * once the tree is complete.
 */
#include "welcomedialog-form.h"

#include <QCoreApplication>
#include <QSpacerItem>

#include "form-helpers.h"

using tolvane::forms::named;

namespace {

// Looks texts up under the context WelcomeDialog, which a translation file must use for these
// strings as well. With no translation installed the source text comes back unchanged, so the
// literals double as the default wording.
QString tr(const char *text)
{
    return QCoreApplication::translate("WelcomeDialog", text);
}

const char *const Gradient = "qlineargradient(x1: 0, y1: 0, x2: 1 y2: 1, stop: 0 #ba43fc, stop: 1 #6852ed)";
const char *const GradientReversed = "qlineargradient(x1: 1, y1: 1, x2: 0 y2: 0, stop: 0 #ba43fc, stop: 1 #6852ed)";

// A white pill with a gradient border. The 21px radius is half of the 42px height, which makes
// both ends half circles; change the two together.
QString outlineButton()
{
    return QStringLiteral("QPushButton {\n\tbackground-color: #FFFFFF;\n\tcolor: #555555;\n\tborder: 2px solid %1;\n"
                          "\tborder-radius: 21px;\n\tfont-family: 'Arial';\n\tfont-size: 16px;\n\theight: 42px;\n}\n"
                          "QPushButton:hover {\n\tbackground-color: #f5ebf2;\n}")
        .arg(QLatin1String(Gradient));
}

// Writes one rule from a selector, a background gradient and extra declarations. The extra text
// lands just before the closing brace, after a finished declaration, so it must consist of whole
// declarations ending in a semicolon, like the string buildInfoPage passes. The arguments are
// filled in one pass, so a percent sign inside one is not taken for a marker.
QString gradientRule(const char *selector, const char *gradient, const QString &extra)
{
    return QStringLiteral("%1 {\n\tfont-family: 'Arial';\n\tfont-size: 16px;\n\tcolor: #FFFFFF;\n\tborder-style: none;\n"
                          "\tborder-radius: 21px;\n\theight: 42px;\n\tbackground: %2;\n\tbackground-repeat: no-repeat;\n"
                          "\tbackground-position: left top;\n\tbackground-origin: content;\n"
                          "\tbackground-image: url(://resources/button-wave-148x45.png);%3\n}")
        .arg(QLatin1String(selector), QLatin1String(gradient), extra);
}

// Joins a rest rule and a hover rule that use opposite gradients, so the colours flip under the
// pointer. With reversedAtRest true, as on the info page, the button starts reversed and hover
// turns it to the plain gradient. The extra declarations go into both rules, so text placement
// stays the same in either state.
QString gradientButton(bool reversedAtRest = false, const QString &extra = QString())
{
    return gradientRule("QPushButton", reversedAtRest ? GradientReversed : Gradient, extra) + QLatin1Char('\n') +
           gradientRule("QPushButton:hover", reversedAtRest ? Gradient : GradientReversed, extra);
}

const char *const Panel =
    "QLabel {\n\tbackground-color: rgba(255,255,255,0.8);\n\tborder: 1px solid rgb(227, 192, 233);\n\tborder-radius: 15px;\n}";
const char *const PageTitle = "QLabel {\n\tcolor: rgb(151, 43, 149);\n\tfont-family: 'Arial';\n\tfont-size: 24px;\n}";
const char *const FieldValue = "QLabel {\n\tcolor: #666666;\n\tfont-family: 'Arial';\n\tfont-size: 14px;\n}";
const char *const FieldCaption = "QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 14px;\n\tcolor: #000000;\n}";
const char *const AdvertText =
    "QLabel {\n\tcolor: white;\n\tfont-family: 'Arial';\n\tfont-size: 12px;\n\tborder: 1px none white;\n}";
// The 16px radius is half of the 32px square that buildConnectedDevicesPage gives both arrows, so
// they come out round. The two hover rules split on pressed, so exactly one of them applies while
// the pointer is over an enabled button, whatever their order.
const char *const ArrowButton =
    "QPushButton {\n\tborder: 1px solid #888888;\n\tborder-radius: 16px;\n}\nQPushButton:hover:!pressed {\n"
    "\tbackground-color: rgb(227, 192, 233);\n\tcolor: white;\n}\nQPushButton:hover:pressed {\n"
    "\tbackground-color: rgb(177, 142, 183);\n\tcolor: white;\n}\nQPushButton:disabled {\n\tbackground-color: #eeeeee;\n"
    "\tcolor: #aaaaaa;\n}";
const char *const TipsText = "QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 14px;\n\tcolor: #444444;\n\ttext-align: left;\n"
                             "\tpadding-left: 5px;\n}\nul {\n\tmargin: 0px;\n\tpadding: 10px;\n\tlist-style-type: none;\n}\n"
                             "ul li {\n\tmargin: 5px 5px 5px -15px;\n}";

// The radius has to be half the button's height for round ends: the default 18 suits the 36px
// buttons of the end pages, and 14 goes with the 28px button in the connected devices page's side
// panel.
QString inspectButton(int radius = 18, int fontSize = 16)
{
    // Each arg call fills the lowest marker still open, so their order matters: for
    // inspectButton(14, 14) the gradient takes %1, the radius %2 and the font size %3.
    return QStringLiteral("QPushButton {\n\tbackground-color: #FFFFFF;\n\tborder: 2px solid %1;\n\tborder-radius: %2px;\n"
                          "\tcolor: #555555;\n\tfont-family: 'Arial';\n\tfont-size: %3px;\n\ttext-align: right;\n"
                          "\tpadding-right: 12px;\n}\nQPushButton:hover {\n\tbackground-color: #f5ebf2;\n}")
        .arg(QLatin1String(Gradient))
        .arg(radius)
        .arg(fontSize);
}

QFont arial(bool bold = false)
{
    QFont font(QStringLiteral("Arial"));
    if (bold) {
        font.setBold(true);
        font.setWeight(75);
    }
    return font;
}

// Creates a label owned by parent, so Qt deletes the two together. With a real rectangle the label
// is placed absolutely; callers pass {} , a null rectangle, when a layout will place it. An empty
// style leaves the label unstyled.
QLabel *makeLabel(QWidget *parent, const char *name, const QRect &place, const QString &text = QString(),
              const QString &style = QString(), Qt::Alignment alignment = {})
{
    auto *made = named(new QLabel(parent), name);
    if (!place.isNull())
        made->setGeometry(place);
    made->setFont(arial());
    made->setText(text);
    if (!style.isEmpty())
        made->setStyleSheet(style);
    // No flags converts to false, which keeps QLabel's own alignment, left and vertically centred.
    if (alignment)
        made->setAlignment(alignment);
    return made;
}

// Shows an image from the compiled-in resources at its natural size, because a label doesn't scale
// its pixmap by default. The rectangle should therefore match the image, such as 64 by 64 for the
// smart reader. An image that can't be loaded gives a null pixmap and a blank label, with no error
// returned.
QLabel *picture(QWidget *parent, const char *name, const QRect &place, const char *image)
{
    auto *made = makeLabel(parent, name, place);
    made->setPixmap(QPixmap(QString::fromLatin1(image)));
    return made;
}

QPushButton *makeButton(QWidget *parent, const char *name, const QString &text, const QString &style)
{
    auto *made = named(new QPushButton(parent), name);
    made->setFont(arial());
    made->setCursor(Qt::PointingHandCursor);
    made->setText(text);
    made->setStyleSheet(style);
    return made;
}

// A button for the bottom bar. The minimum height of 42 matches the one in the outline and
// gradient styles, and the minimum width keeps a short text such as Geri from giving a narrow
// button.
QPushButton *navigationButton(QWidget *parent, const char *name, const QString &text, const QString &style)
{
    auto *made = makeButton(parent, name, text, style);
    made->setMinimumSize(128, 42);
    return made;
}

// A page's bottom bar: back (or close) on the left, forward on the right; the end pages centre
// their two buttons.
QWidget *navigator(QWidget *page, const char *name, const char *layoutName, const QRect &place, QHBoxLayout **layout,
                   QPushButton *left, QPushButton *right, bool centred)
{
    auto *bar = named(new QWidget(page), name);
    bar->setGeometry(place);
    *layout = named(new QHBoxLayout(bar), layoutName);
    left->setParent(bar);
    right->setParent(bar);
    // Centred bars use two stretching spacers outside and a fixed 10px gap inside. In an 861px bar
    // with two 128px buttons, 861 - 256 - 10 leaves 595px to split evenly, before margins and
    // spacing. Without centring, the single stretching spacer sits between the buttons and pushes
    // them to the ends.
    if (centred)
        (*layout)->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    (*layout)->addWidget(left);
    (*layout)->addItem(centred ? new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum)
                               : new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    (*layout)->addWidget(right);
    if (centred)
        (*layout)->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    return bar;
}

// Builds the list of tips as HTML, one paragraph per string. Each tip is looked up while the list
// is being built and then inserted as markup, so a wording with an angle bracket or ampersand in
// it has to be escaped.
QString tipsText()
{
    const char *const tips[] = {
        "Şayet e-İmza Kartınızın sürücüsünü yüklememişseniz, Tolvane uygulaması üzerinde listelendiğini göremezsiniz. "
        "Öncelikle e-İmza Kartınızın sürücüsünün yüklü olduğundan emin olunuz.",
        "Belirli aralıklarla e-İmza kartınızın sürücüsünü güncelleyiniz. Güncelleme işlemini e-İmza Hizmet "
        "Sağlayıcınızın websitesinden yapınız. Başka websitelerine itibar etmeyiniz.",
        "e-İmza Kartınızı e-imza atmanız gerektiği zaman takınız. Sürekli bilgisayarınıza takılı bırakmayınız.",
        "e-İmza Kartınızın PIN kodunu kimse ile paylaşmayınız.",
        "e-İmza PIN kodunu hatalı girme durumunda e-İmzanız kilitlenebilir. Böyle bir durumda e-İmza Hizmet Sağlayınız "
        "ile iletişime geçiniz.",
        "e-İmza Kartı üzerinde sizin adınıza üretilmiş olan sertifikaların geçerlilik süreleri belirlenmiştir. Süresi "
        "geçen sertifikalar ile imzalama işlemi gerçekleştiremezsiniz."};
    QString html = QStringLiteral("<html><body style=\"font-family:'Arial'; font-size:14px;\">");
    for (const char *tip : tips)
        html += QStringLiteral("<p style=\"margin-top:12px; margin-bottom:12px; margin-left:0px; margin-right:0px; "
                               "-qt-block-indent:0; text-indent:0px;\">%1</p>")
                    .arg(tr(tip));
    return html + QStringLiteral("</body></html>");
}

// Paragraphs of 14px text; a paragraph given with a colour stands on white in that colour.
QString advert(std::initializer_list<std::pair<const char *, const char *>> paragraphs)
{
    QString html = QStringLiteral("<html><body>");
    for (const auto &[text, colour] : paragraphs) {
        // Null means no colour: the text then takes the white that AdvertText gives the label. A
        // coloured paragraph gets a white ground behind the words, so they stand out from the
        // advert picture.
        if (colour)
            html += QStringLiteral("<p align=\"center\" style=\"margin:0px;\"><span style=\"font-size:14px; "
                                   "color:%1; background-color:#ffffff;\">%2</span></p>")
                        .arg(QLatin1String(colour), tr(text));
        else
            html += QStringLiteral("<p align=\"center\" style=\"margin:0px;\"><span style=\"font-size:14px;\">%1</span></p>")
                        .arg(tr(text));
    }
    return html + QStringLiteral("</body></html>");
}

void buildWelcomePage(Ui::WelcomeDialog &ui)
{
    QWidget *page = ui.tabWelcome;
    ui.verticalWidget = named(new QWidget(page), "verticalWidget");
    ui.verticalWidget->setGeometry(40, 190, 251, 121);
    ui.verticalLayout = named(new QVBoxLayout(ui.verticalWidget), "verticalLayout");
    ui.label = makeLabel(ui.verticalWidget, "label", {}, tr("Tolvane'a"),
                     QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 36px;\n\tcolor: #444444;\n}"),
                     Qt::AlignCenter);
    ui.label_2 = makeLabel(ui.verticalWidget, "label_2", {}, tr("Hoşgeldiniz"),
                       QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 42px;\n\tcolor: #000000;\n}"),
                       Qt::AlignCenter);
    ui.verticalLayout->addWidget(ui.label);
    ui.verticalLayout->addWidget(ui.label_2);
    // Gets neither text nor picture here; the form just reserves 608 by 450 pixels for it.
    ui.lbl_welcome_animation = makeLabel(page, "lbl_welcome_animation", QRect(320, 50, 608, 450));
    ui.btn_welcome_close = navigationButton(page, "btn_welcome_close", tr("Kapat"), outlineButton());
    ui.btn_welcome_nextPage = navigationButton(page, "btn_welcome_nextPage", tr("İlerle"), gradientButton());
    ui.pageNavigator = navigator(page, "pageNavigator", "horizontalLayout", QRect(40, 550, 891, 80),
                                 &ui.horizontalLayout, ui.btn_welcome_close, ui.btn_welcome_nextPage, false);
}

void buildInfoPage(Ui::WelcomeDialog &ui)
{
    QWidget *page = ui.tabInfo;
    // Made before the other widgets that share its area. Siblings stack in creation order, so a
    // panel added later would cover the text lying on it.
    ui.label_8 = makeLabel(page, "label_8", QRect(50, 120, 871, 351), QString(), QLatin1String(Panel));
    ui.lbl_info_title = makeLabel(page, "lbl_info_title", QRect(100, 60, 751, 41), tr("Akıllı Kart Okuyucu Kontrolü"),
                              QLatin1String(PageTitle), Qt::AlignCenter);
    ui.verticalWidget_2 = named(new QWidget(page), "verticalWidget_2");
    ui.verticalWidget_2->setGeometry(380, 180, 440, 241);
    ui.verticalLayout_3 = named(new QVBoxLayout(ui.verticalWidget_2), "verticalLayout_3");
    ui.lbl_info_description = makeLabel(
        ui.verticalWidget_2, "lbl_info_description", {},
        QStringLiteral("<html><body><p>%1</p></body></html>")
            .arg(tr("Şimdi bilgisayaranızda takılı olan akıllı kartlar ve sürücüler kontrol edilecektir. Lütfen "
                    "kullanmak istediğiniz akıllı kart okuyucuları bilgisayarınıza takınız ve İleri tuşuna basınız.")),
        QStringLiteral("QLabel {\n\tcolor: #666666;\n\tfont-family: 'Arial';\n\tfont-size: 18px;\n}"));
    ui.lbl_info_description->setTextFormat(Qt::RichText);
    ui.lbl_info_description->setWordWrap(true);
    ui.verticalLayout_3->addWidget(ui.lbl_info_description);
    // Takes up the spare height, which holds the description at the top and the warning at the
    // bottom of the 241px holder.
    ui.verticalLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    ui.lblNoSmartcardReader = makeLabel(
        ui.verticalWidget_2, "lblNoSmartcardReader", {},
        QStringLiteral("<html><body><p><b>%1</b></p><p>%2</p></body></html>")
            .arg(tr("Takılı Akıllı Kart Okuyucu Bulunamadı! "),
                 tr("Bilgisayarınıza takılı bir kart okuyucu olduğunu kontrol ediniz ve tekrar deneyiniz.")),
        QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 16px;\n\tcolor: rgb(151, 43, 149);\n}"));
    ui.lblNoSmartcardReader->setWordWrap(true);
    ui.lblNoSmartcardReader->setMaximumHeight(96);
    // Starts hidden and takes no room in the layout while it is; code that finds no reader has to
    // show it.
    ui.lblNoSmartcardReader->hide();
    ui.verticalLayout_3->addWidget(ui.lblNoSmartcardReader);
    ui.btn_info_back = navigationButton(page, "btn_info_back", tr("Geri"), outlineButton());
    // The left-aligned text leaves the right end of the button free for img_info_ListSCC, which is
    // laid over it below.
    ui.btn_info_nextPage =
        navigationButton(page, "btn_info_nextPage", tr("Kontrol Et"),
                         gradientButton(true, QStringLiteral("\n\ttext-align: left;\n\tpadding-left: 16px;")));
    ui.btn_info_nextPage->setMinimumSize(142, 42);
    ui.pageNavigator_2 = navigator(page, "pageNavigator_2", "horizontalLayout_3", QRect(40, 550, 891, 80),
                                   &ui.horizontalLayout_3, ui.btn_info_back, ui.btn_info_nextPage, false);
    ui.lbl_info_video = makeLabel(page, "lbl_info_video", QRect(120, 180, 240, 240));
    // Must be created after the bar so that it lies above the button. The bar ends at x 931 and
    // this label spans 872 to 904, within the forward button's right end.
    ui.img_info_ListSCC = makeLabel(page, "img_info_ListSCC", QRect(872, 573, 32, 32));
    ui.img_info_ListSCC->setFixedSize(32, 32);
}

// Lays out three cards: the card reader chooser across the top, certificate details at the lower
// left and an advert at the lower right. Values start as rows of dots or sample text, which stand
// until something sets the real ones.
void buildConnectedDevicesPage(Ui::WelcomeDialog &ui)
{
    QWidget *page = ui.tabConnectedDevices;
    const QString dots = QStringLiteral("....................................");
    ui.lbl_info_title_2 = makeLabel(page, "lbl_info_title_2", QRect(100, 60, 751, 41), tr("Takılı Kart Okuyucular"),
                                QLatin1String(PageTitle), Qt::AlignCenter);
    ui.label_12 = makeLabel(page, "label_12", QRect(50, 120, 821, 81), QString(), QLatin1String(Panel));
    ui.btn_conn_back = makeButton(page, "btn_conn_back", tr("<"), QLatin1String(ArrowButton));
    ui.btn_conn_back->setGeometry(60, 150, 32, 32);
    // ArrowButton sets no font, so the bold face given here is the one that shows; it replaces the
    // regular font from makeButton.
    ui.btn_conn_back->setFont(arial(true));
    ui.lbl_cert_index_of_scc = makeLabel(page, "lbl_cert_index_of_scc", QRect(110, 150, 51, 32), tr("1/1"),
                                     QStringLiteral("QLabel {\n\tbackground-color: white;\n\tfont-family: 'Arial';\n"
                                                    "\tfont-size: 14px;\n\tcolor: #888888;\n\tborder-radius: 16px;\n"
                                                    "\tborder: 1px solid #888888;\n}"),
                                     Qt::AlignCenter);
    ui.img_conn_smartCardType =
        picture(page, "img_conn_smartCardType", QRect(160, 130, 64, 64), "://resources/smart-reader-64x64.png");
    ui.lbl_conn_certficateHolder = makeLabel(page, "lbl_conn_certficateHolder", QRect(220, 140, 361, 20), dots,
                                         QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 16px;\n}"));
    ui.lbl_conn_smartcardName =
        makeLabel(page, "lbl_conn_smartcardName", QRect(220, 165, 361, 20), dots,
              QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 14px;\n\tcolor: #555555;\n}"));
    ui.btn_conn_forward = makeButton(page, "btn_conn_forward", tr(">"), QLatin1String(ArrowButton));
    ui.btn_conn_forward->setGeometry(630, 150, 32, 32);
    ui.btn_conn_forward->setFont(arial(true));
    ui.btn_conn_Refresh = makeButton(page, "btn_conn_Refresh", tr("    Yenile"),
                                 QStringLiteral("QPushButton {\n\tborder: 1px solid rgb(227, 192, 233);\n"
                                                "\tborder-radius: 16px;\n\tcolor: rgb(151, 43, 149);\n"
                                                "\tfont-family: 'Arial';\n\tfont-size: 12px;\n}\nQPushButton:hover {\n"
                                                "\tbackground-color: rgb(233, 240, 243);\n}"));
    ui.btn_conn_Refresh->setGeometry(700, 130, 151, 61);
    ui.btn_conn_Refresh->setIcon(QIcon(QStringLiteral("://resources/ios-refresh-28x33.png")));
    ui.btn_conn_Refresh->setIconSize(QSize(28, 33));

    ui.label_13 = makeLabel(page, "label_13", QRect(50, 220, 641, 301), QString(), QLatin1String(Panel));
    ui.label_23 = makeLabel(page, "label_23", QRect(80, 240, 111, 16), tr("Sürücü Kurulu:"),
                        QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 14px;\n}"));
    ui.label_42 = picture(page, "label_42", QRect(184, 235, 24, 24), "://resources/check-circle-24x24.png");
    ui.label_42->setFixedSize(24, 24);
    // The 40px left padding makes room for the timer picture laid on top: the label starts at x
    // 280, so its text begins at 320, while label_44 covers 286 to 314.
    ui.lbl_cert_is_valid_or_not = makeLabel(page, "lbl_cert_is_valid_or_not", QRect(280, 231, 331, 32),
                                        tr("Geçerlilik Süresinin Dolmasına"),
                                        QStringLiteral("QLabel {\n\tbackground-color: rgb(151, 43, 149);\n"
                                                       "\tfont-family: 'Arial';\n\tfont-size: 14px;\n\tcolor: white;\n"
                                                       "\ttext-align: left;\n\tpadding-left: 40px;\n"
                                                       "\tborder-radius: 16px;\n}"));
    ui.label_44 = picture(page, "label_44", QRect(286, 232, 28, 28), "://resources/timer-icon-28x28.png");
    ui.label_44->setFixedSize(28, 28);
    // Begins at x 520 while the coloured label runs on to 611, and is made later, so it covers
    // that end and the two read as one two-tone pill.
    ui.lbl_cert_days_remaining = makeLabel(page, "lbl_cert_days_remaining", QRect(520, 231, 131, 32), dots,
                                       QStringLiteral("QLabel {\n\tbackground-color: white;\n\tfont-family: 'Arial';\n"
                                                      "\tfont-size: 14px;\n\tcolor: rgb(151, 43, 149);\n"
                                                      "\ttext-align: left;\n\tpadding-left: 4px;\n"
                                                      "\tborder-radius: 16px;\n\tborder: 1px solid #ba43fc;\n}"));
    ui.label_43 = makeLabel(page, "label_43", QRect(70, 270, 581, 2), QString(),
                        QStringLiteral("QLabel {\n\tbackground-color: rgb(227, 192, 233);\n}"));

    ui.formCertInformation = named(new QWidget(page), "formCertInformation");
    ui.formCertInformation->setGeometry(70, 280, 351, 231);
    ui.verticalLayout_5 = named(new QVBoxLayout(ui.formCertInformation), "verticalLayout_5");
    // Adds one caption and value pair to verticalLayout_5 and stores both labels through the
    // pointers given. Each call appends below the last, so the order of the calls is the order on
    // the page. The value shows dots at first, and a fixed 40px spacer sets it apart from the next
    // pair.
    const auto field = [&](QLabel **caption, const char *captionName, const char *captionText, QLabel **value,
                           const char *valueName, const QString &captionStyle) {
        *caption = makeLabel(ui.formCertInformation, captionName, {}, tr(captionText), captionStyle);
        *value = makeLabel(ui.formCertInformation, valueName, {}, dots, QLatin1String(FieldValue));
        ui.verticalLayout_5->addWidget(*caption);
        ui.verticalLayout_5->addWidget(*value);
        ui.verticalLayout_5->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed));
    };
    field(&ui.lbl_conn_certType, "lbl_conn_certType", "Sertifika Türü  ", &ui.lbl_conn_certificateType,
          "lbl_conn_certificateType", QLatin1String(FieldCaption));
    ui.lbl_conn_certType->setMinimumHeight(18);
    ui.lbl_conn_certificateType->setMinimumHeight(32);
    field(&ui.label_14, "label_14", "Sertifika Sahibi  ", &ui.lbl_conn_subjectCN, "lbl_conn_subjectCN",
          QLatin1String(FieldCaption));
    ui.lbl_conn_subjectCN->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ui.lbl_conn_subjectCN->setWordWrap(true);
    field(&ui.label_15, "label_15", "Üretici", &ui.lbl_conn_issuerCN, "lbl_conn_issuerCN", QLatin1String(FieldCaption));
    ui.lbl_conn_issuerCN->setWordWrap(true);
    field(&ui.label_16, "label_16", "Sertifika Bitiş Tarihi", &ui.lbl_conn_validity, "lbl_conn_validity",
          QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 14px;\n\tcolor: #000000;\n\theight: 16px;\n}"));
    // By default a label guesses whether its text is HTML, so a value that looks like markup would
    // be rendered instead of shown as written. Plain text rules that out for the fields filled in
    // at run time. The loop has to follow the field calls, which create these labels.
    for (QLabel *value : {ui.lbl_conn_certificateType, ui.lbl_conn_subjectCN, ui.lbl_conn_issuerCN, ui.lbl_conn_validity})
        value->setTextFormat(Qt::PlainText);
    ui.lbl_conn_certficateHolder->setTextFormat(Qt::PlainText);
    ui.lbl_conn_smartcardName->setTextFormat(Qt::PlainText);

    ui.label_17 = makeLabel(page, "label_17", QRect(700, 220, 171, 301), QString(), QLatin1String(Panel));
    ui.pnl_cert_switchover_dunvale = named(new QWidget(page), "pnl_cert_switchover_dunvale");
    ui.pnl_cert_switchover_dunvale->setGeometry(710, 230, 151, 281);
    // The selector names this one widget, since a bare QWidget rule would pass the border on to
    // the labels and button inside.
    ui.pnl_cert_switchover_dunvale->setStyleSheet(
        QStringLiteral("QWidget#pnl_cert_switchover_dunvale {\n\tborder: 1px solid rgb(227, 192, 233);\n"
                       "\tborder-radius: 16px;\n}"));
    // Coordinates count from the panel here, not the page, and hiding the panel hides the picture,
    // text and button with it.
    ui.label_6 = picture(ui.pnl_cert_switchover_dunvale, "label_6", QRect(10, 10, 131, 221),
                         "://resources/velkclient-dunvale-reklam-gorseli-131x221.png");
    ui.label_37 = makeLabel(ui.pnl_cert_switchover_dunvale, "label_37", QRect(10, 20, 131, 101),
                        advert({{"Şimdi ", nullptr}, {"  Dunvale   ", "#972b95"}, {"avantajlarından", nullptr},
                                {"yararlanın", nullptr}}),
                        QLatin1String(AdvertText), Qt::AlignCenter);
    ui.btn_cert_inspect_dunvale =
        makeButton(ui.pnl_cert_switchover_dunvale, "btn_cert_inspect_dunvale", tr("İncele      >"), inspectButton(14, 14));
    ui.btn_cert_inspect_dunvale->setGeometry(28, 244, 96, 28);
    ui.btn_cert_inspect_dunvale->setFixedSize(96, 28);
    ui.pnl_cert_switchover_dunvale->hide();

    ui.btn_conn_back_2 = navigationButton(page, "btn_conn_back_2", tr("Geri"), outlineButton());
    ui.btn_conn_nextPage = navigationButton(page, "btn_conn_nextPage", tr("İleri"), gradientButton());
    ui.pageNavigator_4 = navigator(page, "pageNavigator_4", "horizontalLayout_5", QRect(40, 550, 891, 80),
                                   &ui.horizontalLayout_5, ui.btn_conn_back_2, ui.btn_conn_nextPage, false);
}

void buildNotPersonalizedPage(Ui::WelcomeDialog &ui)
{
    QWidget *page = ui.tabNotPersonalized;
    ui.lbl_notactive_title =
        makeLabel(page, "lbl_notactive_title", QRect(100, 60, 751, 41),
              tr("Dunvale'nızı Kullanabilmeniz İçin Aktive Etmeniz Gerekiyor"), QLatin1String(PageTitle), Qt::AlignCenter);
    ui.label_9 = makeLabel(page, "label_9", QRect(50, 120, 871, 351), QString(), QLatin1String(Panel));
    ui.lbl_notactive_video = makeLabel(page, "lbl_notactive_video", QRect(100, 180, 240, 240));
    ui.verticalWidget_3 = named(new QWidget(page), "verticalWidget_3");
    ui.verticalWidget_3->setGeometry(381, 160, 440, 281);
    ui.verticalLayout_4 = named(new QVBoxLayout(ui.verticalWidget_3), "verticalLayout_4");
    // Each piece of wording is translated on its own and dropped into fixed markup, so translators
    // don't handle the tags. %3, the hours, is the part in bold.
    ui.lblNoSmartcardReader_2 = makeLabel(
        ui.verticalWidget_3, "lblNoSmartcardReader_2", {},
        QStringLiteral("<html><body><p>%1</p><p>%2<br/><br/><b>%3</b><br/><br/>%4</p></body></html>")
            .arg(tr("Bilgisayarınıza takılı Dunvale'nızı birkaç basit adımda aktive edip kullanmaya başlayabilirsiniz."),
                 tr("Cep telefonu ve T.C. Kimlik Kartı ile kimlik doğrulama işlemlerini,  resmi tatiller hariç"),
                 tr("hafta içi 09:30 - 17:30 saatleri arasında"), tr(" gerçekleştirebilirsiniz.")),
        QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 18px;\n\tcolor: rgb(151, 43, 149);\n}"),
        Qt::AlignLeft | Qt::AlignVCenter);
    ui.lblNoSmartcardReader_2->setTextFormat(Qt::RichText);
    ui.lblNoSmartcardReader_2->setWordWrap(true);
    ui.verticalLayout_4->addWidget(ui.lblNoSmartcardReader_2);
    ui.btn_notactive_back = navigationButton(page, "btn_notactive_back", tr("Geri"), outlineButton());
    ui.btn_notactive_nextPage = navigationButton(page, "btn_notactive_nextPage", tr("Aktive Et"), gradientButton());
    ui.pageNavigator_3 = navigator(page, "pageNavigator_3", "horizontalLayout_4", QRect(40, 550, 891, 80),
                                   &ui.horizontalLayout_4, ui.btn_notactive_back, ui.btn_notactive_nextPage, false);
}

// The left half both end pages share.
struct EndPage {
    // Addresses of the form's own pointers, one level deeper than usual, so that buildEndPageHalf
    // can store each label it creates in whichever member the caller picked.
    QLabel **title, **leftPanel, **rightPanel, **heading, **subheading, **tips;
    // Object names in the same order as the six pointers: names[0] goes with title, names[3] with
    // heading, names[5] with tips. Nothing checks the pairing, so both lists must be changed
    // together.
    const char *names[6];
};

// Creates the title, both cards and the left-hand texts. The cards are 421px wide and stand at x
// 50 and 490, which leaves a 19px gap. They are made before the texts so that the texts lie on
// top; for the same reason the caller adds its right-hand widgets after this returns.
void buildEndPageHalf(QWidget *page, const EndPage &parts)
{
    *parts.title = makeLabel(page, parts.names[0], QRect(100, 60, 751, 41), tr("e-İmza Sihirbazı"), QLatin1String(PageTitle),
                         Qt::AlignCenter);
    *parts.leftPanel = makeLabel(page, parts.names[1], QRect(50, 120, 421, 441), QString(), QLatin1String(Panel));
    *parts.rightPanel = makeLabel(page, parts.names[2], QRect(490, 120, 421, 441), QString(), QLatin1String(Panel));
    *parts.heading = makeLabel(page, parts.names[3], QRect(70, 130, 361, 31), tr("e-İmza Atmaya Hazırsınız"),
                           QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 24px;\n\tcolor: #444444;\n}"),
                           Qt::AlignLeft | Qt::AlignVCenter);
    *parts.subheading = makeLabel(page, parts.names[4], QRect(70, 160, 361, 31), tr("e-İmzanızı Güvenle Kullanmak İçin"),
                              QStringLiteral("QLabel {\n\tfont-family: 'Arial';\n\tfont-size: 16px;\n\tcolor: #444444;\n}"),
                              Qt::AlignLeft | Qt::AlignVCenter);
    *parts.tips = makeLabel(page, parts.names[5], QRect(60, 197, 361, 351), tipsText(), QLatin1String(TipsText),
                        Qt::AlignLeft | Qt::AlignTop);
    (*parts.tips)->setWordWrap(true);
}

void buildEndPages(Ui::WelcomeDialog &ui)
{
    QWidget *lintreva = ui.tabCompletedWithLintreva;
    buildEndPageHalf(lintreva, {&ui.lbl_notactive_title_2, &ui.label_10, &ui.label_11, &ui.label_3, &ui.label_4, &ui.label_5,
                                {"lbl_notactive_title_2", "label_10", "label_11", "label_3", "label_4", "label_5"}});
    ui.label_22 = picture(lintreva, "label_22", QRect(530, 196, 337, 291), "://resources/lintreva-reklam-gorseli-337x291.png");
    ui.label_22->setStyleSheet(QStringLiteral("QLabel {\n\tborder: 1px none blue;\n}"));
    ui.label_38 = picture(lintreva, "label_38", QRect(640, 130, 121, 42), "://resources/lintreva-logo-siyah-121x42.png");
    // Made after label_22, so the text lies on the advert picture. It has its own markup because
    // advert puts a white ground behind the words alone, while here the second paragraph carries
    // the ground and padding itself.
    ui.label_36 = makeLabel(lintreva, "label_36", QRect(660, 290, 201, 101),
                        QStringLiteral("<html><body><p align=\"center\" style=\"margin:0px;\"><span style=\"font-size:14px;\">%1"
                                       "</span></p><p align=\"center\" style=\"margin:0px; padding:20px; background-color:#ffffff;\">"
                                       "<span style=\"font-size:14px; color:rgb(151, 43, 149);\">%2</span></p>"
                                       "<p align=\"center\" style=\"margin:0px;\"><span style=\"font-size:14px;\">%3</span></p>"
                                       "<p align=\"center\" style=\"margin:0px;\"><span style=\"font-size:14px;\">%4</span></p>"
                                       "</body></html>")
                            .arg(tr("Sözleşmelerinizi"), tr("&nbsp;&nbsp;elektronik ortamda imzalayın, &nbsp;&nbsp;"),
                                 tr("süreçlerinizi hızlandırın,"), tr("maliyetlerinizi azaltın !!!")),
                        QLatin1String(AdvertText), Qt::AlignCenter);
    ui.btn_completed_inspect_lintreva =
        makeButton(lintreva, "btn_completed_inspect_lintreva", tr("İncele      >"), inspectButton());
    ui.btn_completed_inspect_lintreva->setGeometry(630, 500, 128, 36);
    ui.btn_completed_inspect_lintreva->setFixedHeight(36);
    ui.btn_completed_close = navigationButton(lintreva, "btn_completed_close", tr("Kapat"), outlineButton());
    ui.btn_completed_test = navigationButton(lintreva, "btn_completed_test", tr("Test Et"), gradientButton());
    // The bar spans x 50 to 911, the outer edges of the two cards, so centring puts the buttons in
    // the middle of the page's content.
    ui.pageNavigator_5 = navigator(lintreva, "pageNavigator_5", "horizontalLayout_6", QRect(50, 570, 861, 80),
                                   &ui.horizontalLayout_6, ui.btn_completed_close, ui.btn_completed_test, true);

    QWidget *dunvale = ui.tabCompletedWithDunvale;
    // The members follow their roles, not their numbers: label_30 is the heading, label_31 the
    // subheading and label_29 the tips. Sorting them by number would swap the roles.
    buildEndPageHalf(dunvale, {&ui.lbl_notactive_title_3, &ui.label_33, &ui.label_32, &ui.label_30, &ui.label_31, &ui.label_29,
                               {"lbl_notactive_title_3", "label_33", "label_32", "label_30", "label_31", "label_29"}});
    ui.label_28 = picture(dunvale, "label_28", QRect(530, 196, 337, 291), "://resources/dunvale-reklam-gorseli-337x291.png");
    ui.label_28->setStyleSheet(QStringLiteral("QLabel {\n\tborder: 1px none blue;\n}"));
    ui.label_21 = picture(dunvale, "label_21", QRect(640, 140, 121, 17), "://resources/dunvale-logo-black-121x17.png");
    ui.label_34 = makeLabel(dunvale, "label_34", QRect(730, 280, 151, 101),
                        advert({{"e-imza kurulumu", nullptr}, {"sertifika yenileme", "rgb(151, 43, 149)"}, {"", nullptr},
                                {"e-mühür", nullptr}, {"", nullptr}, {"zaman damgası", nullptr}}),
                        QLatin1String(AdvertText), Qt::AlignCenter);
    ui.label_39 = makeLabel(dunvale, "label_39", QRect(530, 280, 131, 101),
                        advert({{"e-imza ile ilgili", nullptr}, {"her konuda", nullptr}, {"", nullptr},
                                {"tek bir noktadan", "rgb(151, 43, 149)"}, {"", nullptr},
                                {"hizmet alın", "rgb(151, 43, 149)"}}),
                        QLatin1String(AdvertText), Qt::AlignCenter);
    ui.btn_completed_inspect_dunvale =
        makeButton(dunvale, "btn_completed_inspect_dunvale", tr("İncele      >"), inspectButton());
    ui.btn_completed_inspect_dunvale->setGeometry(630, 500, 128, 36);
    ui.btn_completed_inspect_dunvale->setFixedHeight(36);
    ui.btn_completed_close_2 = navigationButton(dunvale, "btn_completed_close_2", tr("Kapat"), outlineButton());
    ui.btn_completed_test_2 = navigationButton(dunvale, "btn_completed_test_2", tr("Test Et"), gradientButton());
    ui.pageNavigator_6 = navigator(dunvale, "pageNavigator_6", "horizontalLayout_7", QRect(50, 570, 861, 80),
                                   &ui.horizontalLayout_7, ui.btn_completed_close_2, ui.btn_completed_test_2, true);
}

} // namespace

// Builds the whole tree once for a fresh dialog. A second call on the same form would overwrite
// the pointers and leave the first set of widgets in place under the dialog.
void Ui::WelcomeDialog::setupUi(QDialog *dialog)
{
    dialog->setObjectName(QStringLiteral("WelcomeDialog"));
    dialog->resize(972, 660);
    dialog->setWindowTitle(tr("Dialog"));
    // Made first so that it lies beneath the tab widget, whose transparent pane lets it show
    // through.
    lblBackgroundAnimation = makeLabel(dialog, "lblBackgroundAnimation", QRect(0, 0, 972, 660));
    tabContainer = named(new QTabWidget(dialog), "tabContainer");
    tabContainer->setGeometry(0, 0, 972, 660);
    tabContainer->setDocumentMode(true);
    tabContainer->setStyleSheet(QStringLiteral("QTabWidget::pane {\n\tborder: none;\n\tbackground: transparent;\n}\n"
                                               "QTabWidget::tab-bar {\n\tbackground: transparent;\n}\n"
                                               "QTabBar::tab {\n\tbackground: transparent;\n}"));
    // The order sets the tab indexes: Welcome 0, Info 1, SmartcardReaders 2, Not Personalized 3,
    // Son - Lintreva 4, Son - Dunvale 5. Code that selects a page by number depends on it, as
    // setCurrentIndex below does.
    const struct {
        QWidget **page;
        const char *name;
        const char *tab;
    } pages[] = {{&tabWelcome, "tabWelcome", "Welcome"},
                 {&tabInfo, "tabInfo", "Info"},
                 {&tabConnectedDevices, "tabConnectedDevices", "SmartcardReaders"},
                 {&tabNotPersonalized, "tabNotPersonalized", "Not Personalized"},
                 {&tabCompletedWithLintreva, "tabCompletedWithLintreva", "Son - Lintreva"},
                 {&tabCompletedWithDunvale, "tabCompletedWithDunvale", "Son - Dunvale"}};
    for (const auto &page : pages) {
        *page.page = named(new QWidget(), page.name);
        // The pages are made without a parent; addTab passes them to the tab widget, which then
        // owns them.
        tabContainer->addTab(*page.page, tr(page.tab));
    }
    buildWelcomePage(*this);
    buildInfoPage(*this);
    buildConnectedDevicesPage(*this);
    buildNotPersonalizedPage(*this);
    buildEndPages(*this);

    // Belongs to the dialog, not to a page, so it stays put on all six. Being made after the tab
    // widget it lies above it; at x 930 and 32px wide it leaves 10px to the right edge.
    btn_exit = makeButton(dialog, "btn_exit", tr("X"),
                      QStringLiteral("QPushButton {\n\tborder: 2px solid rgb(151, 43, 149);\n\tborder-radius: 16px;\n"
                                     "\tcolor: rgb(151, 43, 149);\n\tfont-family: 'Arial';\n\tfont-size: 20px;\n"
                                     "\tfont-weight: light;\n}\nQPushButton:hover:!pressed {\n"
                                     "\tbackground-color: rgba(227, 192, 233, 40%);\n\tcolor: rgb(151, 43, 149);\n}\n"
                                     "QPushButton:hover:pressed {\n\tbackground-color: rgb(177, 142, 183, 40%);\n"
                                     "\tcolor: rgb(151, 43, 149);\n}"));
    btn_exit->setGeometry(930, 10, 32, 32);
    // Opens on Not Personalized; an owner that wants another start page has to select it after
    // this call.
    tabContainer->setCurrentIndex(3);
    // Connects slots of the dialog named on_object_signal to children with the matching object
    // name. It looks at the children present now, so it has to come last, and renaming a widget
    // breaks such a connection without a compile error.
    QMetaObject::connectSlotsByName(dialog);
}
