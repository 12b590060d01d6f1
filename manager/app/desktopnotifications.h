#pragma once

#include <QObject>
#include <QString>

// The desktop's own notifications (org.freedesktop.Notifications on the session bus), for a
// desktop without a tray: GNOME shows no tray icon, and a tray balloon there reaches nobody.
// The call is asynchronous: a notification daemon that does not answer never holds the GUI.
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifications(QObject *parent = nullptr);

    // Sends one notification; `actionText` non-empty offers one action where the desktop
    // shows actions. False when there is no session bus to send it on.
    bool notify(const QString &summary, const QString &body, bool critical, const QString &actionText = QString());

signals:
    // The user chose the action of one of this object's notifications.
    void actionInvoked();

private slots:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotifyReply(uint id);

private:
    // The ids the daemon gave our notifications with an action; other programs' are not ours.
    QList<uint> sentWithAction;
    // A choice can reach us before the reply that names its notification (the reply's watcher
    // is queued behind it): kept while a notification with an action awaits its id.
    QList<uint> chosenBeforeTheirId;
    int awaitingIds = 0;
    bool listening = false;
};
