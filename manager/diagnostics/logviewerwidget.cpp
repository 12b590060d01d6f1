#include "logviewerwidget.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMouseEvent>
#include <QSaveFile>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#ifdef TOLVANE_TEST_SEAMS
#include <mutex>
#endif

#include "diagnostics-resources.h"
#include "maker-contact.h"
#include "logviewerwidget-form.h"
#include "velk-platform.h"

// The outcome of one load, made on the loader thread: the coloured document, already handed
// over to the window's thread.
struct LogViewerWidget::Loaded {
    std::unique_ptr<QTextDocument> document;
    QString status;
    bool stamped = false;
};

namespace {

// The longest the window's thread spends at once laying out a loaded log.
constexpr int LayoutSliceMs = 25;

// Bytes asked of a log at once.
constexpr qint64 ReadChunkBytes = 1 << 16;

// Shown for whatever stands in a log's place and is not a regular file that opens.
const char UnreadableLog[] = "Log dosyası açılamadı";

QString nowStamp()
{
    return QStringLiteral("Son güncelleme: ") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

QString unreadableStatus()
{
    return QStringLiteral("● ") + QString::fromUtf8(UnreadableLog);
}

// A log opened for reading, or why it was not.
struct OpenedLog {
    enum Access { Opened, Missing, Unreadable } access = Unreadable;
    std::unique_ptr<QFile> file;
};

// Every open of a log, the loads' and the export's. It never waits (a named pipe in the log's
// place would hold the reader until some writer came) and follows no link there; what it opened
// is used only if it is a regular file, checked on the open file itself, so nothing can be put
// in its place between the check and the read.
OpenedLog openLog(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {errno == ENOENT || errno == ENOTDIR ? OpenedLog::Missing : OpenedLog::Unreadable, nullptr};
    struct stat info {};
    auto file = std::make_unique<QFile>();
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd); // a failed open leaves it to us
        return {OpenedLog::Unreadable, nullptr};
    }
    // A regular file's reads do not heed the non-blocking flag: it may stay.
    return {OpenedLog::Opened, std::move(file)};
}

#ifdef TOLVANE_TEST_SEAMS
std::mutex readPacerLock;
std::shared_ptr<const std::function<void()>> readPacer;
#endif

// Every read of a log, the loads' and the export's.
QByteArray readChunk(QFile &file)
{
#ifdef TOLVANE_TEST_SEAMS
    std::shared_ptr<const std::function<void()>> pacer;
    {
        const std::lock_guard<std::mutex> hold(readPacerLock);
        pacer = readPacer;
    }
    if (pacer)
        (*pacer)();
#endif
    return file.read(ReadChunkBytes);
}

QByteArray readToEnd(QFile &file)
{
    QByteArray bytes, chunk;
    while (!(chunk = readChunk(file)).isEmpty())
        bytes += chunk;
    return bytes;
}

// Copies the opened log to `target` whole, through a temporary file that replaces the target only
// once complete. A target that is the log itself (also through a link) is left alone.
bool copyWhole(QFile &in, const QString &target)
{
    struct stat source {}, existing {};
    if (::fstat(in.handle(), &source) == 0 && ::stat(QFile::encodeName(target).constData(), &existing) == 0 &&
        source.st_dev == existing.st_dev && source.st_ino == existing.st_ino)
        return true;
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk;
    while (!(chunk = readChunk(in)).isEmpty()) {
        if (out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            break;
        }
    }
    if (in.error() != QFileDevice::NoError)
        out.cancelWriting();
    return out.commit();
}

} // namespace

LogViewerWidget::LogViewerWidget(QWidget *)
    : QWidget(nullptr), ui(new Ui::LogViewerWidget)
{
    tolvane::diagnostics::initResources();
    ui->setupUi(this);
    ui->lblHelpPhone->setText(QString::fromUtf8(tolvane::forms::SupportPhone));
    setWindowTitle(QString());
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setFixedSize(1100, 660);
    initializeLogs();
    ui->txtLogContent->setLineWrapMode(QTextEdit::NoWrap);
    connect(ui->btnClose, &QPushButton::clicked, this, &QWidget::hide);
    connect(ui->btnDesktopLog, &QPushButton::clicked, this, &LogViewerWidget::onDesktopLogClicked);
    connect(ui->btnServiceLog, &QPushButton::clicked, this, &LogViewerWidget::onServiceLogClicked);
    connect(ui->btnBesLog, &QPushButton::clicked, this, &LogViewerWidget::onBesLogClicked);
    connect(ui->btnRefresh, &QPushButton::clicked, this, &LogViewerWidget::refreshCurrentLog);
    connect(ui->btnClear, &QPushButton::clicked, this, &LogViewerWidget::clearCurrentView);
    connect(ui->btnExport, &QPushButton::clicked, this, &LogViewerWidget::exportCurrentLog);
    currentLog = DesktopLog;
    updateTabState();
    loadCurrentLog();
}

