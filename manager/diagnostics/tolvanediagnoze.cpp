/*
 * Draws a frameless, fixed-size window that starts a background check when it is built and shows
 * the result as four pass or fail rows with notes below them. The constructor lays out the window
 * with a loading animation in the status card, then starts the thread. The thread's result comes
 * back as one queued bean, and the slot that receives it swaps the animation for rows and notes.
 * What the manager knows itself, the service note and the refusal flag, is kept in members and
 * read only while a result is drawn. Closing, Escape and the round button hide the window, while
 * destroying it lets go of a check that still runs.
 */
#include "tolvanediagnoze.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QPushButton>
#include <QVBoxLayout>

#include "diagnostics-resources.h"
#include "maker-contact.h"
#include "window-handling.h"
#include "tolvane-version.h"
#include "velk-local-service.h"

namespace {

// These paths also carry the verdict: renderServiceStateItemAsImage compares the path it is given
// with SuccessIcon, and any other path makes the row a failed one.
const char *const SuccessIcon = "://resources/success-icon.png";
const char *const FailureIcon = "://resources/failure-icon.png";

// The parent owns the label. The style goes through Latin-1, so it must stay plain ASCII; Turkish
// words belong in `text`, which is already a QString.
QLabel *styledLabel(const QString &text, const char *style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QLatin1String(style));
    return label;
}

// The widget takes ownership of the effect and holds one at a time, so a second call on the same
// widget would replace the first shadow and delete it.
void addShadow(QWidget *widget, qreal blur, const QPointF &offset, const QColor &colour)
{
    auto *shadow = new QGraphicsDropShadowEffect(widget);
    shadow->setBlurRadius(blur);
    shadow->setOffset(offset);
    shadow->setColor(colour);
    widget->setGraphicsEffect(shadow);
}

// The top margin makes the gap between logo and tagline, since the sidebar's layout has a spacing
// of 0.
const char *const WhiteText14 =
    "QLabel {   color: white;   font-family: 'Segoe UI', Arial, sans-serif;   font-size: 14px;   font-weight: 400;"
    "   margin-top: 14px;}";

// Builds the fixed-width left column: logo and tagline at the top, the support box at the bottom.
// Everything made here hangs under `parent` in the object tree, so the caller only has to place
// the returned widget in a layout.
QWidget *buildSidebar(QWidget *parent)
{
    auto *sidebar = new QFrame(parent);
    sidebar->setObjectName(QStringLiteral("sidebarFrame"));
    sidebar->setFixedWidth(211);
    // The selector names this one frame because QLabel is itself a QFrame: a bare QFrame rule
    // would cascade and paint the background image behind each label inside.
    sidebar->setStyleSheet(QStringLiteral(
        "QFrame#sidebarFrame {   border-image: url(://resources/left-bar-no-radius-v2-211x681.png) 0 0 0 0 stretch "
        "stretch;   padding: 8px;   border-top-left-radius: 16px;   border-bottom-left-radius: 16px;}"));
    auto *layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(16, 38, 16, 20);
    layout->setSpacing(0);

    auto *logo = new QLabel(sidebar);
    logo->setFixedSize(180, 17);
    logo->setPixmap(QPixmap(QStringLiteral("://resources/tolvane-logo-180x17.png")));
    logo->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(logo);
    auto *tagline = styledLabel(QStringLiteral("Güvenli dijital kimlik ve\nelektronik imza işlemleri"), WhiteText14, sidebar);
    tagline->setWordWrap(true);
    layout->addWidget(tagline);
    // The stretch takes up the spare height and so pushes the support box down. Below the box
    // remain the 14 px added last and the layout's bottom margin of 20, 34 px together.
    layout->addStretch(1);

    auto *help = new QFrame(sidebar);
    help->setObjectName(QStringLiteral("frame_helpContainer"));
    help->setMinimumHeight(180);
    help->setMaximumHeight(180);
    // Bound to the object name for the same reason as the sidebar's style: the labels in the box
    // would otherwise each get the border and the tinted background.
    help->setStyleSheet(QStringLiteral("QFrame#frame_helpContainer {   background-color: rgba(255, 255, 255, 0.12);"
                                       "   border: 1px solid rgba(255,255,255,0.25);   border-radius: 20px;}"));
    auto *helpLayout = new QVBoxLayout(help);
    helpLayout->setContentsMargins(14, 14, 14, 12);
    helpLayout->setSpacing(0);
    helpLayout->addWidget(styledLabel(QStringLiteral("Destek"),
                                      "QLabel {   font-family: 'Segoe UI', Arial, sans-serif;   font-size: 17px;"
                                      "   font-weight: 600;   color: white;}",
                                      help));
    helpLayout->addWidget(styledLabel(QStringLiteral("Çağrı Merkezi"),
                                      "QLabel {   font-family: 'Segoe UI', Arial, sans-serif;   font-size: 15px;"
                                      "   font-weight: 400;   color: white;}",
                                      help));
    helpLayout->addWidget(styledLabel(QString::fromUtf8(tolvane::forms::SupportPhone),
                                      "QLabel {   font-family: 'Segoe UI', Arial, sans-serif;   font-size: 19px;"
                                      "   font-weight: 600;   color: white;}",
                                      help));
    helpLayout->addSpacing(10);
    auto *helpText = styledLabel(QStringLiteral("Kurulum, aktivasyon, PIN\nişlemleri ve sertifika\nkullanımıyla ilgili "
                                                "destek alın"),
                                 "QLabel {   font-family: 'Segoe UI', Arial, sans-serif;   font-size: 12px;"
                                 "   font-weight: 400;   color: white;}",
                                 help);
    helpText->setWordWrap(true);
    helpLayout->addWidget(helpText);
    helpLayout->addStretch(1);
    layout->addWidget(help);
    layout->addSpacing(14);
    return sidebar;
}

} // namespace

