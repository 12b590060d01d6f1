/*
 * Keeps the open toasts in one newest-first list and turns that list into screen positions. A new
 * toast joins the list and is placed while still hidden, then shows itself. Once it reports that
 * it is closing, or is destroyed, it leaves the list and the others are placed again, gliding if
 * they are already on screen.
 */
#include "toastmanager.h"

#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>

namespace {

constexpr int GlideMs = 160;

QScreen *screenOf(const ToastNotification *toast)
{
    QScreen *screen = toast->resolveScreen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

} // namespace

ToastManager *ToastManager::instance()
{
    static ToastManager manager;
    return &manager;
}

// The toast is placed before it is shown, because ToastNotification::showToast() takes the
// position it finds as the end of its slide-in.
ToastNotification *ToastManager::showToast(const ToastNotification::Data &data)
{
    auto *toast = new ToastNotification(data);
    connect(toast, &ToastNotification::aboutToClose, this, &ToastManager::onToastAboutToClose);
    // Also a toast deleted without closing never stays in the list.
    connect(toast, &QObject::destroyed, this, [this](QObject *gone) { removeToast(gone); });
    toasts.prepend(toast);

    if (screenOf(toast))
        restack();
    toast->showToast();
    return toast;
}

void ToastManager::onToastAboutToClose()
{
    auto *toast = qobject_cast<ToastNotification *>(sender());
    if (!toast)
        return;
    removeToast(toast);
}

void ToastManager::removeToast(QObject *toast)
{
    bool removed = false;
    for (int i = toasts.size() - 1; i >= 0; --i) {
        // Only addresses are compared: at destroyed() the ToastNotification part is already gone.
        // A toast that closed first left the list then, so its destruction finds nothing and
        // causes no second restack.
        if (static_cast<QObject *>(toasts.at(i)) == toast) {
            toasts.removeAt(i);
            removed = true;
        }
    }
    if (removed)
        restack();
}

void ToastManager::restack()
{
    // Offsets per screen: each toast sits above the newer ones of its own screen.
    QHash<QScreen *, int> offsets;
    for (ToastNotification *toast : qAsConst(toasts)) {
        QScreen *screen = screenOf(toast);
        if (!screen)
            continue;
        // A screen met for the first time starts at 0. If its newest toast is 100 px high, the
        // next one gets 100 + StackGap.
        int &offset = offsets[screen];
        place(toast, screen->availableGeometry(), offset);
        offset += toast->height() + ToastNotification::StackGap;
    }
}

void ToastManager::place(ToastNotification *toast, const QRect &area, int offset)
{
    const QPoint target(area.right() - ToastNotification::ScreenMargin - toast->width(),
                        area.bottom() - ToastNotification::ScreenMargin - toast->height() - offset);
    if (!toast->isVisible()) {
        toast->move(target);
        return;
    }
    auto *glide = new QPropertyAnimation(toast, "pos", toast);
    glide->setDuration(GlideMs);
    glide->setStartValue(toast->pos());
    glide->setEndValue(target);
    glide->start(QAbstractAnimation::DeleteWhenStopped);
}
