// The log viewer on the X display with logs written by the programs' logger into a home folder
// of the test's own: colours per line read back from the rendered document, literal markup,
// missing logs, clearing, the view at the last record of logs up to 5 MB, exports compared with
// cmp and copied off the window's thread, loads held by a slow disk that never hold the window, a
// pipe, link or folder in a log's place, a rolled log, and dragging by the top band only.

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "application-environment.h"
#include "logviewerwidget.h"
#include "next-modal.h"
#include "test-support.h"
#include "velk-logging.h"

namespace {

using tolvane::test::TempDir;
using tolvane::test::waitFor;

class LogViewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldHome = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString(home.path()));
        logs = QDir(QString::fromStdString(home.path())).filePath(QStringLiteral("Library/Logs/Tolvane"));
        QDir().mkpath(logs);
    }
    void TearDown() override { qputenv("HOME", oldHome); }

    QString log(const char *name) const { return QDir(logs).filePath(QLatin1String(name)); }
    QString status(LogViewerWidget &viewer) const
    {
        return viewer.findChild<QLabel *>(QStringLiteral("lblStatus"))->text();
    }
    QString updated(LogViewerWidget &viewer) const
    {
        return viewer.findChild<QLabel *>(QStringLiteral("lblLastUpdated"))->text();
    }
    QTextBrowser *view(LogViewerWidget &viewer) const
    {
        return viewer.findChild<QTextBrowser *>(QStringLiteral("txtLogContent"));
    }
    void click(LogViewerWidget &viewer, const char *button) const
    {
        viewer.findChild<QPushButton *>(QLatin1String(button))->click();
    }
    // `milliseconds`: room for a large log on a loaded (or instrumented) build.
    bool statusBecomes(LogViewerWidget &viewer, const QString &text, int milliseconds = tolvane::test::PatientMs) const
    {
        return waitFor([&] { return status(viewer) == text; }, milliseconds);
    }
    // Exports through the save dialog, answered with `target`, or cancelled when it is empty;
    // `waited`: returns once the copy has ended (the button is back).
    void exportAs(LogViewerWidget &viewer, const QString &target, bool waited = true) const
    {
        const auto answer = tolvane::test::onNextModal<QFileDialog>([target](QFileDialog *dialog) {
            if (target.isEmpty()) {
                dialog->reject();
                return;
            }
            // The name field keeps the proposed name unless typed into, as a user would.
            const QFileInfo chosen(target);
            dialog->setDirectory(chosen.absolutePath());
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(chosen.fileName());
            static_cast<QDialog *>(dialog)->done(QDialog::Accepted); // no overwrite question
        });
        click(viewer, "btnExport");
        if (waited) {
            EXPECT_TRUE(waitFor([&] { return viewer.findChild<QPushButton *>(QStringLiteral("btnExport"))->isEnabled(); }));
        }
    }

    TempDir home;
    QByteArray oldHome;
    QString logs;
};

struct LineColour {
    QString text;
    QString colour;
};

QList<LineColour> shownLines(QTextBrowser *view)
{
    QList<LineColour> lines;
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        const QTextCharFormat format = block.begin().fragment().charFormat();
        const QColor colour = format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color() : QColor();
        lines << LineColour{block.text(), colour.isValid() ? colour.name() : QString()};
    }
    return lines;
}

