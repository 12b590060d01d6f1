// Shows the readiness window as the tray manager in this program's folder would and prints its
// rows, one "title<TAB>state" line each, once the check is done; saves a screenshot to argv[1].
// Copied beside an installed manager, it sees what that manager's window sees.

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScreen>
#include <QTextStream>

#include "tolvanediagnoze.h"

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    if (argc != 2)
        return 2;
    TolvaneDiagnoze window(nullptr);
    window.show();
    QElapsedTimer waited;
    waited.start();
    QList<QWidget *> rows;
    while ((rows = window.findChildren<QWidget *>(QStringLiteral("statusRow"))).size() < 4 && waited.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    // A moment for the display to draw the result before the picture is taken.
    for (QElapsedTimer drawn; !drawn.isValid() || drawn.elapsed() < 300;) {
        if (!drawn.isValid())
            drawn.start();
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const QRect area = window.frameGeometry();
    QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(QString::fromLocal8Bit(argv[1]));

    QTextStream out(stdout);
    for (QWidget *row : rows) {
        const QList<QLabel *> labels = row->findChildren<QLabel *>();
        auto *state = row->findChild<QLabel *>(QStringLiteral("statusState"));
        out << (labels.isEmpty() ? QString() : labels[0]->text()) << '\t' << (state ? state->text() : QString()) << '\n';
    }
    return rows.size() == 4 ? 0 : 1;
}
