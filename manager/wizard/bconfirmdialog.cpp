/*
 * Shows a frameless modal question with a title, texts, an icon and a row of buttons, and runs the
 * callback of the button clicked. A builder gathers the parts through chained calls, and its
 * show() makes the dialog, fills it, sizes it and blocks until it closes. The widgets are tied to
 * the style sheet by object name alone. A click reaches its callback through an index stored on
 * the button, which points into the dialog's own list. With no window frame, dragging by the title
 * bar is done by an event filter.
 */
#include "bconfirmdialog.h"

#include <QApplication>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace {

constexpr int IconSize = 48;
constexpr int TitleIconSize = 22;

const char *const TitleIconSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<circle cx="12" cy="12" r="11" fill="#F3EBFF" stroke="#CFAEFF" stroke-width="1.2"/>
<circle cx="12" cy="12" r="7.2" fill="#7A3FF2"/>
<circle cx="12" cy="12" r="3.2" fill="#FFFFFF" fill-opacity="0.9"/>
<circle cx="12" cy="12" r="1.4" fill="#7A3FF2"/>
</svg>)";

// The raw string needs its own delimiter: the text contains url(#bg) followed by a quote, which
// would end a plain raw string there.
const char *const DefaultIconSvg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">
<defs><linearGradient id="bg" gradientUnits="userSpaceOnUse" x1="10" y1="6" x2="38" y2="42">
<stop offset="0" stop-color="#64BEFF"/><stop offset="1" stop-color="#1D8DE8"/></linearGradient></defs>
<circle cx="24" cy="24" r="22.5" fill="url(#bg)" stroke="#1478CC" stroke-width="1"/>
<path d="M20.8 18.6C20.8 16.31 22.57 14.8 25 14.8C27.14 14.8 28.92 16.06 28.92 18.22C28.92 19.92 27.97 20.96 26.45 21.88C24.98 22.77 24.32 23.38 24.32 24.9V25.5" fill="none" stroke="#FFFFFF" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/>
<circle cx="24.02" cy="31.8" r="2.1" fill="#FFFFFF"/>
</svg>)svg";

// Each # selector matches an objectName set in setupUi or returned by objectNameOf, so a rename on
// one side silently drops the styling. The container's 20px radius is repeated in resizeEvent's
// mask and must change with it. The buttons' radius of 20px is half their 40px minimum height,
// which gives fully round ends.
const char *const StyleSheet = R"(
QFrame#container { background-color: #FFFFFF; border: 1px solid #DCCAF8; border-radius: 20px; }
QWidget#titleBar { background-color: #F8F7FB; border: none; border-top-left-radius: 20px; border-top-right-radius: 20px; }
QFrame#titleSeparator { background-color: #E8DDF8; border: none; margin: 0px; padding: 0px; }
QWidget#body, QWidget#textContainer, QWidget#iconContainer { background: transparent; border: none; }
QLabel#titleBarLabel { color: #232323; font-family: 'Poppins'; font-size: 15px; font-weight: 600; background: transparent; }
QPushButton#closeButton { background: transparent; border: none; color: #202020; font-family: 'Poppins'; font-size: 16px; font-weight: 500; }
QPushButton#closeButton:hover { background: #F0ECF8; border-radius: 14px; }
QLabel#messageLabel { color: #29135A; font-family: 'Poppins'; font-size: 16px; font-weight: 700; background: transparent; }
QLabel#descriptionLabel { color: #6C6485; font-family: 'Poppins'; font-size: 13px; font-weight: 400; background: transparent; }
QPushButton#primaryButton, QPushButton#secondaryButton, QPushButton#dangerButton { min-height: 40px; border-radius: 20px; font-family: 'Poppins'; font-size: 14px; font-weight: 600; padding-left: 18px; padding-right: 18px; }
QPushButton#primaryButton { color: #FFFFFF; border: none; background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #7A3FF2, stop:1 #9B5CFF); }
QPushButton#primaryButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #6B32E0, stop:1 #8C52FF); }
QPushButton#primaryButton:pressed { background: #5F2AC9; }
QPushButton#secondaryButton { background-color: #FFFFFF; color: #7A3FF2; border: 2px solid #CFAEFF; }
QPushButton#secondaryButton:hover { background-color: #F7F1FF; }
QPushButton#secondaryButton:pressed { background-color: #EEE4FF; }
QPushButton#dangerButton { background-color: #E5484D; color: #FFFFFF; border: none; }
QPushButton#dangerButton:hover { background-color: #D63E43; }
QPushButton#dangerButton:pressed { background-color: #C8373C; }
)";

