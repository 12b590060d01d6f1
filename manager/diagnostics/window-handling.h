#pragma once

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

// How the readiness window and the welcome wizard are moved and put away: dragged by any press,
// hidden by Escape (other keys go on to `fallback`).
namespace tolvane::windowhandling {

inline QPoint pressOffset(const QMouseEvent *event)
{
    return event->localPos().toPoint();
}

inline void dragTo(QWidget *window, const QMouseEvent *event, const QPoint &offset)
{
    if (event->buttons() != Qt::NoButton)
        window->move(event->globalPos() - offset);
}

// True when the key hid the window.
inline bool hideOnEscape(QWidget *window, const QKeyEvent *event)
{
    if (event->key() != Qt::Key_Escape)
        return false;
    window->hide();
    return true;
}

} // namespace tolvane::windowhandling