TEST_F(LogViewer, ColoursTheProgramsLogByLevelAndShowsMarkupLiterally)
{
    // A log of the programs' own logger, written where the manager writes its log.
    velk::logging::configureWithPath(log("tolvane-management.log").toStdString());
    LOG(INFO) << "Manager started";
    LOG(DEBUG) << "Reading information about the readers";
    LOG(WARNING) << "Slow card";
    LOG(INFO) << "Reply had an Error <b>bold</b> & \"quoted\" 'single'";
    LOG(DEBUG) << "Polling";
    // The rest of the process logs into its own folder, removed at its end.
    velk::logging::configureWithPath(tolvane::test::privateRuntimeFolder().toStdString() + "/diagnostics.log");
    QFile file(log("tolvane-management.log"));
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("a line warned about nothing\nFATAL without the words\n   \n");
    file.close();

    LogViewerWidget viewer;
    viewer.show();
    ASSERT_TRUE(statusBecomes(viewer, QStringLiteral("● Log aktif")));
    EXPECT_TRUE(updated(viewer).startsWith(QStringLiteral("Son güncelleme: ")));
    EXPECT_NE(updated(viewer), QStringLiteral("Son güncelleme: -"));

    const QList<LineColour> lines = shownLines(view(viewer));
    const QStringList written = QString::fromUtf8(tolvane::test::readFile(log("tolvane-management.log").toStdString()))
                                    .split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), written.size()) << "one line of the view per line of the file, the empty last one too";
    const struct {
        const char *marker;
        const char *colour;
    } expected[] = {{"Manager started", "#22c55e"},
                    {"Reading information", "#22c55e"}, // DEBUG record, but INFO comes first
                    {"Slow card", "#facc15"},
                    {"an Error <b>bold</b> & \"quoted\" 'single'", "#ff6b6b"},
                    {"Polling", "#38bdf8"},
                    {"warned about", "#facc15"},
                    {"FATAL without", "#cbd5e1"}};
    for (const auto &e : expected) {
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&](const LineColour &l) { return l.text.contains(QString::fromUtf8(e.marker)); });
        ASSERT_NE(line, lines.end()) << e.marker;
        EXPECT_EQ(line->colour.isEmpty() ? QStringLiteral("#cbd5e1") : line->colour, QLatin1String(e.colour)) << e.marker;
    }
    EXPECT_TRUE(lines[lines.size() - 1].text.trimmed().isEmpty());
    tolvane::test::saveWindow("log-viewer-desktop-log", &viewer);

    EXPECT_TRUE(viewer.formatLogAsHtml(QStringLiteral("x\n"))
                    .endsWith(QStringLiteral("<body><div>x</div><div>&nbsp;</div></body></html>")));
}

TEST_F(LogViewer, AMissingLogClearingAndRefresh)
{
    tolvane::test::writeFile(log("tolvane-management.log").toStdString(), "INFO one\nINFO two\n");
    LogViewerWidget viewer;
    viewer.show();
    ASSERT_TRUE(statusBecomes(viewer, QStringLiteral("● Log aktif")));

    click(viewer, "btnServiceLog");
    ASSERT_TRUE(statusBecomes(viewer, QStringLiteral("● Log bulunamadı")));
    EXPECT_EQ(updated(viewer), QStringLiteral("Son güncelleme: -"));
    EXPECT_EQ(view(viewer)->toPlainText(), QStringLiteral("Log dosyası bulunamadı\n") + log("tolvane-service.log"));
    EXPECT_EQ(viewer.findChild<QPushButton *>(QStringLiteral("btnServiceLog"))->property("activeLogTab"), true);
    tolvane::test::saveWindow("log-viewer-missing-log", &viewer);

    click(viewer, "btnDesktopLog");
    ASSERT_TRUE(statusBecomes(viewer, QStringLiteral("● Log aktif")));
    click(viewer, "btnClear");
    EXPECT_EQ(status(viewer), QStringLiteral("● Görünüm temizlendi"));
    EXPECT_TRUE(view(viewer)->toPlainText().isEmpty());
    click(viewer, "btnRefresh");
    ASSERT_TRUE(statusBecomes(viewer, QStringLiteral("● Log aktif")));
    EXPECT_EQ(view(viewer)->toPlainText(), QStringLiteral("INFO one\nINFO two\n "));

    // Closing only hides; the content and the tab stay.
    EXPECT_FALSE(viewer.close());
    EXPECT_FALSE(viewer.isVisible());
    viewer.show();
    EXPECT_EQ(view(viewer)->toPlainText(), QStringLiteral("INFO one\nINFO two\n "));
}

// Whether the last line holding the text lies wholly within the part of the view the user sees.
bool inViewport(QTextBrowser *view, const QString &text)
{
    QTextDocument *document = view->document();
    for (QTextBlock block = document->lastBlock(); block.isValid(); block = block.previous()) {
        if (!block.text().contains(text))
            continue;
        const QRectF shown = document->documentLayout()->blockBoundingRect(block).translated(
            -view->horizontalScrollBar()->value(), -view->verticalScrollBar()->value());
        return shown.top() >= 0 && shown.bottom() <= view->viewport()->height();
    }
    return false;
}