// Gives a null pixmap when the SVG could not be read, which callers test to choose a fallback. The
// picture fills the whole square, so an SVG that is not square is stretched.
QPixmap renderSvg(QSvgRenderer &renderer, int size)
{
    if (!renderer.isValid() || size < 0)
        return QPixmap();
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined; without this fill, the areas the SVG leaves open could
    // show garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter);
    return pixmap;
}

QPixmap renderSvgText(const char *svg, int size)
{
    if (!svg || !*svg)
        return QPixmap();
    // The braces matter: with parentheses this would be parsed as the declaration of a function
    // named renderer.
    QSvgRenderer renderer{QByteArray(svg)};
    return renderSvg(renderer, size);
}

const char *objectNameOf(BConfirmDialog::ButtonStyle style)
{
    switch (style) {
    case BConfirmDialog::Primary: return "primaryButton";
    case BConfirmDialog::Secondary: return "secondaryButton";
    case BConfirmDialog::Danger: return "dangerButton";
    }
    // Reached only by a value outside the enum; addButton then leaves the button without a name,
    // and so without one of the three button styles.
    return nullptr;
}

} // namespace

BConfirmDialog::Builder::Builder(QWidget *parent) : parent(parent)
{
}

BConfirmDialog::Builder &BConfirmDialog::Builder::title(const QString &text)
{
    titleText = text;
    return *this;
}

BConfirmDialog::Builder &BConfirmDialog::Builder::message(const QString &text)
{
    messageText = text;
    return *this;
}

BConfirmDialog::Builder &BConfirmDialog::Builder::description(const QString &text)
{
    descriptionText = text;
    return *this;
}

BConfirmDialog::Builder &BConfirmDialog::Builder::icon(const QString &path)
{
    iconPath = path;
    return *this;
}

BConfirmDialog::Builder &BConfirmDialog::Builder::addButton(const QString &text, ButtonStyle style,
                                                           std::function<void()> callback)
{
    // The order of the calls is the order of the buttons, from left to right. An empty callback is
    // allowed: such a button only closes the dialog.
    buttons.append(ButtonData{text, style, std::move(callback)});
    return *this;
}

// Returns QDialog::Accepted for a click on any added button and QDialog::Rejected for the close
// button or Escape, so the result does not tell which button was chosen; only the callbacks do.
// The builder's own data is left unchanged.
int BConfirmDialog::Builder::show()
{
    BConfirmDialog dialog(parent);
    dialog.setTitle(titleText);
    dialog.setMessage(messageText);
    dialog.setDescription(descriptionText);
    dialog.setIcon(iconPath);
    // qAsConst keeps the loop from detaching, and so copying, a shared list.
    for (const ButtonData &button : qAsConst(buttons))
        dialog.addButton(button);
    // Comes after the texts, icon and buttons, since the size is measured from them.
    dialog.updateDialogSize();
    return dialog.exec();
}

BConfirmDialog::BConfirmDialog(QWidget *parent) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setModal(true);
    // The window paints no background of its own, so the margin around the container shows only
    // the shadow.
    setAttribute(Qt::WA_TranslucentBackground);
    setMinimumWidth(MinimumWidth);
    setMaximumWidth(MaximumWidth);
    setMinimumHeight(MinimumHeight);
    setupUi();
    setupStyle();
}

