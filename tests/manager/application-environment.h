#pragma once

#include <QString>

#include <string>

namespace tolvane::test {

// Gives each test process the toolkit application object its tests need: a widget
// application on $DISPLAY when TOLVANE_GUI_TESTS is defined, else a core application.

// A private runtime folder for this test process, set as $XDG_RUNTIME_DIR (the bus's sockets).
QString privateRuntimeFolder();

// Runs the event loop until `done` is true or `milliseconds` pass; returns `done()`.
template <typename Predicate>
bool waitFor(Predicate done, int milliseconds = 5000);

// Where tests leave screenshots: <build>/tests/manager/screenshots/<name>.png. Returns the path.
std::string screenshotPath(const std::string &name);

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