// Records of the programs' format up to about `bytes`, ending with the given one.
QByteArray logOf(qint64 bytes, const QByteArray &last)
{
    QByteArray text;
    for (int i = 0; text.size() < bytes; ++i)
        text += "2026-12-12 10:00:00,000 INFO [default] Tolvane Manager: card polling, reader " +
                QByteArray::number(i) + " of the rig\n";
    return text + "2026-12-12 10:00:01,000 ERROR [default] " + last + "\n";
}

TEST_F(LogViewer, OpensAndRefreshesAtTheLastRecord)
{
    const QString cutNotice = QStringLiteral("● Log aktif: yalnızca son 2 MB gösteriliyor (tamamı için Dışa Aktar)");
    const struct {
        const char *name;
        qint64 bytes;
    } sizes[] = {{"0.5-mb", 512 * 1024}, {"1.2-mb", 1229 * 1024}, {"5-mb", 5 * 1024 * 1024}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(size.name);
        const std::string path = log("tolvane-management.log").toStdString();
        tolvane::test::writeFile(path, logOf(size.bytes, "the last record"));
        const QString loaded = size.bytes > LogViewerWidget::ShownBytesLimit ? cutNotice : QStringLiteral("● Log aktif");

        LogViewerWidget viewer;
        viewer.show();
        ASSERT_TRUE(statusBecomes(viewer, loaded, 30000)) << status(viewer).toStdString();
        EXPECT_TRUE(waitFor([&] { return inViewport(view(viewer), QStringLiteral("the last record")); }));
        tolvane::test::saveWindow(std::string("log-viewer-end-of-") + size.name + "-log", &viewer);

        // Read from the top, a record more written meanwhile: "Yenile" shows it.
        view(viewer)->verticalScrollBar()->setValue(0);
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("2026-12-12 10:00:02,000 WARNING [default] the newest record\n");
        file.close();
        viewer.findChild<QLabel *>(QStringLiteral("lblStatus"))->clear(); // to see the reload end
        click(viewer, "btnRefresh");
        ASSERT_TRUE(statusBecomes(viewer, loaded, 30000));
        EXPECT_TRUE(waitFor([&] { return inViewport(view(viewer), QStringLiteral("the newest record")); }));
    }
}

TEST_F(LogViewer, ALogBeyondTheLimitShowsItsEndWithANotice)
{
    QByteArray text;
    for (int i = 0; text.size() <= LogViewerWidget::ShownBytesLimit + 100000; ++i)
        text += "2026-12-12 10:00:00,000 INFO [default] record " + QByteArray::number(i) + "\n";
    text += "2026-12-12 10:00:01,000 ERROR [default] the last record\n";
    tolvane::test::writeFile(log("tolvane-management.log").toStdString(), text);

    LogViewerWidget viewer;
    viewer.show();
    ASSERT_TRUE(statusBecomes(
        viewer, QStringLiteral("● Log aktif: yalnızca son 2 MB gösteriliyor (tamamı için Dışa Aktar)"), 30000));
    const QList<LineColour> lines = shownLines(view(viewer));
    ASSERT_GT(lines.size(), 2);
    EXPECT_TRUE(lines[0].text.startsWith(QStringLiteral("Log dosyası çok büyük"))) << lines[0].text.toStdString();
    EXPECT_TRUE(lines[1].text.contains(QStringLiteral("INFO [default] record "))) << "a whole record follows the notice";
    EXPECT_TRUE(lines[lines.size() - 2].text.endsWith(QStringLiteral("the last record")));
}