// The order matters. Resources come before renderInfoForm, which loads images from resource paths;
// the connection comes before start, so that no result can be emitted unheard; and the card's
// layout exists before onStatusChanged fills it.
TolvaneDiagnoze::TolvaneDiagnoze(QWidget *parent)
    : QWidget(parent), checkThread(new TolvaneDiagnoze_CheckStatus(this))
{
    setObjectName(QStringLiteral("TolvaneDiagnoze"));
    tolvane::diagnostics::initResources();
    // The signal is emitted in the worker thread while this window lives in the thread that
    // created it, so the call is queued and widgets are touched only there. Queuing copies the
    // bean by its type name, which the checker's constructor has registered. A misspelt signature
    // here would fail only at run time.
    connect(checkThread, SIGNAL(statusChecked(TolvaneStatusBean)), this, SLOT(onStatusChanged(TolvaneStatusBean)));
    renderInfoForm();
    checkThread->start(QThread::InheritPriority);
}

// A check that has ended is still a child of the window and is deleted with it by QObject. Only a
// running one needs the steps below.
TolvaneDiagnoze::~TolvaneDiagnoze()
{
    // A check still running outlives the window on its own and is freed when it ends; its
    // result has nowhere to go, since the connection ends with the window.
    if (checkThread->isRunning()) {
        checkThread->disconnect(this);
        // Without this the window's destructor would delete the thread object as its child, and Qt
        // aborts the program when a running QThread is destroyed.
        checkThread->setParent(nullptr);
        connect(checkThread, &QThread::finished, checkThread, &QObject::deleteLater);
        // It may have finished before the connection was made; a second deleteLater is harmless.
        if (checkThread->isFinished())
            checkThread->deleteLater();
    }
}

