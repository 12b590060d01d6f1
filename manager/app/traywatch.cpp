#include "traywatch.h"

#include <QSystemTrayIcon>
#include <QTimer>

#include "base/logging/velk-test-seams.h"
#include "manager-log.h"

TrayWatch::Timing TrayWatch::Timing::standard()
{
    // Test builds: a test decides what comes first, its own act or the window's wait.
    return {std::chrono::seconds(2), std::chrono::seconds(30),
            std::chrono::milliseconds(velk::testseams::testWaitMs("TOLVANE_TEST_NO_TRAY_AFTER_MS", 10000))};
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