TEST_F(LogViewer, ExportsAByteCopyAndNeverHarmsItsSource)
{
    const std::string source = log("tolvane-management.log").toStdString();
    QByteArray content = "2026-12-12 10:00:00,000 INFO [default] ";
    for (int i = 0; i < 256; ++i)
        content += char(i);
    content += "\r\nCRLF and bytes kept\n";
    tolvane::test::writeFile(source, content);
    LogViewerWidget viewer;
    viewer.show();
    ASSERT_TRUE(statusBecomes(viewer, QStringLiteral("● Log aktif")));
    click(viewer, "btnClear");

    TempDir out;
    const std::string target = out.file("exported.log");
    exportAs(viewer, QString::fromStdString(target));
    EXPECT_EQ(status(viewer), QStringLiteral("● Export başarılı"));
    EXPECT_EQ(tolvane::test::runCommand("cmp " + source + " " + target), 0) << "a cleared view exports the whole log";

    tolvane::test::writeFile(target, "an older export, longer than the log itself ........................"
                                     "..............................................................................");
    exportAs(viewer, QString::fromStdString(target));
    EXPECT_EQ(tolvane::test::runCommand("cmp " + source + " " + target), 0) << "an existing target is replaced";

    // Onto its own source (also through a link to it): the log stays whole.
    const std::string link = out.file("link.log");
    ASSERT_EQ(::symlink(source.c_str(), link.c_str()), 0);
    for (const std::string &self : {source, link}) {
        exportAs(viewer, QString::fromStdString(self));
        EXPECT_EQ(status(viewer), QStringLiteral("● Export başarılı"));
        EXPECT_EQ(tolvane::test::readFile(source), content) << self;
    }

    // A target that cannot be written (not even by root) fails.
    exportAs(viewer, QStringLiteral("/proc/tolvane-export.log"));
    EXPECT_EQ(status(viewer), QStringLiteral("● Export başarısız"));

    // Cancelling changes nothing, not even the status.
    viewer.findChild<QLabel *>(QStringLiteral("lblStatus"))->setText(QStringLiteral("before"));
    exportAs(viewer, QString());
    EXPECT_EQ(status(viewer), QStringLiteral("before"));

    click(viewer, "btnBesLog");
    ASSERT_TRUE(statusBecomes(viewer, QStringLiteral("● Log bulunamadı")));
    click(viewer, "btnExport");
    EXPECT_EQ(status(viewer), QStringLiteral("● Dışa aktarılacak log bulunamadı"));
}

#ifdef TOLVANE_TEST_SEAMS
// A slow disk under the window's reads of logs: each read waits until the test lets it go, or
// until `latest` anyway. In place for the object's lifetime.
class SlowDisk {
public:
    explicit SlowDisk(std::chrono::milliseconds latest) : state_(std::make_shared<State>())
    {
        state_->released = state_->promise.get_future().share();
        LogViewerWidget::setReadPacer([state = state_, until = std::chrono::steady_clock::now() + latest] {
            state->waited = true;
            // A copy for each reading thread: one object is never waited on by two.
            const std::shared_future<void> released = state->released;
            released.wait_until(until);
            state->passed = true;
        });
    }
    ~SlowDisk()
    {
        release();
        LogViewerWidget::setReadPacer({});
    }
    SlowDisk(const SlowDisk &) = delete;
    SlowDisk &operator=(const SlowDisk &) = delete;

    void release()
    {
        if (!state_->releasedOnce.exchange(true))
            state_->promise.set_value();
    }
    // A read waits (or waited) for the disk.
    bool readerIn() const { return state_->waited; }
    // A read went on.
    bool passed() const { return state_->passed; }

private:
    struct State {
        std::promise<void> promise;
        std::shared_future<void> released;
        std::atomic<bool> releasedOnce{false};
        std::atomic<bool> waited{false};
        std::atomic<bool> passed{false};
    };
    std::shared_ptr<State> state_;
};
#endif

