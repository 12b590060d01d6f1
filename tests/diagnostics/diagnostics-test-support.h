#pragma once

// Shared by the desktop tests of the diagnostics: screenshots of shown windows, and texts of
// labels found by object name.

#include <QLabel>
#include <QList>
#include <QWidget>

#include <string>

namespace tolvane::test {

// Saves the window as the display shows it, into the build tree's screenshots folder.
void saveWindow(const std::string &name, QWidget *window);

// The texts of the labels with that object name under `root`, in creation order.
QStringList labelTexts(QWidget *root, const QString &objectName);

} // namespace tolvane::test

#include <functional>

namespace tolvane::test {

// Runs `act` on the next modal window of type Window once it shows (polling the event loop).
template <typename Window>
void onNextModal(std::function<void(Window *)> act);

} // namespace tolvane::test

#include <QApplication>
#include <QTimer>

template <typename Window>
void tolvane::test::onNextModal(std::function<void(Window *)> act)
{
    auto *timer = new QTimer();
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto *window = qobject_cast<Window *>(QApplication::activeModalWidget());
        if (!window || !window->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        act(window);
    });
    timer->start(20);
}
