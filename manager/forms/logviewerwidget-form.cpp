/*
 * Builds the log viewer window: a sidebar of fixed width with the brand and help box on the left,
 * and on the right a title row above a card with the log tabs, tools, log text and footer. setupUi
 * creates, names and styles the widgets from the outside in, then lets retranslateUi write the
 * texts and connects the window's slots by name. The names serve twice, since most style rules
 * also select a widget by its object name. Loading logs and marking the active tab are left to the
 * code that uses the form.
 */
#include "logviewerwidget-form.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSpacerItem>

#include "form-helpers.h"

using tolvane::forms::named;

namespace {

// Names a layout and sets its spacing and margins, returning the same pointer so that it can be
// assigned in one step. A negative value means the default is kept.
template <typename Layout>
Layout *layoutOf(Layout *layout, const char *name, int spacing, int left, int top, int right, int bottom)
{
    layout->setObjectName(QString::fromLatin1(name));
    if (spacing >= 0)
        layout->setSpacing(spacing);
    // Only left is tested, and it decides for all four margins. The title layout passes 12, -1, 0,
    // 0, 0: its spacing becomes 12 and its margins stay as they were, zeros included.
    if (left >= 0)
        layout->setContentsMargins(left, top, right, bottom);
    return layout;
}

// The last rule applies to a tab whose dynamic property activeLogTab is "true". Qt works out such
// selectors when a widget is polished, so after changing the property the style has to be
// unpolished and polished again for the look to follow.
const char *const TabStyle =
    "QPushButton {\n  background: transparent;\n  border: none;\n  border-radius: 14px;\n  color: rgb(112, 55, 218);\n"
    "  padding: 0px 18px;\n  font-family: \"Segoe UI\", \"Noto Sans\", Arial, sans-serif;\n  font-size: 15px;\n"
    "  font-weight: 800;\n  min-height: 42px;\n  max-height: 42px;\n}\nQPushButton:hover {\n"
    "  background: rgba(112, 55, 218, 0.08);\n}\nQPushButton[activeLogTab=\"true\"] {\n  background: #FFFFFF;\n}";
// Shared by the refresh and clear buttons; the export button has a filled style of its own.
const char *const ToolStyle =
    "QPushButton {\n  background: transparent;\n  border: none;\n  border-radius: 10px;\n  color: rgb(112, 55, 218);\n"
    "  padding: 8px 12px;\n  font-size: 15px;\n  font-weight: 700;\n}\nQPushButton:hover {\n"
    "  background: rgba(112, 55, 218, 0.10);\n}";

} // namespace