TEST_F(LogViewer, ExportsOnAThreadOfItsOwnThatTheWindowWaitsFor)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    const std::string source = log("tolvane-management.log").toStdString();
    tolvane::test::writeFile(source, "INFO loaded before the disk slowed down\n");
    const QByteArray content = logOf(3 * 1024 * 1024, "the last record");
    TempDir out;
    const std::string exported = out.file("exported.log");
    auto viewer = std::make_unique<LogViewerWidget>();
    viewer->show();
    ASSERT_TRUE(statusBecomes(*viewer, QStringLiteral("● Log aktif")));

    tolvane::test::writeFile(source, content);
    {
        SlowDisk slowDisk(std::chrono::seconds(20));
        exportAs(*viewer, QString::fromStdString(exported), false);
        EXPECT_FALSE(slowDisk.passed()) << "the window waited for the copy";
        click(*viewer, "btnClear");
        EXPECT_EQ(status(*viewer), QStringLiteral("● Görünüm temizlendi")) << "the window answers meanwhile";
        ASSERT_TRUE(waitFor([&] { return slowDisk.readerIn(); }));
        EXPECT_FALSE(QFile::exists(QString::fromStdString(exported))) << "no part of a copy";
        slowDisk.release();
        ASSERT_TRUE(statusBecomes(*viewer, QStringLiteral("● Export başarılı")));
        EXPECT_EQ(tolvane::test::readFile(exported), content);
    }

    // The window goes while a copy runs: it waits for it, and the copy is whole.
    SlowDisk slowerDisk(std::chrono::milliseconds(300));
    exportAs(*viewer, QString::fromStdString(out.file("at-close.log")), false);
    viewer.reset();
    EXPECT_TRUE(slowerDisk.passed());
    EXPECT_EQ(tolvane::test::readFile(out.file("at-close.log")), content);
#endif
}

// Loader threads of the window still running.
int runningLoads(LogViewerWidget &viewer)
{
    const QList<QThread *> threads = viewer.findChildren<QThread *>();
    return int(std::count_if(threads.begin(), threads.end(), [](QThread *thread) { return thread->isRunning(); }));
}

TEST_F(LogViewer, ALoadHeldByASlowDiskNeverHoldsTheWindow)
{
#ifndef TOLVANE_TEST_SEAMS
    GTEST_SKIP() << "needs a build with TOLVANE_TEST_SEAMS";
#else
    const std::string path = log("tolvane-management.log").toStdString();
    tolvane::test::writeFile(path, logOf(64 * 1024, "the held record"));
    // The loads wait in their reads.
    auto slowDisk = std::make_unique<SlowDisk>(std::chrono::seconds(20));
    auto viewer = std::make_unique<LogViewerWidget>();
    viewer->show();
    ASSERT_TRUE(waitFor([&] { return slowDisk->readerIn(); }));
    for (int press = 0; press < 3; ++press) {
        click(*viewer, "btnRefresh");
        ASSERT_FALSE(slowDisk->passed()) << "press " << press << ": the window waited for a load";
        EXPECT_LE(runningLoads(*viewer), LogViewerWidget::RunningLoadsLimit) << press;
    }
    EXPECT_EQ(runningLoads(*viewer), LogViewerWidget::RunningLoadsLimit);
    // A tab switch there and back is taken at once too.
    click(*viewer, "btnServiceLog");
    EXPECT_EQ(viewer->findChild<QPushButton *>(QStringLiteral("btnServiceLog"))->property("activeLogTab"), true);
    click(*viewer, "btnDesktopLog");
    EXPECT_FALSE(slowDisk->passed()) << "the window waited for a load";
    EXPECT_EQ(runningLoads(*viewer), LogViewerWidget::RunningLoadsLimit);
    // Meanwhile the log is written anew, which the newest request reads once the held loads let
    // go (they read the file they opened).
    tolvane::test::writeFile(path + ".new", logOf(64 * 1024, "the newest record"));
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    slowDisk->release();
    ASSERT_TRUE(waitFor([&] { return slowDisk->passed() && runningLoads(*viewer) == 0; }));
    slowDisk.reset();
    // The held loads' results were dropped; the newest request's is shown.
    ASSERT_TRUE(statusBecomes(*viewer, QStringLiteral("● Log aktif")));
    EXPECT_TRUE(waitFor([&] { return inViewport(view(*viewer), QStringLiteral("the newest record")); }));
    const QString shown = view(*viewer)->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("the newest record")));
    EXPECT_FALSE(shown.contains(QStringLiteral("the held record")));
    tolvane::test::saveWindow("log-viewer-after-held-load", viewer.get());

    // The window goes while a load is held: it waits for it, which then ends.
    SlowDisk slowerDisk(std::chrono::milliseconds(300));
    click(*viewer, "btnRefresh");
    ASSERT_TRUE(waitFor([&] { return slowerDisk.readerIn(); }));
    viewer.reset();
    EXPECT_TRUE(slowerDisk.passed());
#endif
}