// Creates the whole widget tree and sets statusCard, statusCardLayout and loadingLabel, which the
// result's slot relies on. The window is 1100 by 660; less the 8 px rim on each side the panel is
// 1084 by 644, of which the sidebar takes 211 and the right side 873.
void TolvaneDiagnoze::renderInfoForm()
{
    setWindowTitle(QStringLiteral("Tolvane İmza Hazırlık Kontrolü"));
    setFixedSize(1100, 660);
    // Qt::Window keeps this a window of its own even with a parent. Being frameless it has no
    // title bar, hence the close button drawn below and the dragging done by the mouse handlers.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Lets the desktop show through outside the rounded panel; the corners and the rim that holds
    // the shadow would otherwise be filled with an opaque rectangle.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowIcon(QIcon(QStringLiteral(":/images/tolvane-systray-icon.png")));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->setSpacing(0);
    auto *mainWindow = new QWidget(this);
    mainWindow->setObjectName(QStringLiteral("mainWindow"));
    mainWindow->setStyleSheet(QStringLiteral("#mainWindow {   background-color: #fbf9ff;   border-radius: 16px;}"));
    addShadow(mainWindow, 32, QPointF(0, 10), QColor(80, 35, 130, 90));
    outer->addWidget(mainWindow);

    auto *mainLayout = new QHBoxLayout(mainWindow);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    mainLayout->addWidget(buildSidebar(mainWindow));

    auto *rightPanel = new QWidget(mainWindow);
    rightPanel->setObjectName(QStringLiteral("rightPanel"));
    rightPanel->setStyleSheet(QStringLiteral("#rightPanel {   background-color: #fbf9ff;   border-top-right-radius: 16px;"
                                             "   border-bottom-right-radius: 16px;}"));
    mainLayout->addWidget(rightPanel, 1);
    auto *right = new QVBoxLayout(rightPanel);
    right->setContentsMargins(42, 28, 42, 28);
    right->setSpacing(14);

    auto *header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    // Balances the 32 px close button at the other end, so that the stretched title is centred on
    // the panel and not 16 px to the left.
    header->addSpacing(32);
    auto *title = styledLabel(QStringLiteral("İmza Hazırlık Kontrolü"),
                              "QLabel {   color: #111111;   font-family: 'Segoe UI', Arial, sans-serif;"
                              "   font-size: 22px;   font-weight: 600;}",
                              rightPanel);
    title->setAlignment(Qt::AlignCenter);
    header->addWidget(title, 1);
    auto *close = new QPushButton(QStringLiteral("X"), rightPanel);
    close->setObjectName(QStringLiteral("btnClose"));
    close->setFixedSize(32, 32);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral(
        "QPushButton {   border: 2px solid black;   border-radius: 16px;   color: black;   font-family: Arial;"
        "   font-size: 16px;   font-weight: 400;   background-color: transparent;}QPushButton:hover:!pressed {"
        "   background-color: rgba(227, 192, 233, 40%);}QPushButton:hover:pressed {"
        "   background-color: rgba(177, 142, 183, 40%);}"));
    // Hides directly, with no close event, so the window object and a running check live on.
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    header->addWidget(close);
    right->addLayout(header);

    // The version is joined to the text by the preprocessor, so TOLVANE_VERSION must be a string
    // literal, not a variable or a bare number.
    auto *version = styledLabel(QStringLiteral("Linux Sürümü v" TOLVANE_VERSION),
                                "QLabel {   color: #81798e;   font-family: 'Segoe UI', Arial, sans-serif;"
                                "   font-size: 15px;   font-weight: 400;}",
                                rightPanel);
    version->setObjectName(QStringLiteral("lblVersion"));
    version->setAlignment(Qt::AlignCenter);
    right->addWidget(version);
    right->addSpacing(8);

    statusCard = new QWidget(rightPanel);
    statusCard->setObjectName(QStringLiteral("statusCard"));
    statusCard->setStyleSheet(QStringLiteral("#statusCard {   background-color: rgba(255,255,255,245);"
                                             "   border: 1px solid rgba(186,67,252,60);   border-radius: 26px;}"));
    addShadow(statusCard, 24, QPointF(0, 8), QColor(126, 44, 226, 45));
    statusCardLayout = new QVBoxLayout(statusCard);
    statusCardLayout->setContentsMargins(52, 42, 52, 42);
    statusCardLayout->setSpacing(14);
    // This stretch and the one after the label keep the animation in the vertical middle of the
    // card while the check runs.
    statusCardLayout->addStretch(1);
    loadingLabel = new QLabel(statusCard);
    loadingLabel->setObjectName(QStringLiteral("loadingLabel"));
    loadingLabel->setAlignment(Qt::AlignCenter);
    loadingLabel->setFixedHeight(90);
    // setMovie does not take ownership; the label as parent does, so deleting the label in
    // onStatusChanged also ends and frees the animation.
    auto *loading = new QMovie(QStringLiteral(":/images/loading-indicator-75x75.gif"), QByteArray(), loadingLabel);
    loadingLabel->setMovie(loading);
    loading->start();
    statusCardLayout->addWidget(loadingLabel);
    statusCardLayout->addStretch(1);
    right->addWidget(statusCard, 1);

    auto *footer = new QHBoxLayout();
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(0);
    // Both values go into one arg call, which fills the markers in a single pass. With two chained
    // calls, an escape such as %2F inside the address would be taken for the second marker.
    auto *notice = new QLabel(
        QStringLiteral("<a href=\"%1\" style=\"color:#7e2ce2; text-decoration:none; font-family:Arial; "
                       "font-size:15px;\">%2</a>")
            .arg(QString::fromUtf8(tolvane::forms::MakerSite), QString::fromUtf8(tolvane::forms::MakerNotice)),
        rightPanel);
    notice->setObjectName(QStringLiteral("footerNotice"));
    notice->setTextFormat(Qt::RichText);
    notice->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Hands a clicked link to the desktop's browser; without it the label would only emit
    // linkActivated.
    notice->setOpenExternalLinks(true);
    footer->addWidget(notice);
    footer->addStretch(1);
    right->addLayout(footer);
}