#ifdef TOLVANE_TEST_SEAMS
void LogViewerWidget::setReadPacer(std::function<void()> pacer)
{
    auto shared = pacer ? std::make_shared<const std::function<void()>>(std::move(pacer)) : nullptr;
    const std::lock_guard<std::mutex> hold(readPacerLock);
    readPacer = std::move(shared);
}
#endif

LogViewerWidget::~LogViewerWidget()
{
    // The loaders and the exporter read this window's settings only through their copies, but
    // their results are posted here: they must end first.
    for (QThread *loader : qAsConst(loaders))
        loader->wait();
    if (exporter)
        exporter->wait();
    delete ui;
}

void LogViewerWidget::initializeLogs()
{
    const QDir folder(defaultLogDirectory());
    logFilePaths.insert(DesktopLog, folder.filePath(QStringLiteral("tolvane-management.log")));
    logFilePaths.insert(ServiceLog, folder.filePath(QStringLiteral("tolvane-service.log")));
    logFilePaths.insert(BesLog, folder.filePath(QStringLiteral("tolvane-bes.log")));
}

QString LogViewerWidget::defaultLogDirectory() const
{
    return velk::platform::logFolder();
}

QString LogViewerWidget::currentLogFilePath() const
{
    return logFilePaths.value(currentLog);
}

QString LogViewerWidget::currentLogFileName() const
{
    return QFileInfo(currentLogFilePath()).fileName();
}

void LogViewerWidget::selectLog(LogViewerWidget::LogType type)
{
    currentLog = type;
    updateTabState();
    loadCurrentLog();
}

void LogViewerWidget::onDesktopLogClicked()
{
    selectLog(DesktopLog);
}

void LogViewerWidget::onServiceLogClicked()
{
    selectLog(ServiceLog);
}

void LogViewerWidget::onBesLogClicked()
{
    selectLog(BesLog);
}

void LogViewerWidget::refreshCurrentLog()
{
    loadCurrentLog();
}

void LogViewerWidget::loadCurrentLog()
{
    ++loadGeneration;
    // An older load is left to finish on its own, its result then found stale: a log on a slow
    // disk (or a pipe) must not freeze the window.
    if (loaders.size() < RunningLoadsLimit)
        startLoad();
    else
        loadPending = true;
}

void LogViewerWidget::startLoad()
{
    loadPending = false;
    const QString path = currentLogFilePath();
    const quint64 generation = loadGeneration;
    QThread *const windowThread = thread();
    const QFont font = ui->txtLogContent->font();
    QThread *loader = QThread::create([this, path, generation, windowThread, font] {
        auto loaded = std::make_shared<Loaded>();
        QString html;
        const OpenedLog log = openLog(path);
        if (log.access == OpenedLog::Missing) {
            html = formatLogAsHtml(QStringLiteral("Log dosyası bulunamadı\n%1").arg(path));
            loaded->status = QStringLiteral("● Log bulunamadı");
        } else if (log.access == OpenedLog::Unreadable) {
            html = formatLogAsHtml(QString::fromUtf8(UnreadableLog) + QLatin1Char('\n') + path);
            loaded->status = unreadableStatus();
        } else {
            QFile &file = *log.file;
            file.setTextModeEnabled(true);
            QString notice;
            loaded->status = QStringLiteral("● Log aktif");
            const qint64 size = file.size();
            const bool cut = size > ShownBytesLimit;
            if (cut) {
                file.seek(size - ShownBytesLimit);
                const QString shown = QStringLiteral("yalnızca son %1 MB gösteriliyor").arg(ShownBytesLimit / (1024 * 1024));
                notice = QStringLiteral("<div class='muted'>%1</div>")
                             .arg(htmlEscape(QStringLiteral("Log dosyası çok büyük: %1. Tamamı için Dışa Aktar kullanın.")
                                                 .arg(shown)));
                // Where it is seen while the view stands at the end.
                loaded->status += QStringLiteral(": %1 (tamamı için Dışa Aktar)").arg(shown);
            }
            QByteArray bytes = readToEnd(file);
            if (cut) {
                // The first, cut line.
                const int newline = bytes.indexOf('\n');
                bytes.remove(0, newline < 0 ? bytes.size() : newline + 1);
            }
            html = formatLogAsHtml(QString::fromUtf8(bytes));
            if (!notice.isEmpty())
                html.insert(html.indexOf(QLatin1String("<body>")) + 6, notice);
            loaded->stamped = true;
        }
        // Parsed here, not on the window's thread, which only lays it out.
        loaded->document = std::make_unique<QTextDocument>();
        loaded->document->setUndoRedoEnabled(false);
        loaded->document->setDefaultFont(font);
        loaded->document->setHtml(html);
        loaded->document->moveToThread(windowThread);
        QMetaObject::invokeMethod(
            this,
            [this, loaded = std::move(loaded), generation] {
                if (generation == loadGeneration)
                    showLoaded(*loaded, generation);
            },
            Qt::QueuedConnection);
    });
    loader->setParent(this);
    connect(loader, &QThread::finished, this, [this, loader] { loadEnded(loader); });
    loaders << loader;
    loader->start();
}

