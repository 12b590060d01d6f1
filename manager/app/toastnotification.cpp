/*
 * Builds a frameless pop-up card from a set of data, fixes its size to the text, fades and slides
 * it in, and closes it on a timer, a click or an outside close. The builder collects the data; the
 * constructor creates the widgets, fills them and measures them, so the size is final before
 * anyone places the window. Showing expects the window to stand at its final position already.
 * Each way out passes through one step that sets the closing flag, stops the timer and announces
 * the departure once; the window is deleted when it closes.
 */
#include "toastnotification.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "toastmanager.h"

namespace {

constexpr int AnimationMs = 180;
// Pixels to the right of its final place at which a toast starts its slide-in.
constexpr int EntryShift = 24;
// The 350 px of a toast without an icon, less the 32 px icon label and the 10 px spacing of the
// top row: 350 - 32 - 10 = 308.
constexpr int TextWidthWithIcon = 308;
constexpr int TextWidthWithoutIcon = 350;

// The selectors are the object names given in setupUi(), so a name changed there must change here
// too. Every %1 is replaced by the font list in a single arg() call.
const char *const StyleSheetTemplate = R"(
#toastCard { background-color: rgba(255, 255, 255, 245); border: 1px solid rgba(0, 0, 0, 30); border-radius: 12px; }
#toastIcon { background: transparent; }
#toastTitle { color: #1F1F1F; font-size: 15px; font-weight: 600; font-family: %1; }
#toastCloseButton { background-color: transparent; color: #3A3A3A; border: 1px solid rgba(0, 0, 0, 80); border-radius: 12px; font-size: 16px; font-weight: 400; padding: 0px; font-family: %1; }
#toastCloseButton:hover { background-color: rgba(0, 0, 0, 10); }
#toastCloseButton:pressed { background-color: rgba(0, 0, 0, 18); }
#toastMessage { color: #444444; font-size: 13px; font-weight: 400; font-family: %1; }
#toastDetailsContainer { background: transparent; }
#toastDetailLine { color: #5E5E5E; font-size: 12px; font-weight: 400; font-family: %1; }
#detailsButton { background-color: #4F46E5; color: #FFFFFF; border: none; border-radius: 8px; padding: 5px 14px; font-size: 13px; font-weight: 600; font-family: %1; }
#detailsButton:hover { background-color: #4338CA; }
#detailsButton:pressed { background-color: #3730A3; }
#detailsButton:disabled { background-color: #C7C7D1; color: #FFFFFF; }
)";
const char *const FontFamily = "'Helvetica Neue', Arial";

} // namespace

ToastNotification::Builder::Builder(const QString &title)
{
    data.title = title;
}

ToastNotification::Builder &ToastNotification::Builder::description(const QString &text)
{
    data.description = text;
    return *this;
}

ToastNotification::Builder &ToastNotification::Builder::details(const QStringList &lines)
{
    data.details = lines;
    return *this;
}

ToastNotification::Builder &ToastNotification::Builder::icon(const QPixmap &pixmap)
{
    data.icon = pixmap;
    return *this;
}

ToastNotification::Builder &ToastNotification::Builder::anchor(QWidget *widget)
{
    data.anchor = widget;
    return *this;
}

ToastNotification::Builder &ToastNotification::Builder::duration(int milliseconds)
{
    data.duration = milliseconds;
    return *this;
}

// Setting an action is not enough to get a button: applyData() hides it when the text is blank.
ToastNotification::Builder &ToastNotification::Builder::action(const QString &text, std::function<void()> function)
{
    data.hasAction = true;
    data.actionText = text;
    data.action = std::move(function);
    return *this;
}

// The toast is neither shown nor known to the ToastManager, so nothing stacks it. The caller must
// position it before calling its showToast(); show() does all of this through the manager.
ToastNotification *ToastNotification::Builder::build() const
{
    return new ToastNotification(data);
}

ToastNotification *ToastNotification::Builder::show() const
{
    return ToastManager::instance()->showToast(data);
}