void BConfirmDialog::setupUi()
{
    auto *rootLayout = new QVBoxLayout(this);
    // These 12px on each side leave space for the shadow; updateDialogSize adds them back as 24 in
    // both directions, so the two must change together.
    rootLayout->setContentsMargins(12, 12, 12, 12);
    rootLayout->setSpacing(0);

    container = new QFrame(this);
    container->setObjectName(QStringLiteral("container"));
    container->setAttribute(Qt::WA_StyledBackground);
    auto *shadow = new QGraphicsDropShadowEffect(container);
    shadow->setBlurRadius(28);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(80, 40, 140, 45));
    container->setGraphicsEffect(shadow);
    rootLayout->addWidget(container);

    auto *containerLayout = new QVBoxLayout(container);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    containerLayout->setSpacing(0);

    auto *titleBar = new QWidget(container);
    titleBar->setObjectName(QStringLiteral("titleBar"));
    titleBar->setAttribute(Qt::WA_StyledBackground);
    titleBar->setFixedHeight(46);
    titleBar->setCursor(Qt::SizeAllCursor);
    auto *titleLayout = new QHBoxLayout(titleBar);
    titleLayout->setContentsMargins(16, 8, 10, 8);
    titleLayout->setSpacing(10);

    titleBarIconLabel = new QLabel(titleBar);
    titleBarIconLabel->setObjectName(QStringLiteral("titleBarIconLabel"));
    titleBarIconLabel->setFixedSize(TitleIconSize, TitleIconSize);
    titleBarIconLabel->setCursor(Qt::SizeAllCursor);
    // A null picture hides the label, and the title then moves left into its place.
    const QPixmap titleIcon = renderSvgText(TitleIconSvg, TitleIconSize);
    if (titleIcon.isNull())
        titleBarIconLabel->hide();
    else
        titleBarIconLabel->setPixmap(titleIcon);
    titleLayout->addWidget(titleBarIconLabel, 0, Qt::AlignVCenter);

    // Only a placeholder: Builder::show() replaces it through setTitle.
    titleBarLabel = new QLabel(tr("Bilgilendirme"), titleBar);
    titleBarLabel->setObjectName(QStringLiteral("titleBarLabel"));
    titleBarLabel->setCursor(Qt::SizeAllCursor);
    titleLayout->addWidget(titleBarLabel, 1, Qt::AlignVCenter);

    closeButton = new QPushButton(QStringLiteral("✕"), titleBar);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setCursor(Qt::PointingHandCursor);
    closeButton->setFixedSize(28, 28);
    // Closing this way ends in reject(), as Escape does, and runs no callback.
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    titleLayout->addWidget(closeButton, 0, Qt::AlignVCenter);
    containerLayout->addWidget(titleBar);

    auto *separator = new QFrame(container);
    separator->setObjectName(QStringLiteral("titleSeparator"));
    separator->setFixedHeight(1);
    containerLayout->addWidget(separator);

    body = new QWidget(container);
    body->setObjectName(QStringLiteral("body"));
    body->setAttribute(Qt::WA_StyledBackground);
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(24, 20, 24, 20);
    bodyLayout->setSpacing(14);

    auto *contentRow = new QHBoxLayout();
    contentRow->setSpacing(14);
    contentRow->setAlignment(Qt::AlignTop);
    auto *iconContainer = new QWidget(body);
    iconContainer->setObjectName(QStringLiteral("iconContainer"));
    // Wider than the 48px icon, which is centred with 4px on either side.
    iconContainer->setFixedWidth(56);
    auto *iconLayout = new QVBoxLayout(iconContainer);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    iconLayout->setSpacing(0);
    iconLayout->setAlignment(Qt::AlignTop);
    iconLabel = new QLabel(iconContainer);
    iconLabel->setObjectName(QStringLiteral("iconLabel"));
    iconLabel->setFixedSize(IconSize, IconSize);
    iconLabel->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    iconLabel->setPixmap(renderSvgText(DefaultIconSvg, IconSize));
    iconLayout->addWidget(iconLabel, 0, Qt::AlignTop | Qt::AlignHCenter);
    contentRow->addWidget(iconContainer, 0, Qt::AlignTop);

    textContainer = new QWidget(body);
    textContainer->setObjectName(QStringLiteral("textContainer"));
    textContainer->setAttribute(Qt::WA_StyledBackground);
    auto *textLayout = new QVBoxLayout(textContainer);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(8);
    textLayout->setAlignment(Qt::AlignTop);
    messageLabel = new QLabel(tr("Mesaj"), textContainer);
    messageLabel->setObjectName(QStringLiteral("messageLabel"));
    messageLabel->setWordWrap(true);
    messageLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    textLayout->addWidget(messageLabel, 0, Qt::AlignTop);
    descriptionLabel = new QLabel(textContainer);
    descriptionLabel->setObjectName(QStringLiteral("descriptionLabel"));
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // A hidden label takes no place in the layout; setDescription shows it once there is text.
    descriptionLabel->hide();
    textLayout->addWidget(descriptionLabel, 0, Qt::AlignTop);
    contentRow->addWidget(textContainer, 1, Qt::AlignTop);
    bodyLayout->addLayout(contentRow);
    bodyLayout->addSpacing(4);

    buttonLayout = new QHBoxLayout();
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(10);
    // The stretch stays in front of the buttons added later and pushes them to the right edge.
    buttonLayout->addStretch();
    bodyLayout->addLayout(buttonLayout);
    containerLayout->addWidget(body);

    // The two labels cover part of the title bar and get the mouse events there first, so they
    // need the filter too. The close button is left out, or its presses would start a drag instead
    // of a click. The casts give the list one element type.
    for (QWidget *dragHandle : {static_cast<QWidget *>(titleBar), static_cast<QWidget *>(titleBarLabel),
                                static_cast<QWidget *>(titleBarIconLabel)})
        dragHandle->installEventFilter(this);
}