void LogViewerWidget::loadEnded(QThread *ended)
{
    loaders.removeOne(ended);
    ended->deleteLater();
    if (loadPending)
        startLoad();
}

void LogViewerWidget::showLoaded(Loaded &loaded, quint64 generation)
{
    QTextBrowser *view = ui->txtLogContent;
    // The view deletes only the document it made itself.
    QTextDocument *const previous = view->document()->parent() == view ? view->document() : nullptr;
    QTextDocument *const document = loaded.document.release();
    document->setParent(view);
    view->setDocument(document);
    delete previous;
    if (!loaded.stamped) {
        view->setUpdatesEnabled(true);
        setStatus(loaded.status, false);
        return;
    }
    // The view keeps its last picture until the new log stands at its end.
    view->setUpdatesEnabled(false);
    layOutToEnd(generation, loaded.status, 0);
}

// The view can show the end only once the whole document is laid out: that is done in slices,
// so that the window goes on answering meanwhile.
void LogViewerWidget::layOutToEnd(quint64 generation, const QString &status, int laidOutBlock)
{
    if (generation != loadGeneration)
        return;
    QTextBrowser *view = ui->txtLogContent;
    QTextDocument *document = view->document();
    const int lastBlock = document->blockCount() - 1;
    QElapsedTimer slice;
    slice.start();
    while (laidOutBlock < lastBlock && slice.elapsed() < LayoutSliceMs) {
        laidOutBlock = std::min(laidOutBlock + 200, lastBlock);
        document->documentLayout()->blockBoundingRect(document->findBlockByNumber(laidOutBlock));
    }
    if (laidOutBlock < lastBlock) {
        QTimer::singleShot(0, this, [this, generation, status, laidOutBlock] {
            layOutToEnd(generation, status, laidOutBlock);
        });
        return;
    }
    view->moveCursor(QTextCursor::End);
    view->ensureCursorVisible();
    view->setUpdatesEnabled(true);
    setStatus(status, true);
}

void LogViewerWidget::setStatus(const QString &status, bool stamped)
{
    ui->lblStatus->setText(status);
    ui->lblLastUpdated->setText(stamped ? nowStamp() : QStringLiteral("Son güncelleme: -"));
}

