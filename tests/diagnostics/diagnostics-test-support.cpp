/*
 * Captures shown windows as image files and collects label texts, so that desktop tests can check
 * what a user would see.
 */
#include "diagnostics-test-support.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "application-environment.h"

namespace tolvane::test {

void saveWindow(const std::string &name, QWidget *window)
{
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    // The condition never holds, so the full 300 is waited out before the grab.
    waitFor([] { return false; }, 300);
    const QRect area = window->frameGeometry();
    // Window 0 means the whole screen.
    const QPixmap shot =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    EXPECT_TRUE(shot.save(QString::fromStdString(screenshotPath(name)))) << name;
}

QStringList labelTexts(QWidget *root, const QString &objectName)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>(objectName))
        texts << label->text();
    return texts;
}

} // namespace tolvane::test