// Runs in the window's thread. Rows and notes are appended in call order, which is their order on
// screen. Exactly one of the three dispatcher notes is added, whereas the notes on an unfinished
// command and on a store being read appear only when their text is not empty.
void TolvaneDiagnoze::onStatusChanged(TolvaneStatusBean bean)
{
    // The pointer is cleared after the delete, so a later result finds null and does not free the
    // label twice.
    if (loadingLabel) {
        statusCardLayout->removeWidget(loadingLabel);
        delete loadingLabel;
        loadingLabel = nullptr;
    }
    qDebug() << "Rendering service status";
    const auto icon = [](bool passed) { return QString::fromLatin1(passed ? SuccessIcon : FailureIcon); };
    renderServiceStateItemAsImage(QStringLiteral("Internet Bağlantısı"), icon(bean.hostResolved));
    renderServiceStateItemAsImage(QStringLiteral("e-İmza Uygulaması Yüklü"), icon(bean.serviceInstalled));
    // Another user on the port outranks the manager's own note, being what this check has just
    // found. The port is filled in first and the name last, so a name containing a percent marker
    // is not expanded. With neither known the reason is empty and the row stays a single line.
    const QString serviceReason =
        bean.portHolder.isEmpty()
            ? serviceNote
            : QStringLiteral("%1 numaralı bağlantı noktasını %2 kullanıcısının programı kullanıyor. Bağlantı noktası "
                             "boşalınca servis burada kendiliğinden başlar.")
                  .arg(velk::localservice::SERVICE_PORT)
                  .arg(bean.portHolder);
    // Each row decides for itself whether to show the reason. If the service runs but does not
    // answer, this row is green without text and only the next one carries the reason.
    renderServiceStateItemAsImage(QStringLiteral("e-İmza Servisi Çalışıyor"), icon(bean.serviceRunning),
                                  bean.serviceRunning ? QString() : serviceReason);
    renderServiceStateItemAsImage(QStringLiteral("e-İmza Servisine Erişim"), icon(bean.serviceAnswers),
                                  bean.serviceAnswers ? QString() : serviceReason);
    // A plain-text note under the rows, named for the tests.
    const auto addNote = [this](const QString &text, const QString &name, const char *style) {
        if (text.isEmpty())
            return;
        auto *note = styledLabel(text, style, statusCard);
        note->setObjectName(name);
        note->setTextFormat(Qt::PlainText);
        note->setWordWrap(true);
        statusCardLayout->addWidget(note);
    };
    const char *const grey = "QLabel {   color: #5a5a5a;   font-family: 'Segoe UI', Arial, sans-serif;"
                             "   font-size: 13px;}";
    const char *const red = "QLabel {   color: #d71920;   font-family: 'Segoe UI', Arial, sans-serif;"
                            "   font-size: 15px;   font-weight: 500;}";
    addNote(bean.unfinishedCommand, QStringLiteral("unfinishedCommand"), red);
    // The dispatcher's state: running, absent, or refusing this version (which the check cannot
    // see: the manager knows it from the service's end).
    if (dispatcherRefused && bean.dispatcherHoldsPort)
        addNote(QStringLiteral("Bilgisayarın bağlantı noktası dağıtıcısı bu Tolvane sürümünü reddetti: bilgisayara daha "
                               "yeni bir Tolvane kuruldu. Tolvane'yi yeniden başlatın."),
                QStringLiteral("dispatcherState"), red);
    else if (bean.dispatcherHoldsPort)
        addNote(QStringLiteral("%1 numaralı bağlantı noktasını bilgisayarın dağıtıcısı tutuyor: her kullanıcının "
                               "bağlantısı kendi servisine iletilir.")
                    .arg(velk::localservice::SERVICE_PORT),
                QStringLiteral("dispatcherState"), grey);
    else
        addNote(QStringLiteral("Bilgisayarda bağlantı noktası dağıtıcısı yok: servis %1 numaralı bağlantı noktasını "
                               "kendisi dinler.")
                    .arg(velk::localservice::SERVICE_PORT),
                QStringLiteral("dispatcherState"), grey);
    addNote(bean.storeBeingRead, QStringLiteral("storeBeingRead"), grey);
    statusCardLayout->addStretch(1);
}

// Only stores the text; nothing is redrawn. It must be set before the result is handled, which
// holds when the caller sets it right after creating the window, because the queued result waits
// for the event loop.
void TolvaneDiagnoze::setServiceNote(const QString &note)
{
    serviceNote = note;
}

// Also read only when a result is drawn, and it counts only if that result says the dispatcher
// holds the port. A refusal with no dispatcher socket present gives the note that there is no
// dispatcher.
void TolvaneDiagnoze::setDispatcherRefused(bool refused)
{
    dispatcherRefused = refused;
}