// Must run once on a fresh window before any member is used. The widgets are made as children of
// the window or of its frames, so they are deleted with it.
void Ui::LogViewerWidget::setupUi(QWidget *window)
{
    window->setObjectName(QStringLiteral("LogViewerWidget"));
    window->resize(1100, 683);
    // Width cannot go below 1100, while the height may shrink from the initial 683 to 660, which
    // is also the sidebar's minimum height.
    window->setMinimumSize(1100, 660);
    // The #LogViewerWidget selector keeps the rule on the window itself; a plain QWidget selector
    // would also restyle the children.
    window->setStyleSheet(QStringLiteral("QWidget#LogViewerWidget {\n  background: #F7F0FF;\n  font-family: \"Segoe UI\", "
                                         "\"Noto Sans\", Arial, sans-serif;\n  color: #111827;\n}"));
    // With no spacing and no margins, the sidebar and the content touch each other and the
    // window's edges.
    rootLayout = layoutOf(new QHBoxLayout(window), "rootLayout", 0, 0, 0, 0, 0);

    sidebarFrame = named(new QFrame(window), "sidebarFrame");
    // The minimum and maximum widths are both 211, so widening the window benefits the content
    // alone; the height is free to grow beyond 660.
    sidebarFrame->setMinimumSize(211, 660);
    sidebarFrame->setMaximumWidth(211);
    // border-image scales the picture to the frame, so the background follows the height of the
    // window.
    sidebarFrame->setStyleSheet(QStringLiteral("QFrame#sidebarFrame {\n  border-image: url(://resources/left-bar-no-radius-v2-"
                                               "211x681.png) 0 0 0 0 stretch stretch;\n  padding: 8px;\n}"));
    sidebarLayout = layoutOf(new QVBoxLayout(sidebarFrame), "sidebarLayout", 0, 12, 12, 12, 12);
    lblFooterBrand = named(new QLabel(sidebarFrame), "lblFooterBrand");
    lblFooterBrand->setFixedSize(180, 17);
    lblFooterBrand->setStyleSheet(QStringLiteral("QLabel#lblFooterBrand {\n  image: url(://resources/tolvane-logo-180x17.png);\n}"));
    sidebarLayout->addWidget(lblFooterBrand);
    lblSidebarSubtitle = named(new QLabel(sidebarFrame), "lblSidebarSubtitle");
    lblSidebarSubtitle->setWordWrap(true);
    lblSidebarSubtitle->setStyleSheet(QStringLiteral("QLabel#lblSidebarSubtitle {\n  color: white;\n  font-family: \"Segoe UI\", "
                                                     "\"Noto Sans\", Arial, sans-serif;\n  font-size: 14px;\n  margin-top: 14px;\n}"));
    sidebarLayout->addWidget(lblSidebarSubtitle);
    // Takes the spare height, which keeps the brand at the top and the help box at the bottom.
    sidebarLayout->addItem(new QSpacerItem(20, 300, QSizePolicy::Minimum, QSizePolicy::Expanding));
    frameHelpContainer = named(new QFrame(sidebarFrame), "frameHelpContainer");
    frameHelpContainer->setStyleSheet(QStringLiteral("QFrame#frameHelpContainer {\n  background-color: rgba(255, 255, 255, 0.12);\n"
                                                     "  border: 1px solid rgba(255,255,255,0.25);\n  border-radius: 20px;\n}"));
    helpLayout = layoutOf(new QVBoxLayout(frameHelpContainer), "helpLayout", 0, 16, 16, 16, 16);
    lblHelpTitle = named(new QLabel(frameHelpContainer), "lblHelpTitle");
    lblHelpTitle->setStyleSheet(QStringLiteral("QLabel#lblHelpTitle {\n  color: white;\n  font-size: 18px;\n  font-weight: 700;\n}"));
    lblHelpSubtitle = named(new QLabel(frameHelpContainer), "lblHelpSubtitle");
    lblHelpSubtitle->setStyleSheet(QStringLiteral("QLabel#lblHelpSubtitle {\n  color: white;\n  font-size: 14px;\n}"));
    lblHelpPhone = named(new QLabel(frameHelpContainer), "lblHelpPhone");
    lblHelpPhone->setStyleSheet(QStringLiteral("QLabel#lblHelpPhone {\n  color: white;\n  font-size: 18px;\n  font-weight: 700;\n}"));
    lblHelpText = named(new QLabel(frameHelpContainer), "lblHelpText");
    lblHelpText->setWordWrap(true);
    lblHelpText->setStyleSheet(QStringLiteral("QLabel#lblHelpText {\n  color: white;\n  font-size: 12px;\n}"));
    // The order in this list is the order on screen.
    for (QLabel *label : {lblHelpTitle, lblHelpSubtitle, lblHelpPhone, lblHelpText})
        helpLayout->addWidget(label);
    sidebarLayout->addWidget(frameHelpContainer);
    rootLayout->addWidget(sidebarFrame);

    contentFrame = named(new QFrame(window), "contentFrame");
    contentFrame->setStyleSheet(QStringLiteral("QFrame#contentFrame {\n  background: #F7F0FF;\n}"));
    // At the minimum window width the content gets 1100 - 211 = 889 pixels, and the side margins
    // of 34 leave 821 for the card.
    contentLayout = layoutOf(new QVBoxLayout(contentFrame), "contentLayout", 18, 34, 38, 34, 30);
    titleLayout = layoutOf(new QHBoxLayout(), "titleLayout", 12, -1, 0, 0, 0);
    lblTitle = named(new QLabel(contentFrame), "lblTitle");
    lblTitle->setAlignment(Qt::AlignCenter);
    lblTitle->setStyleSheet(QStringLiteral("QLabel#lblTitle {\n  color: #000000;\n  font-family: \"Segoe UI\", \"Noto Sans\", "
                                           "Arial, sans-serif;\n  font-size: 24px;\n  font-weight: 500;\n}"));
    titleLayout->addWidget(lblTitle);
    btnClose = named(new QPushButton(contentFrame), "btnClose");
    btnClose->setFixedSize(34, 34);
    btnClose->setCursor(Qt::PointingHandCursor);
    // The :!pressed part keeps the hover rule from applying while the button is held down, so each
    // state has its own background.
    btnClose->setStyleSheet(QStringLiteral(
        "QPushButton#btnClose {\n  background: transparent;\n  border: 2px solid #000000;\n  border-radius: 16px;\n"
        "  color: #000000;\n  font-family: Arial;\n  font-size: 16px;\n  font-weight: 400;\n  padding: 0px;\n}\n"
        "QPushButton#btnClose:hover:!pressed {\n  background-color: rgba(227, 192, 233, 0.4);\n}\n"
        "QPushButton#btnClose:pressed {\n  background-color: rgba(177, 142, 183, 0.4);\n  color: #666666;\n}"));
    titleLayout->addWidget(btnClose);
    contentLayout->addLayout(titleLayout);

    mainCard = named(new QFrame(contentFrame), "mainCard");
    mainCard->setStyleSheet(QStringLiteral("QFrame#mainCard {\n  background: rgba(255,255,255,0.70);\n  border-radius: 24px;\n"
                                           "  padding: 0px;\n}"));
    mainCardLayout = layoutOf(new QVBoxLayout(mainCard), "mainCardLayout", 4, 12, 0, 12, 12);
    tabsContainer = named(new QFrame(mainCard), "tabsContainer");
    // The fixed height wins over the vertical policy set on the next line, so the strip does not
    // grow with the card.
    tabsContainer->setFixedHeight(42);
    tabsContainer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    tabsContainer->setStyleSheet(QStringLiteral("QFrame#tabsContainer {\n  background: #F3E8FF;\n  border-radius: 10px;\n"
                                                "  border: none;\n}"));
    tabsLayout = layoutOf(new QHBoxLayout(tabsContainer), "tabsLayout", 8, 10, 8, 10, 8);
    btnDesktopLog = named(new QPushButton(tabsContainer), "btnDesktopLog");
    btnServiceLog = named(new QPushButton(tabsContainer), "btnServiceLog");
    btnBesLog = named(new QPushButton(tabsContainer), "btnBesLog");
    // The three tabs share one style and are told apart only by the activeLogTab property, which
    // is not set here, so none starts out marked.
    for (QPushButton *tab : {btnDesktopLog, btnServiceLog, btnBesLog}) {
        tab->setFixedHeight(42);
        tab->setCursor(Qt::PointingHandCursor);
        // QStringLiteral accepts only a literal, and the style is a named constant, hence
        // QLatin1String. The text must therefore stay within Latin-1.
        tab->setStyleSheet(QLatin1String(TabStyle));
        tabsLayout->addWidget(tab);
    }
    mainCardLayout->addWidget(tabsContainer);

    toolbarFrame = named(new QFrame(mainCard), "toolbarFrame");
    toolbarFrame->setStyleSheet(QStringLiteral("QFrame#toolbarFrame {\n  background: transparent;\n  border: none;\n}"));
    toolbarLayout = layoutOf(new QHBoxLayout(toolbarFrame), "toolbarLayout", 18, 0, 0, 2, 0);
    // Added before the buttons, so that it takes the spare width and pushes the tools to the
    // right.
    toolbarLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btnRefresh = named(new QPushButton(toolbarFrame), "btnRefresh");
    btnClear = named(new QPushButton(toolbarFrame), "btnClear");
    for (QPushButton *tool : {btnRefresh, btnClear}) {
        tool->setCursor(Qt::PointingHandCursor);
        tool->setStyleSheet(QLatin1String(ToolStyle));
        toolbarLayout->addWidget(tool);
    }
    btnExport = named(new QPushButton(toolbarFrame), "btnExport");
    // A minimum rather than a fixed size, which leaves room for a longer translated text.
    btnExport->setMinimumSize(118, 42);
    btnExport->setCursor(Qt::PointingHandCursor);
    btnExport->setStyleSheet(QStringLiteral(
        "QPushButton {\n  background: rgb(112, 55, 218);\n  border: none;\n  border-radius: 12px;\n  color: white;\n"
        "  padding: 8px 16px;\n  font-size: 15px;\n  font-weight: 800;\n}\nQPushButton:hover {\n  background: #5E2FD8;\n}"));
    toolbarLayout->addWidget(btnExport);
    mainCardLayout->addWidget(toolbarFrame);

    txtLogContent = named(new QTextBrowser(mainCard), "txtLogContent");
    txtLogContent->setReadOnly(true);
    // A clicked link does not make the browser load its target, which would replace the log text
    // on display; the anchorClicked signal is still sent.
    txtLogContent->setOpenLinks(false);
    // The fonts are tried in turn and end with the generic monospace, so that columns in the log
    // line up on each platform.
    txtLogContent->setStyleSheet(QStringLiteral(
        "QTextBrowser#txtLogContent {\n  background: #0F172A;\n  color: #CBD5E1;\n  border: none;\n  border-radius: 20px;\n"
        "  padding: 18px;\n  font-family: Consolas, Menlo, Monaco, monospace;\n  font-size: 13px;\n"
        "  selection-background-color: rgb(112, 55, 218);\n  selection-color: white;\n}"));
    mainCardLayout->addWidget(txtLogContent);

    // Both -1 values keep the default spacing and margins.
    footerLayout = layoutOf(new QHBoxLayout(), "footerLayout", -1, -1, 0, 0, 0);
    lblStatus = named(new QLabel(mainCard), "lblStatus");
    lblStatus->setStyleSheet(QStringLiteral("QLabel#lblStatus {\n  color: #6B7280;\n  font-size: 13px;\n}"));
    footerLayout->addWidget(lblStatus);
    // Separates the two labels, with the status at the left edge and the update time at the right.
    footerLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    lblLastUpdated = named(new QLabel(mainCard), "lblLastUpdated");
    lblLastUpdated->setStyleSheet(QStringLiteral("QLabel#lblLastUpdated {\n  color: #6B7280;\n  font-size: 13px;\n}"));
    footerLayout->addWidget(lblLastUpdated);
    mainCardLayout->addLayout(footerLayout);
    contentLayout->addWidget(mainCard);
    rootLayout->addWidget(contentFrame);

    // Writes through the members, so it has to follow the creation of the widgets.
    retranslateUi(window);
    // Connects slots of the window named on_<object name>_<signal>, such as on_btnRefresh_clicked.
    // It finds the children by name, so it must come after the whole tree is built.
    QMetaObject::connectSlotsByName(window);
}

