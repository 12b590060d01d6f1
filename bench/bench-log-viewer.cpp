// The log viewer refreshing logs of 0.5, 1.2 and 5 MB (of which it shows the last 2 MB) on the
// X display ($DISPLAY, else offscreen):
//   - from "Yenile" to the view standing at the last record, with the status line set (the time
//     reported);
//   - the longest the window's thread is kept from its events meanwhile, read as the longest gap
//     between the ticks of a 1 ms timer (goal for the 2 MB shown: at most 600 ms).
// Run: bench-log-viewer [Google Benchmark flags]

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

#include "logviewerwidget.h"
#include "test-support.h"

namespace {

QString statusOf(LogViewerWidget &viewer)
{
    return viewer.findChild<QLabel *>(QStringLiteral("lblStatus"))->text();
}

// Runs the event loop from `start` until the status line shows a loaded log; the longest gap
// between the ticks of a 1 ms timer meanwhile, in milliseconds, into `longestStallMs`.
double secondsUntilShown(LogViewerWidget &viewer, const std::function<void()> &start, double *longestStallMs)
{
    QEventLoop loop;
    QElapsedTimer total;
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
        if (statusOf(viewer).startsWith(QStringLiteral("● Log aktif")))
            loop.quit();
    });
    total.start();
    sinceTick.start();
    ticks.start(1);
    QTimer::singleShot(0, start);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    *longestStallMs = double(longest) / 1e6;
    return double(total.nsecsElapsed()) / 1e9;
}

void BM_LogViewerRefresh(benchmark::State &state)
{
    tolvane::test::TempDir home;
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    const QString folder = QDir(QString::fromStdString(home.path())).filePath(QStringLiteral("Library/Logs/Tolvane"));
    QDir().mkpath(folder);
    QByteArray text;
    for (int i = 0; text.size() < state.range(0) * 1024; ++i)
        text += "2026-12-12 10:00:00,000 INFO [default] Tolvane Manager: card polling, reader " + QByteArray::number(i) +
                " of the rig\n";
    tolvane::test::writeFile(folder.toStdString() + "/tolvane-management.log", text);

    LogViewerWidget viewer;
    viewer.show();
    double stall = 0;
    secondsUntilShown(viewer, [] {}, &stall);
    double longest = 0;
    for (auto _ : state) {
        viewer.findChild<QPushButton *>(QStringLiteral("btnClear"))->click();
        const double seconds = secondsUntilShown(
            viewer, [&] { viewer.findChild<QPushButton *>(QStringLiteral("btnRefresh"))->click(); }, &stall);
        state.SetIterationTime(seconds);
        longest = std::max(longest, stall);
    }
    state.counters["longest_stall_ms"] = longest;
    state.counters["shown_MB"] = double(std::min<qint64>(text.size(), LogViewerWidget::ShownBytesLimit)) / (1024 * 1024);
}

} // namespace

BENCHMARK(BM_LogViewerRefresh)->Arg(512)->Arg(1229)->Arg(5120)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