// Appends one row to the end of the card, so renderInfoForm must have run. The words and colour of
// the state come from `iconPath` alone; `reason` does not turn a row red, it only adds a line and
// raises the height from 52 to 72.
void TolvaneDiagnoze::renderServiceStateItemAsImage(const QString &title, const QString &iconPath, const QString &reason)
{
    auto *row = new QWidget(statusCard);
    row->setObjectName(QStringLiteral("statusRow"));
    row->setFixedHeight(reason.isEmpty() ? 52 : 72);
    row->setStyleSheet(QStringLiteral("#statusRow {   background-color: rgba(250,248,255,235);"
                                      "   border: 1px solid rgba(186,67,252,42);   border-radius: 17px;}"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(24, 8, 24, 8);
    layout->setSpacing(14);

    auto *titleLabel = styledLabel(title,
                                   "QLabel {   color: #252525;   font-family: 'Segoe UI', Arial, sans-serif;"
                                   "   font-size: 16px;   font-weight: 500;}",
                                   row);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (reason.isEmpty()) {
        // The text takes all the spare width, here and in the branch with a reason, which lines up
        // the state and icon at the right edge in both kinds of row.
        layout->addWidget(titleLabel, 1);
    } else {
        auto *texts = new QVBoxLayout();
        texts->setSpacing(2);
        texts->addWidget(titleLabel);
        auto *reasonLabel = styledLabel(reason,
                                        "QLabel {   color: #d71920;   font-family: 'Segoe UI', Arial, sans-serif;"
                                        "   font-size: 13px;   font-weight: 400;}",
                                        row);
        reasonLabel->setObjectName(QStringLiteral("statusReason"));
        // A user's name is anyone's text: never read as markup.
        reasonLabel->setTextFormat(Qt::PlainText);
        reasonLabel->setWordWrap(true);
        texts->addWidget(reasonLabel);
        layout->addLayout(texts, 1);
    }

    const bool ready = iconPath == QLatin1String(SuccessIcon);
    auto *state = new QLabel(ready ? QStringLiteral("Hazır") : QStringLiteral("Sorun var"), row);
    state->setObjectName(QStringLiteral("statusState"));
    state->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    state->setStyleSheet(QStringLiteral("QLabel {   color: %1;   font-family: 'Segoe UI', Arial, sans-serif;"
                                        "   font-size: 13px;   font-weight: 500;}")
                             .arg(ready ? QStringLiteral("#44a600") : QStringLiteral("#d71920")));
    layout->addWidget(state);

    auto *iconLabel = new QLabel(row);
    iconLabel->setObjectName(QStringLiteral("statusIcon"));
    iconLabel->setFixedSize(30, 30);
    iconLabel->setAlignment(Qt::AlignCenter);
    const QPixmap image(iconPath);
    // An image that fails to load leaves the icon's 30 by 30 place empty, so the row keeps its
    // shape and the state text still tells the outcome.
    if (!image.isNull())
        iconLabel->setPixmap(image.scaled(30, 30, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    layout->addWidget(iconLabel);
    statusCardLayout->addWidget(row);
}

void TolvaneDiagnoze::renderServiceStateItemAsText(const QString &, const QString &)
{
}

// Starts the check again once the previous one has ended, as a QThread may be restarted after its
// run returns. A call during a running check starts nothing; that check's result serves instead.
// The outcome arrives through onStatusChanged, after this has returned.
void TolvaneDiagnoze::renderServiceStatus()
{
    if (!checkThread->isRunning())
        checkThread->start(QThread::InheritPriority);
}

// The offset kept here is what mouseMoveEvent uses to move the window. Mouse tracking is not
// switched on, so Qt sends moves only while a button is held, after a press has set the offset.
void TolvaneDiagnoze::mousePressEvent(QMouseEvent *event)
{
    dragOffset = tolvane::windowhandling::pressOffset(event);
}

void TolvaneDiagnoze::mouseMoveEvent(QMouseEvent *event)
{
    tolvane::windowhandling::dragTo(this, event, dragOffset);
}

// Keys the helper does not take go on to QWidget, so its default handling still applies.
void TolvaneDiagnoze::keyPressEvent(QKeyEvent *event)
{
    if (!tolvane::windowhandling::hideOnEscape(this, event))
        QWidget::keyPressEvent(event);
}

// Ignoring the event makes QWidget::close return false and keeps Qt from deleting the window even
// if it was set to be deleted on close. A check still running then delivers its result to the
// hidden window.
void TolvaneDiagnoze::closeEvent(QCloseEvent *event)
{
    event->ignore();
    hide();
}