QString LogViewerWidget::formatLogAsHtml(const QString &text) const
{
    QString html = QStringLiteral(
        "<html><head><style>body{margin:0;padding:0;background:#0F172A;color:#CBD5E1;"
        "font-family:Consolas,Menlo,Monaco,monospace;font-size:13px;}div{white-space:pre-wrap;line-height:1.45;}"
        ".error{color:#ff6b6b;}.warning{color:#facc15;}.info{color:#22c55e;}.debug{color:#38bdf8;}"
        ".muted{color:#94A3B8;}</style></head><body>");
    const auto has = [](const QString &line, const char *word) {
        return line.contains(QLatin1String(word), Qt::CaseInsensitive);
    };
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString escaped = htmlEscape(line);
        if (has(line, "ERROR"))
            html += QStringLiteral("<div class='error'>") + escaped + QStringLiteral("</div>");
        else if (has(line, "WARNING") || has(line, "WARN"))
            html += QStringLiteral("<div class='warning'>") + escaped + QStringLiteral("</div>");
        else if (has(line, "INFO"))
            html += QStringLiteral("<div class='info'>") + escaped + QStringLiteral("</div>");
        else if (has(line, "DEBUG"))
            html += QStringLiteral("<div class='debug'>") + escaped + QStringLiteral("</div>");
        else if (!line.trimmed().isEmpty())
            html += QStringLiteral("<div>") + escaped + QStringLiteral("</div>");
        else
            html += QStringLiteral("<div>&nbsp;</div>");
    }
    return html + QStringLiteral("</body></html>");
}

QString LogViewerWidget::htmlEscape(const QString &text) const
{
    QString escaped = text;
    escaped.replace(QLatin1String("&"), QLatin1String("&amp;"));
    escaped.replace(QLatin1String("<"), QLatin1String("&lt;"));
    escaped.replace(QLatin1String(">"), QLatin1String("&gt;"));
    escaped.replace(QLatin1String("\""), QLatin1String("&quot;"));
    escaped.replace(QLatin1String("'"), QLatin1String("&#39;"));
    return escaped;
}

void LogViewerWidget::applyStyles()
{
}

void LogViewerWidget::updateTabState()
{
    const QList<QPushButton *> tabs = {ui->btnDesktopLog, ui->btnServiceLog, ui->btnBesLog};
    for (QPushButton *tab : tabs)
        tab->setProperty("activeLogTab", false);
    tabs[currentLog]->setProperty("activeLogTab", true);
    for (QPushButton *tab : tabs) {
        tab->style()->unpolish(tab);
        tab->style()->polish(tab);
        tab->update();
    }
}

void LogViewerWidget::clearCurrentView()
{
    // A load still under way, or waiting to start, must not refill the view.
    ++loadGeneration;
    loadPending = false;
    ui->txtLogContent->clear();
    ui->txtLogContent->setUpdatesEnabled(true);
    ui->lblStatus->setText(QStringLiteral("● Görünüm temizlendi"));
    ui->lblLastUpdated->setText(nowStamp());
}

void LogViewerWidget::exportCurrentLog()
{
    // Opened before a target is asked for: a log that cannot be read is told at once, and the
    // file copied is the one checked here.
    OpenedLog log = openLog(currentLogFilePath());
    if (log.access != OpenedLog::Opened) {
        ui->lblStatus->setText(log.access == OpenedLog::Missing ? QStringLiteral("● Dışa aktarılacak log bulunamadı")
                                                                : unreadableStatus());
        return;
    }
    const QString target =
        QFileDialog::getSaveFileName(this, QStringLiteral("Log dışa aktar"),
                                     velk::platform::homeFolder() + QLatin1Char('/') + currentLogFileName(),
                                     QStringLiteral("Log Files (*.log);;Text Files (*.txt);;All Files (*)"));
    if (target.isEmpty())
        return;
    // A large log takes a while: copied on a thread of its own, one export at a time.
    ui->btnExport->setEnabled(false);
    if (exporter) {
        exporter->wait();
        delete exporter;
    }
    const std::shared_ptr<QFile> source(std::move(log.file));
    exporter = QThread::create([this, source, target] {
        const bool copied = copyWhole(*source, target);
        source->close(); // not kept open until the next export
        QMetaObject::invokeMethod(this, [this, copied] { showExported(copied); }, Qt::QueuedConnection);
    });
    exporter->setParent(this);
    exporter->start();
}

void LogViewerWidget::showExported(bool copied)
{
    ui->btnExport->setEnabled(true);
    if (copied) {
        ui->lblStatus->setText(QStringLiteral("● Export başarılı"));
        ui->lblLastUpdated->setText(nowStamp());
    } else {
        ui->lblStatus->setText(QStringLiteral("● Export başarısız"));
    }
}

void LogViewerWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && event->localPos().toPoint().y() <= 110) {
        dragOffset = event->globalPos() - frameGeometry().topLeft();
        dragging = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void LogViewerWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPos() - dragOffset);
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void LogViewerWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        dragging = false;
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void LogViewerWidget::closeEvent(QCloseEvent *event)
{
    event->ignore();
    hide();
}
