#pragma once

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QWidget>

#include <string>

#include "test-support.h"

namespace tolvane::test {

// Stands in for the desktop's opener, first in PATH while it lives: notes the address it was given
// and what its standard output and error are, one line each, in the file "opened".
class OpenerStandIn {
public:
    OpenerStandIn();
    ~OpenerStandIn();
    OpenerStandIn(const OpenerStandIn &) = delete;
    OpenerStandIn &operator=(const OpenerStandIn &) = delete;

    std::string opened() const { return folder_.file("opened"); }

private:
    TempDir folder_;
    QByteArray savedPath_;
};

// The visible top-level windows of that class.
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

} // namespace tolvane::test