// The parent argument is ignored: a toast is a top-level window without an owner and is deleted by
// its own close, so a pointer kept to it does not outlive that.
ToastNotification::ToastNotification(const Data &data, QWidget *) : QWidget(nullptr), data(data)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // The widgets and their style sheet must exist before applyData(), which fills the labels and
    // measures them in the fonts set there.
    setupUi();
    applyData();
    closeTimer = new QTimer(this);
    closeTimer->setSingleShot(true);
    connect(closeTimer, &QTimer::timeout, this, &ToastNotification::onCloseTimeout);
}

void ToastNotification::setupUi()
{
    rootLayout = new QVBoxLayout(this);
    // The card's shadow is painted outside the card, and this margin is the room the window leaves
    // for it.
    rootLayout->setContentsMargins(12, 12, 12, 12);
    rootLayout->setSpacing(0);

    card = new QWidget(this);
    card->setObjectName(QStringLiteral("toastCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    auto *shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 60));
    card->setGraphicsEffect(shadow);
    rootLayout->addWidget(card);

    cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(16, 12, 16, 12);
    cardLayout->setSpacing(6);

    auto *topRow = new QHBoxLayout();
    topRow->setContentsMargins(0, 0, 0, 0);
    topRow->setSpacing(10);
    iconLabel = new QLabel(card);
    iconLabel->setObjectName(QStringLiteral("toastIcon"));
    iconLabel->setFixedSize(32, 32);
    iconLabel->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    topRow->addWidget(iconLabel, 0, Qt::AlignTop);

    auto *textColumn = new QVBoxLayout();
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(2);
    auto *titleRow = new QHBoxLayout();
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(8);
    titleLabel = new QLabel(card);
    titleLabel->setObjectName(QStringLiteral("toastTitle"));
    // Plain text, so that markup in a caller's string is shown as typed and not interpreted; the
    // message and the detail lines are treated alike.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setWordWrap(true);
    titleLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    titleRow->addWidget(titleLabel, 1);
    closeButton = new QToolButton(card);
    closeButton->setObjectName(QStringLiteral("toastCloseButton"));
    closeButton->setText(QStringLiteral("×"));
    closeButton->setAutoRaise(true);
    closeButton->setFixedSize(24, 24);
    closeButton->setCursor(Qt::PointingHandCursor);
    connect(closeButton, &QToolButton::clicked, this, &ToastNotification::onCloseButtonClicked);
    titleRow->addWidget(closeButton, 0, Qt::AlignTop);
    textColumn->addLayout(titleRow);

    messageLabel = new QLabel(card);
    messageLabel->setObjectName(QStringLiteral("toastMessage"));
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    messageLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    textColumn->addWidget(messageLabel);

    detailsContainer = new QWidget(card);
    detailsContainer->setObjectName(QStringLiteral("toastDetailsContainer"));
    detailsContainer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    detailsLayout = new QVBoxLayout(detailsContainer);
    detailsLayout->setContentsMargins(0, 2, 0, 0);
    detailsLayout->setSpacing(0);
    textColumn->addWidget(detailsContainer);
    topRow->addLayout(textColumn, 1);
    cardLayout->addLayout(topRow);

    actionLayout = new QHBoxLayout();
    actionLayout->setContentsMargins(0, 6, 0, 0);
    actionLayout->setSpacing(0);
    actionLayout->addStretch();
    actionButton = new QPushButton(card);
    actionButton->setObjectName(QStringLiteral("detailsButton"));
    actionButton->setCursor(Qt::PointingHandCursor);
    actionButton->setMinimumHeight(30);
    actionButton->setMinimumWidth(128);
    actionButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    connect(actionButton, &QPushButton::clicked, this, &ToastNotification::onActionClicked);
    actionLayout->addWidget(actionButton);
    cardLayout->addLayout(actionLayout);

    setStyleSheet(QString::fromLatin1(StyleSheetTemplate).arg(QLatin1String(FontFamily)));
}

void ToastNotification::applyData()
{
    titleLabel->setText(data.title);
    // A title of spaces only counts as none. Hidden labels take no room in the layout and are
    // skipped when heights are fixed.
    titleLabel->setVisible(!data.title.trimmed().isEmpty());
    messageLabel->setText(data.description);
    messageLabel->setVisible(!data.description.trimmed().isEmpty());

    if (data.icon.isNull()) {
        iconLabel->clear();
        iconLabel->hide();
    } else {
        // The longer side becomes 24 px: a 48x24 icon is drawn as 24x12.
        iconLabel->setPixmap(data.icon.scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        iconLabel->show();
    }

    buildDetailLines();

    const QString actionText = data.actionText.trimmed();
    if (data.hasAction && !actionText.isEmpty()) {
        const QString arrow = QStringLiteral("→");
        // "Open" becomes "Open  →", while a text that already ends in the arrow is left alone.
        actionButton->setText(actionText.endsWith(arrow) ? actionText : actionText + QStringLiteral("  ") + arrow);
        actionButton->show();
    } else {
        actionButton->setText(QString());
        actionButton->hide();
    }

    // Measured last, since the size depends on the texts and on which parts are hidden. Equal
    // minimum and maximum sizes then keep the window from being resized.
    const QSize size = calculateToastSize();
    setMinimumSize(size);
    setMaximumSize(size);
    resize(size);
}

// Empties the layout before filling it, so that a repeated call would not double the lines. Blank
// lines are left out, and without any line the whole container is hidden, along with its top
// margin.
void ToastNotification::buildDetailLines()
{
    qDeleteAll(detailLabels);
    detailLabels.clear();
    while (QLayoutItem *item = detailsLayout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        // takeAt() hands the item over to the caller, and deleting the item does not delete its
        // widget; hence the two separate steps.
        delete item;
    }
    for (const QString &line : data.details) {
        const QString text = line.trimmed();
        if (text.isEmpty())
            continue;
        auto *label = new QLabel(text, detailsContainer);
        label->setObjectName(QStringLiteral("toastDetailLine"));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        detailLabels.append(label);
        detailsLayout->addWidget(label);
    }
    detailsContainer->setVisible(!detailLabels.isEmpty());
}

// Although const, this changes the labels' size limits and the layouts' geometry: the heights it
// settles on are the ones the toast is shown with.
QSize ToastNotification::calculateToastSize() const
{
    // isHidden() tells whether the label itself was hidden. isVisible() would be false for every
    // label here, because the window has not been shown yet.
    const int textWidth = iconLabel->isHidden() ? TextWidthWithoutIcon : TextWidthWithIcon;
    QList<QLabel *> textLabels = detailLabels;
    textLabels << titleLabel << messageLabel;
    for (QLabel *label : textLabels) {
        label->setMaximumWidth(textWidth);
        // Drops the limit from an earlier measurement, which would otherwise keep a label taller
        // than a shorter text needs.
        label->setMinimumHeight(0);
        label->adjustSize();
    }
    actionButton->adjustSize();
    // A label is narrower than its column (its own width limit, the close button beside the
    // title), and the column's height for the toast's width counts its lines at the column's
    // width: lay the toast out once at its width, then hold each label at the height its text
    // needs at the width it got.
    rootLayout->invalidate();
    rootLayout->setGeometry(QRect(0, 0, ToastWidth, MaximumHeight));
    // From the outside in: each layout gets the rectangle of a widget that the layout before it
    // has just sized. The window is still hidden, so this is done by hand.
    cardLayout->setGeometry(card->contentsRect());
    detailsLayout->setGeometry(detailsContainer->contentsRect());
    for (QLabel *label : textLabels) {
        if (!label->isHidden())
            label->setMinimumHeight(label->heightForWidth(label->width()));
    }
    // From the inside out, so that each outer layout is worked out from the new minimum heights of
    // the ones within it.
    detailsLayout->activate();
    cardLayout->activate();
    rootLayout->activate();
    // Wrapped labels make the height depend on the width, so the plain size hint serves only when
    // no item in the layout has that dependence.
    const int preferred = rootLayout->hasHeightForWidth() ? rootLayout->heightForWidth(ToastWidth)
                                                          : rootLayout->sizeHint().height();
    // Two pixels to spare: a layout that needs 118 px gives 120, unless the bounds below change
    // it. Content that needs more than MaximumHeight does not enlarge the toast further.
    const int height = preferred + 2;
    return QSize(ToastWidth, qBound(MinimumHeight, height, MaximumHeight));
}

// Tries the anchor's native window first, then the anchor widget, then the screen under the mouse
// pointer, and last the primary screen. An anchor whose window has no native handle yet falls to
// the second step. The result can be null when there is no screen at all, so callers check it.
QScreen *ToastNotification::resolveScreen() const
{
    if (data.anchor) {
        if (QWindow *window = data.anchor->window()->windowHandle()) {
            if (window->screen())
                return window->screen();
        }
        if (QScreen *screen = data.anchor->screen())
            return screen;
    }
    if (QScreen *screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    return QGuiApplication::primaryScreen();
}

void ToastNotification::showToast()
{
    // The position set beforehand is the end of the slide. The window is shifted and made fully
    // transparent before show(), so that it does not flash at its final place first.
    const QPoint target = pos();
    move(target.x() + EntryShift, target.y());
    setWindowOpacity(0.0);
    show();
    if (QScreen *screen = resolveScreen()) {
        // The native window handle can be relied on only after show(), so the screen is set here
        // and not earlier.
        if (QWindow *window = windowHandle())
            window->setScreen(screen);
    }

    auto *fadeIn = new QPropertyAnimation(this, "windowOpacity", this);
    fadeIn->setDuration(AnimationMs);
    fadeIn->setStartValue(0.0);
    fadeIn->setEndValue(1.0);
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
    auto *slideIn = new QPropertyAnimation(this, "pos", this);
    slideIn->setDuration(AnimationMs);
    slideIn->setStartValue(QPoint(target.x() + EntryShift, target.y()));
    slideIn->setEndValue(target);
    slideIn->start(QAbstractAnimation::DeleteWhenStopped);

    // The time runs from the start of the entry animation: with a duration of 5000 ms, the toast
    // is fully shown for about 4820 ms before it starts to fade.
    closeTimer->start(data.duration);
}

// The flag is set before the signal goes out, so a slot that dismisses or closes the toast in turn
// does not announce it again. Without the timer stopped, it could still fire during the fade.
void ToastNotification::leaveStack()
{
    closing = true;
    closeTimer->stop();
    emit aboutToClose();
}

// The toast leaves the stack when the fade begins, not when it ends, so the others move up or down
// while it disappears. Further calls during the fade do nothing.
void ToastNotification::dismiss()
{
    if (closing)
        return;
    leaveStack();
    fadeAnimation = new QPropertyAnimation(this, "windowOpacity", this);
    fadeAnimation->setDuration(AnimationMs);
    // Starts from the present opacity: a toast dismissed halfway through its fade-in goes from
    // about 0.5 to 0 and does not jump to 1 first.
    fadeAnimation->setStartValue(windowOpacity());
    fadeAnimation->setEndValue(0.0);
    // The close at the end of the fade is what deletes the toast; closeEvent() then finds the flag
    // set and emits nothing more.
    connect(fadeAnimation, &QPropertyAnimation::finished, this, &QWidget::close);
    fadeAnimation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ToastNotification::closeEvent(QCloseEvent *event)
{
    // A close that did not come through dismiss() has no fade, but the toast must still leave the
    // stack.
    if (!closing)
        leaveStack();
    QWidget::closeEvent(event);
}

void ToastNotification::onCloseTimeout()
{
    dismiss();
}

void ToastNotification::onCloseButtonClicked()
{
    dismiss();
}

void ToastNotification::onActionClicked()
{
    // An empty std::function would throw when called, so a button without one just emits the
    // signal and closes. The callback must not delete the toast, which is still used afterwards;
    // if it dismisses the toast, the dismiss() below does nothing.
    if (data.hasAction && data.action)
        data.action();
    emit actionTriggered();
    dismiss();
}
