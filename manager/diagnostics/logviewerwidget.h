#pragma once

#include <QMap>
#include <QPoint>
#include <QWidget>

#ifdef TOLVANE_TEST_SEAMS
#include <functional>
#endif

class QThread;

QT_BEGIN_NAMESPACE
namespace Ui {
class LogViewerWidget;
}
QT_END_NAMESPACE

// The log viewer: the three programs' logs, coloured by level. Files are read and coloured, and
// exports copied, on threads of their own; the log itself is never written. Closing it only hides it.
class LogViewerWidget : public QWidget {
    Q_OBJECT
public:
    enum LogType { DesktopLog = 0, ServiceLog = 1, BesLog = 2 };

    // Text shown of one log at the most: its end, after a notice.
    static constexpr qint64 ShownBytesLimit = 2 * 1024 * 1024;
    // Loads that run at once at the most; a newer request waits for one of them to end.
    static constexpr int RunningLoadsLimit = 2;

    explicit LogViewerWidget(QWidget *parent = nullptr);
    ~LogViewerWidget() override;

#ifdef TOLVANE_TEST_SEAMS
    // Test builds only: called on the reading thread before each read of a log, by the loads and
    // the export alike, where it may wait as a slow disk would. An empty one reads at once.
    static void setReadPacer(std::function<void()> pacer);
#endif

    void initializeLogs();
    QString defaultLogDirectory() const;
    QString currentLogFilePath() const;
    QString currentLogFileName() const;
    void selectLog(LogViewerWidget::LogType type);
    QString formatLogAsHtml(const QString &text) const;
    QString htmlEscape(const QString &text) const;
    void applyStyles();

public slots:
    void onDesktopLogClicked();
    void onServiceLogClicked();
    void onBesLogClicked();
    void refreshCurrentLog();
    void clearCurrentView();
    void exportCurrentLog();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    struct Loaded;
    void loadCurrentLog();
    void startLoad();
    void loadEnded(QThread *ended);
    void updateTabState();
    void showLoaded(Loaded &loaded, quint64 generation);
    void layOutToEnd(quint64 generation, const QString &status, int laidOutBlock);
    void setStatus(const QString &status, bool stamped);
    void showExported(bool copied);

    Ui::LogViewerWidget *ui;
    bool dragging = false;
    QPoint dragOffset;
    LogType currentLog = DesktopLog;
    QMap<LogType, QString> logFilePaths;
    // The loads still running; a newer request makes an older result stale. None is waited
    // for while the window lives.
    QList<QThread *> loaders;
    // A request made while the most loads ran: started, for the newest request, once one ends.
    bool loadPending = false;
    quint64 loadGeneration = 0;
    // The export in progress (one at a time).
    QThread *exporter = nullptr;
};