// Lets a reader still waiting in the open of a named pipe at `path` go once `latest` has passed
// (by opening it for writing, which a link or a folder there refuses): a window that waits for
// such a reader then ends, and the test fails, saying so, instead of hanging.
class PipeWatchdog {
public:
    PipeWatchdog(std::string path, std::chrono::seconds latest) : latest_(latest)
    {
        thread_ = std::thread([this, path = std::move(path), until = std::chrono::steady_clock::now() + latest,
                               stopped = stop_.get_future()] {
            if (stopped.wait_until(until) == std::future_status::ready)
                return;
            do {
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    letAReaderGo_ = true;
                }
            } while (stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
        });
    }
    ~PipeWatchdog()
    {
        stop_.set_value();
        thread_.join();
        if (letAReaderGo_)
            ADD_FAILURE() << "a reader of the pipe was still held after " << latest_.count() << " s";
    }
    PipeWatchdog(const PipeWatchdog &) = delete;
    PipeWatchdog &operator=(const PipeWatchdog &) = delete;

private:
    const std::chrono::seconds latest_;
    std::promise<void> stop_;
    std::atomic<bool> letAReaderGo_{false};
    std::thread thread_;
};

// Whatever stands in the service log's place and is not a regular file: its tab says it cannot
// be read, on loading, refreshing and exporting alike, while the other tabs load and the window
// closes at once.
TEST_F(LogViewer, ALogPlaceHoldingNoRegularFileIsUnreadableWhileTheOtherTabsLoad)
{
    const std::string linked = home.file("behind-a-link.log");
    tolvane::test::writeFile(linked, "2026-12-12 10:00:00,000 INFO [default] a record behind a link\n");
    const struct {
        const char *kind;
        std::function<int(const std::string &)> make;
    } kinds[] = {
        {"named-pipe", [](const std::string &path) { return ::mkfifo(path.c_str(), 0600); }}, // no writer ever
        {"link", [&](const std::string &path) { return ::symlink(linked.c_str(), path.c_str()); }},
        {"folder", [](const std::string &path) { return ::mkdir(path.c_str(), 0700); }},
    };
    const QString unreadable = QStringLiteral("● Log dosyası açılamadı");
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.kind);
        ASSERT_TRUE(QDir(logs).removeRecursively() && QDir().mkpath(logs));
        tolvane::test::writeFile(log("tolvane-management.log").toStdString(), logOf(64 * 1024, "the last desktop record"));
        tolvane::test::writeFile(log("tolvane-bes.log").toStdString(), logOf(64 * 1024, "the last bes record"));
        const QString service = log("tolvane-service.log");
        ASSERT_EQ(kind.make(service.toStdString()), 0);
        const PipeWatchdog watchdog(service.toStdString(), std::chrono::seconds(60));
        auto viewer = std::make_unique<LogViewerWidget>();
        viewer->show();
        ASSERT_TRUE(statusBecomes(*viewer, QStringLiteral("● Log aktif")));

        // Shown, and refreshed, as a log that cannot be read; no load stays held.
        click(*viewer, "btnServiceLog");
        EXPECT_TRUE(statusBecomes(*viewer, unreadable)) << status(*viewer).toStdString();
        EXPECT_EQ(view(*viewer)->toPlainText(), QStringLiteral("Log dosyası açılamadı\n") + service);
        EXPECT_EQ(updated(*viewer), QStringLiteral("Son güncelleme: -"));
        viewer->findChild<QLabel *>(QStringLiteral("lblStatus"))->clear();
        click(*viewer, "btnRefresh");
        EXPECT_TRUE(statusBecomes(*viewer, unreadable));
        EXPECT_TRUE(waitFor([&] { return runningLoads(*viewer) == 0; })) << "a load is still held";
        tolvane::test::saveWindow(std::string("log-viewer-unreadable-") + kind.kind, viewer.get());

        // The other tabs load and stand at their last records.
        const struct {
            const char *tab;
            const char *last;
        } others[] = {{"btnBesLog", "the last bes record"}, {"btnDesktopLog", "the last desktop record"}};
        for (const auto &other : others) {
            viewer->findChild<QLabel *>(QStringLiteral("lblStatus"))->clear();
            click(*viewer, other.tab);
            ASSERT_TRUE(statusBecomes(*viewer, QStringLiteral("● Log aktif"))) << other.tab;
            EXPECT_TRUE(waitFor([&] { return inViewport(view(*viewer), QLatin1String(other.last)); })) << other.tab;
        }

        // Its export says so at once, without asking for a target.
        click(*viewer, "btnServiceLog");
        ASSERT_TRUE(statusBecomes(*viewer, unreadable));
        viewer->findChild<QLabel *>(QStringLiteral("lblStatus"))->setText(QStringLiteral("before"));
        bool asked = false;
        {
            const auto answer = tolvane::test::onNextModal<QFileDialog>([&](QFileDialog *dialog) {
                asked = true;
                dialog->reject();
            });
            click(*viewer, "btnExport");
        }
        EXPECT_FALSE(asked) << "a target was asked for";
        EXPECT_EQ(status(*viewer), unreadable);
        EXPECT_TRUE(viewer->findChild<QPushButton *>(QStringLiteral("btnExport"))->isEnabled());

        // It closes, and ends, at once: no reader of the pipe for the watchdog to let go.
        EXPECT_FALSE(viewer->close());
        EXPECT_FALSE(viewer->isVisible());
        viewer.reset();
    }
}

