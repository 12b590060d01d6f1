#include "traywatch.h"

#include <QSystemTrayIcon>
#include <QTimer>

#include "manager-log.h"

TrayWatch::Timing TrayWatch::Timing::standard()
{
    Timing timing{std::chrono::seconds(2), std::chrono::seconds(30), std::chrono::seconds(10)};
#ifdef TOLVANE_TEST_SEAMS
    // Test builds: TOLVANE_TEST_NO_TRAY_AFTER_MS moves the window's wait, so that a test decides
    // what comes first, its own act or the wait's end, whatever the machine's speed.
    bool valid = false;
    const int noTrayAfter = qEnvironmentVariableIntValue("TOLVANE_TEST_NO_TRAY_AFTER_MS", &valid);
    if (valid && noTrayAfter > 0)
        timing.noTrayAfter = std::chrono::milliseconds(noTrayAfter);
#endif
    return timing;
}

TrayWatch::TrayWatch(QObject *parent) : TrayWatch(Timing::standard(), parent) {}

TrayWatch::TrayWatch(Timing timing, QObject *parent) : QObject(parent), timing(timing)
{
    seen = available();
    MANAGER_LOG(INFO) << "System tray " << (seen ? "present" : "absent") << " at the start";
    timer = new QTimer(this);
    timer->setInterval(int(timing.interval.count()));
    // Never early: the window opens only once the whole wait without a tray is over.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &TrayWatch::look);
    if (!seen)
        timer->start();
}

bool TrayWatch::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayWatch::look()
{
    looked += timing.interval;
    if (available()) {
        timer->stop();
        seen = true;
        MANAGER_LOG(INFO) << "A system tray appeared";
        emit appeared();
        return;
    }
    if (!toldNone && looked >= timing.noTrayAfter) {
        toldNone = true;
        MANAGER_LOG(INFO) << "No system tray " << timing.noTrayAfter.count() << " ms after the start";
        emit noTrayAtStart();
    }
    if (looked >= timing.lookFor)
        timer->stop();
}
