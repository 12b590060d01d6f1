#pragma once

// Whether the texts of a window fit the room their widgets get, as the user sees them.

#include <QStringList>

class QWidget;

namespace tolvane::test {

// One line per label or button of `window`, shown at this moment, whose text does not fit: a
// single line wider than the widget's contents, word-wrapped or rich text taller than them.
// Widgets named in `skipped` (placeholders the code always replaces) are not looked at.
QStringList cutTexts(QWidget *window, const QStringList &skipped = {});

} // namespace tolvane::test