// The logger renames a log past its size bound to "<name>.1" and starts a new one.
TEST_F(LogViewer, ARolledLogShowsAndExportsItsCurrentFile)
{
    const std::string current = log("tolvane-service.log").toStdString(), rolled = current + ".1";
    const QByteArray older = logOf(10 * 1024 * 1024, "the last record before the roll");
    tolvane::test::writeFile(rolled, older);
    const QByteArray fresh = "2026-12-12 10:00:03,000 INFO [default] the first record after the roll\n"
                             "2026-12-12 10:00:04,000 WARNING [default] the newest record\n";
    tolvane::test::writeFile(current, fresh);

    LogViewerWidget viewer;
    viewer.show();
    click(viewer, "btnServiceLog");
    ASSERT_TRUE(statusBecomes(viewer, QStringLiteral("● Log aktif")));
    // The empty last line of the file is shown as a blank one.
    EXPECT_EQ(view(viewer)->toPlainText(), QString::fromUtf8(fresh) + QLatin1Char(' '));
    EXPECT_TRUE(waitFor([&] { return inViewport(view(viewer), QStringLiteral("the newest record")); }));
    tolvane::test::saveWindow("log-viewer-rolled-log", &viewer);

    // The export is the current file, the rolled one stays as it is.
    TempDir out;
    const std::string target = out.file("exported.log");
    exportAs(viewer, QString::fromStdString(target));
    EXPECT_EQ(status(viewer), QStringLiteral("● Export başarılı"));
    EXPECT_EQ(tolvane::test::runCommand("cmp " + current + " " + target), 0);
    EXPECT_EQ(tolvane::test::readFile(rolled), older);

    // Rolled again while shown: "Yenile" shows the new current file alone.
    ASSERT_EQ(::rename(current.c_str(), rolled.c_str()), 0);
    tolvane::test::writeFile(current, "2026-12-12 10:00:05,000 INFO [default] a record after the second roll\n");
    click(viewer, "btnRefresh");
    ASSERT_TRUE(waitFor([&] { return view(viewer)->toPlainText().contains(QStringLiteral("after the second roll")); }));
    EXPECT_FALSE(view(viewer)->toPlainText().contains(QStringLiteral("the newest record")));
}

TEST_F(LogViewer, DragsOnlyByItsTopBand)
{
    LogViewerWidget viewer;
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer, tolvane::test::PatientMs));
    const auto drag = [&](QPoint local, QPoint by) {
        const QPoint global = viewer.mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&viewer, &press);
        QMouseEvent move(QEvent::MouseMove, local + by, global + by, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&viewer, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, local + by, global + by, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(&viewer, &release);
    };
    const QPoint start = viewer.pos();
    drag(QPoint(400, 300), QPoint(30, 20));
    EXPECT_EQ(viewer.pos(), start);
    drag(QPoint(400, 100), QPoint(30, 20));
    EXPECT_EQ(viewer.pos(), start + QPoint(30, 20));
}

} // namespace
