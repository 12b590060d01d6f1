#include "desktopnotifications.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "manager-log.h"

namespace {

const char *const Service = "org.freedesktop.Notifications";
const char *const Path = "/org/freedesktop/Notifications";
const char *const Interface = "org.freedesktop.Notifications";
const char *const ApplicationName = "Tolvane";
// The icon by its theme name: the one the menu entry installs.
const char *const IconName = "app.tolvane.Tolvane";
const char *const OpenWindowAction = "open-window";
// The desktop's own time (-1): a warning stays as long as the desktop keeps warnings.
constexpr int DesktopTimeout = -1;
// Bounds the ids kept: a long session sends few, but nothing here grows without end.
constexpr int MaxKeptIds = 64;

} // namespace

DesktopNotifications::DesktopNotifications(QObject *parent) : QObject(parent) {}

bool DesktopNotifications::notify(const QString &summary, const QString &body, bool critical, const QString &actionText)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        MANAGER_LOG(WARNING) << "No session bus: the desktop notification is not sent";
        return false;
    }
    if (!listening) {
        listening = bus.connect(QString::fromLatin1(Service), QString::fromLatin1(Path), QString::fromLatin1(Interface),
                                QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    }
    QStringList actions;
    if (!actionText.isEmpty())
        actions << QString::fromLatin1(OpenWindowAction) << actionText;
    QVariantMap hints;
    // 2: critical, 1: normal.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(critical ? 2 : 1)));
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(IconName));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(Service), QString::fromLatin1(Path),
                                                       QString::fromLatin1(Interface), QStringLiteral("Notify"));
    call << QString::fromLatin1(ApplicationName) << uint(0) << QString::fromLatin1(IconName) << summary << body
         << actions << hints << DesktopTimeout;
    const bool withAction = !actionText.isEmpty();
    if (withAction)
        ++awaitingIds;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, withAction](QDBusPendingCallWatcher *finished) {
        const QDBusPendingReply<uint> reply = *finished;
        finished->deleteLater();
        if (reply.isError())
            MANAGER_LOG(WARNING) << "The desktop notification was not taken: "
                                 << reply.error().message().toStdString();
        else if (withAction)
            onNotifyReply(reply.value());
        // Choices kept and not claimed once no id is awaited were other programs'.
        if (withAction && --awaitingIds == 0)
            chosenBeforeTheirId.clear();
    });
    return true;
}

void DesktopNotifications::onNotifyReply(uint id)
{
    if (sentWithAction.size() >= MaxKeptIds)
        sentWithAction.removeFirst();
    sentWithAction.append(id);
    if (chosenBeforeTheirId.removeAll(id) > 0)
        emit actionInvoked();
}

void DesktopNotifications::onActionInvoked(uint id, const QString &actionKey)
{
    if (actionKey != QLatin1String(OpenWindowAction))
        return;
    if (sentWithAction.contains(id)) {
        emit actionInvoked();
    } else if (awaitingIds > 0 && !chosenBeforeTheirId.contains(id)) {
        if (chosenBeforeTheirId.size() >= MaxKeptIds)
            chosenBeforeTheirId.removeFirst();
        chosenBeforeTheirId.append(id);
    }
}
