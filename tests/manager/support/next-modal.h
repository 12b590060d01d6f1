#pragma once

// Answers a modal window that a call is about to run: the desktop suites arm it before the click
// that opens the window, then make the click.

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

namespace tolvane::test {

// Runs `act` on the next modal window of type Window once it shows. A window still shown after
// `act` (a failed check, a missing button) is rejected, so the modal call returns. Keep the
// returned timer until the call that opens the window has returned: dropping it stops the
// polling, so a window that never came is not answered in a later test.
template <typename Window>
[[nodiscard]] std::unique_ptr<QTimer> onNextModal(std::function<void(Window *)> act)
{
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, [timer = timer.get(), act] {
        QPointer<Window> window = qobject_cast<Window *>(QApplication::activeModalWidget());
        if (!window || !window->isVisible())
            return;
        timer->stop();
        act(window);
        if (window && window->isVisible())
            static_cast<QDialog *>(window.data())->reject();
    });
    timer->start(20);
    return timer;
}

} // namespace tolvane::test
