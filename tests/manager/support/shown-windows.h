#pragma once

// The desktop suites' looks at what the program shows: its visible top-level windows of a class,
// the tray menu's entries, and the texts of the tray's visible balloon.

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QList>
#include <QMenu>
#include <QStringList>
#include <QWidget>

namespace tolvane::test {

template <typename Window>
QList<Window *> shownWindows()
{
    QList<Window *> windows;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<Window *>(widget); window && window->isVisible())
            windows << window;
    }
    return windows;
}

// The entry of the owner's (the manager's) tray menu with that text, if any.
inline QAction *trayEntry(QObject &owner, const QString &text)
{
    for (QAction *action : owner.findChild<QMenu *>()->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// The visible tray message, if any.
inline QWidget *shownBalloon()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QBalloonTip") && widget->isVisible())
            return widget;
    }
    return nullptr;
}

// Its title and text (none when no balloon shows).
inline QStringList balloonTexts()
{
    QStringList texts;
    if (QWidget *balloon = shownBalloon()) {
        for (QLabel *label : balloon->findChildren<QLabel *>())
            texts << label->text();
    }
    return texts;
}

} // namespace tolvane::test