void BConfirmDialog::setupStyle()
{
    // Read as Latin-1, so the sheet must stay plain ASCII; other characters would come out
    // garbled.
    setStyleSheet(QString::fromLatin1(StyleSheet));
}

void BConfirmDialog::setTitle(const QString &text)
{
    if (titleBarLabel)
        titleBarLabel->setText(text);
}

void BConfirmDialog::setMessage(const QString &text)
{
    if (messageLabel)
        messageLabel->setText(text);
}

void BConfirmDialog::setDescription(const QString &text)
{
    if (!descriptionLabel)
        return;
    descriptionLabel->setText(text);
    // Text of spaces alone counts as empty, so it leaves no blank gap under the message.
    descriptionLabel->setVisible(!text.trimmed().isEmpty());
}

// Tries the given file first, then the built-in picture, and hides the label if neither can be
// drawn.
void BConfirmDialog::setIcon(const QString &path)
{
    QPixmap picture;
    const QString trimmed = path.trimmed();
    if (!trimmed.isEmpty()) {
        if (trimmed.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
            QSvgRenderer renderer(trimmed);
            picture = renderSvg(renderer, IconSize);
        } else if (picture.load(trimmed)) {
            // Keeps the proportions, unlike the SVG branch: a 96x48 picture becomes 48x24.
            picture = picture.scaled(IconSize, IconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
    }
    // Covers an empty path, a file that does not load and an invalid SVG alike.
    if (picture.isNull())
        picture = renderSvgText(DefaultIconSvg, IconSize);
    if (picture.isNull()) {
        iconLabel->clear();
        iconLabel->hide();
        return;
    }
    iconLabel->setPixmap(picture);
    // Undoes the hide() of an earlier call that found no picture.
    iconLabel->show();
}

void BConfirmDialog::addButton(const ButtonData &data)
{
    buttons.append(data);
    auto *button = new QPushButton(data.text, this);
    // The index of the entry just appended: the first button gets 0, the second 1.
    // handleButtonClicked looks the callback up by it, so entries must not be removed or
    // reordered.
    button->setProperty("buttonIndex", buttons.size() - 1);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(40);
    button->setMinimumWidth(140);
    if (const char *name = objectNameOf(data.style))
        button->setObjectName(QString::fromLatin1(name));
    connect(button, &QPushButton::clicked, this, &BConfirmDialog::handleButtonClicked);
    buttonLayout->addWidget(button);
}

// One slot serves all the added buttons and finds the clicked one through sender(), which is null
// when the slot is called directly; that case counts as a rejection.
void BConfirmDialog::handleButtonClicked()
{
    auto *button = qobject_cast<QPushButton *>(sender());
    if (!button) {
        reject();
        return;
    }
    bool isNumber = false;
    const int index = button->property("buttonIndex").toInt(&isNumber);
    // Hides the dialog before the callback runs, so that a window opened by the callback does not
    // appear behind a modal one. The dialog itself still exists: exec() returns only after this
    // slot has ended, so the callback has run by the time Builder::show() returns.
    accept();
    // Calling an empty std::function would throw, hence the last test.
    if (isNumber && index >= 0 && index < buttons.size() && buttons.at(index).callback)
        buttons.at(index).callback();
}

// Fixes the width first and measures the height after it, because the wrapped labels' height
// depends on their width. Runs before exec() and again from showEvent.
void BConfirmDialog::updateDialogSize()
{
    layout()->activate();
    container->layout()->activate();
    // A container hint of 400 gives 424 with the two 12px margins, if that lies within the bounds.
    const int width = qBound(MinimumWidth, container->sizeHint().width() + 24, MaximumWidth);
    // Caps both labels so that long text wraps: a width of 424 leaves them at most 284.
    messageLabel->setMaximumWidth(width - 140);
    descriptionLabel->setMaximumWidth(width - 140);
    // The layouts still hold the sizes from before the caps; without this second pass the height
    // could be that of unwrapped text.
    layout()->activate();
    container->layout()->activate();
    const int height = qMax(MinimumHeight, container->sizeHint().height() + 24);
    resize(width, height);
    centerToParent();
}

void BConfirmDialog::centerToParent()
{
    const QRect reference = parentWidget() ? parentWidget()->frameGeometry()
                                           : QGuiApplication::primaryScreen()->availableGeometry();
    const QRect own = frameGeometry();
    // Aligns the two midpoints. With a reference from 100 to 899 and a dialog 400 wide, x is 499 -
    // 199 = 300, which leaves 200px on each side.
    move((reference.left() + reference.right()) / 2 - (own.right() - own.left()) / 2,
         (reference.top() + reference.bottom()) / 2 - (own.bottom() - own.top()) / 2);
}

void BConfirmDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    updateDialogSize();
}

void BConfirmDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    if (!container)
        return;
    // Cuts the container's corners to the style sheet's radius, so that square child widgets
    // cannot paint over them. A mask does not follow its widget's size, so it is made anew on each
    // resize.
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, container->width(), container->height()), 20, 20);
    container->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// Moves the window by the title bar. Handled events return true and go no further; the rest take
// QDialog's usual path.
bool BConfirmDialog::eventFilter(QObject *object, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        dragging = true;
        // Global positions are used because the title bar moves along with the window, which would
        // shift local ones during the drag.
        dragPressPos = mouse->globalPos();
        dragWindowPos = frameGeometry().topLeft();
        return true;
    }
    case QEvent::MouseMove:
        // A move with only another button held has no recorded start, so it is passed on.
        if (!dragging)
            break;
        // Always counted from the press, so rounding or skipped events do not add up: window at
        // (200,250), press at (500,300), mouse now at (520,310) gives (220,260).
        move(dragWindowPos + (static_cast<QMouseEvent *>(event)->globalPos() - dragPressPos));
        return true;
    case QEvent::MouseButtonRelease:
        // Releasing another button does not end a drag that the left one still holds.
        if (static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton)
            break;
        dragging = false;
        return true;
    default:
        break;
    }
    return QDialog::eventFilter(object, event);
}
