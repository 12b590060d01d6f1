#pragma once

#include <QRect>
#include <QString>

#include <string>
#include <sys/types.h>
#include <vector>

#include "test-support.h"

class QWidget;

namespace tolvane::test {

// Gives each test process the toolkit application object its tests need: a widget
// application on $DISPLAY with the program's fonts when TOLVANE_GUI_TESTS is defined, else a
// core application.

// A private runtime folder for this test process, set as $XDG_RUNTIME_DIR (the bus's sockets).
QString privateRuntimeFolder();

// The default wait, PatientMs (test-support.h), stays below the 60 s of a toast or card timer held
// open.
// Runs the event loop until `done` is true or `milliseconds` pass; returns `done()`.
template <typename Predicate>
bool waitFor(Predicate done, int milliseconds = PatientMs);

// Where tests leave screenshots: the folder TOLVANE_SCREENSHOT_DIR names, <name>.png. Returns the path.
std::string screenshotPath(const std::string &name);

// Saves that area of the screen (the whole screen when null) as the screenshot <name>.
void saveScreen(const std::string &name, const QRect &area = QRect());

// Saves the window as the display shows it, once the display has drawn it.
void saveWindow(const std::string &name, QWidget *window);

// A process the test started: killed and reaped when the guard goes unless it was reaped
// before, so a failing test leaves nothing running behind it.
class SpawnedProcess {
public:
    SpawnedProcess() = default;
    explicit SpawnedProcess(pid_t pid) : pid_(pid) {}
    SpawnedProcess(SpawnedProcess &&other) noexcept;
    SpawnedProcess &operator=(SpawnedProcess &&other) noexcept;
    SpawnedProcess(const SpawnedProcess &) = delete;
    SpawnedProcess &operator=(const SpawnedProcess &) = delete;
    ~SpawnedProcess() { end(); }

    pid_t pid() const { return pid_; }
    // Sends it the signal; false once it is gone (never a signal to a whole group).
    bool send(int signal) const;
    // True once it has ended and been reaped within `milliseconds`; its wait status into `status`.
    bool reaped(int milliseconds, int *status = nullptr);
    // Kills and reaps it now.
    void end();

private:
    pid_t pid_ = -1;
};

// Copies the service stand-in to `target`, executable by its owner.
bool copyStandIn(const QString &target);

// Starts the service stand-in at `path` with this process's environment plus `extraEnvironment`
// ("NAME=value"), its output going nowhere. Not reaped by the toolkit: the guard does it.
SpawnedProcess spawnStandIn(const QString &path, const std::vector<std::string> &extraEnvironment = {});

} // namespace tolvane::test

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "test-support.h"

template <typename Predicate>
bool tolvane::test::waitFor(Predicate done, int milliseconds)
{
    // Objects deleted later go too, which the event loop outside exec() never does.
    return waitUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return done();
        },
        milliseconds);
}
