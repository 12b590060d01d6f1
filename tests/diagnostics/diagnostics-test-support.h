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