// Can be called again after a language change, but it also resets the status and update time
// labels to their starting texts.
void Ui::LogViewerWidget::retranslateUi(QWidget *window)
{
    // Texts are looked up under the LogViewerWidget context; without a translation the Turkish
    // source text is used.
    const auto tr = [](const char *text) { return QCoreApplication::translate("LogViewerWidget", text); };
    window->setWindowTitle(QString());
    // The brand label shows its picture through the style sheet, so it carries no text.
    lblFooterBrand->setText(QString());
    lblSidebarSubtitle->setText(tr("Güvenli dijital kimlik ve elektronik imza işlemleri"));
    lblHelpTitle->setText(tr("Destek"));
    // The phone label below this one gets no text here and stays empty until other code fills it.
    lblHelpSubtitle->setText(tr("Çağrı Merkezi"));
    lblHelpText->setText(tr("Kurulum, aktivasyon, PIN işlemleri ve sertifika kullanımıyla ilgili destek alın"));
    lblTitle->setText(tr("Tolvane Log Görüntüleme"));
    btnClose->setText(tr("X"));
    btnDesktopLog->setText(tr("Masaüstü Uygulaması"));
    btnServiceLog->setText(tr("Web İmzalama Servisi"));
    btnBesLog->setText(tr("Web Uzantıları"));
    btnRefresh->setText(tr("Yenile"));
    btnClear->setText(tr("Temizle"));
    btnExport->setText(tr("Dışa Aktar"));
    lblStatus->setText(tr("● Log izleme aktif"));
    // The dash stands in until a log has been loaded and a time can be written.
    lblLastUpdated->setText(tr("Son güncelleme: -"));
}
