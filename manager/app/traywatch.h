#pragma once

#include <QObject>

#include <chrono>

class QTimer;

// Whether the desktop has a tray, looked at again while the session starts: a tray host may start
// after Tolvane (a login starts both at once), and GNOME has none at all without its
// AppIndicator extension. Past the looking time the toolkit itself tells of a tray that appears
// (its icon is placed there), and whoever shows a message asks `available()` at that moment.
class TrayWatch : public QObject {
    Q_OBJECT
public:
    struct Timing {
        std::chrono::milliseconds interval;
        std::chrono::milliseconds lookFor;
        // No tray by then: `noTrayAtStart` is sent, once.
        std::chrono::milliseconds noTrayAfter;
        // Every 2 s for the first 30 s; the window after 10 s (test builds: velk-test-seams.h).
        static Timing standard();
    };

    explicit TrayWatch(QObject *parent = nullptr);
    TrayWatch(Timing timing, QObject *parent);

    static bool available();

signals:
    void appeared();
    void noTrayAtStart();

private:
    void look();

    Timing timing;
    QTimer *timer = nullptr;
    std::chrono::milliseconds looked{0};
    bool seen = false;
    bool toldNone = false;
};
