#pragma once

// Whether the texts of a window fit the room their widgets get, as the user sees them, and the
// widest values the programs fill in.

#include <QDate>
#include <QFontMetrics>
#include <QMap>
#include <QStringList>

#include <functional>

class QLabel;
class QWidget;

namespace tolvane::test {

// One line per label or button of `window`, shown at this moment, whose text does not fit: a
// single line wider than the widget's contents, word-wrapped or rich text taller than them.
// Widgets named in `skipped` (placeholders the code always replaces) are not looked at; those
// named in `allowance` may lack that many pixels (known cuts of the forms, kept as they are).
QStringList cutTexts(QWidget *window, const QStringList &skipped = {}, const QMap<QString, int> &allowance = {});

// The text of `candidates` that is widest in `font`.
QString widest(const QFontMetrics &font, const QStringList &candidates);

// The widest "dd/MM/yyyy HH:mm:ss" of this century in `font`.
QString widestDateTime(const QFontMetrics &font);

// The widest time "HH:mm:ss" of a day in `font`.
QString widestTime(const QFontMetrics &font);

// Every remaining time `text(end, today)` writes for a validity end up to three years and a
// month after any day of a year (each text once).
QStringList remainingTimes(const std::function<QString(const QDate &, const QDate &)> &text);

// Sets the label's text to the widest of `candidates` in the label's own font.
void setWidest(QLabel *label, const QStringList &candidates);

} // namespace tolvane::test
