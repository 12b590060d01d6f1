#pragma once

#include <QList>
#include <QObject>

#include "toastnotification.h"

// Creates every toast, stacks the open ones upwards from the bottom-right corner of their
// screen and moves them when one comes or goes.
class ToastManager : public QObject {
    Q_OBJECT
public:
    static ToastManager *instance();

    ToastNotification *showToast(const ToastNotification::Data &data);

    // The open toasts, newest first.
    const QList<ToastNotification *> &openToasts() const { return toasts; }

private slots:
    void onToastAboutToClose();

private:
    ToastManager() = default;
    void removeToast(QObject *toast);
    void restack();
    static void place(ToastNotification *toast, const QRect &area, int offset);

    QList<ToastNotification *> toasts;
};
