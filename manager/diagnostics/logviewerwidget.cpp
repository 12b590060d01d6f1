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
#include <memory>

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

QString nowStamp()
{
    return QStringLiteral("Son güncelleme: ") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

// Copies `source` to `target` whole, through a temporary file that replaces the target only once
// complete. A target that is the source itself is left alone.
bool copyWhole(const QString &source, const QString &target)
{
    const QFileInfo targetInfo(target);
    if (targetInfo.exists() && targetInfo.canonicalFilePath() == QFileInfo(source).canonicalFilePath())
        return true;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk;
    while (!(chunk = in.read(1 << 16)).isEmpty()) {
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
        QFile file(path);
        if (!QFileInfo::exists(path)) {
            html = formatLogAsHtml(QStringLiteral("Log dosyası bulunamadı\n%1").arg(path));
            loaded->status = QStringLiteral("● Log bulunamadı");
        } else if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            html = formatLogAsHtml(QStringLiteral("Log dosyası açılamadı\n%1").arg(path));
            loaded->status = QStringLiteral("● Log dosyası açılamadı");
        } else {
            QString notice;
            loaded->status = QStringLiteral("● Log aktif");
            if (file.size() > ShownBytesLimit) {
                file.seek(file.size() - ShownBytesLimit);
                file.readLine(); // the first, cut line
                const QString shown = QStringLiteral("yalnızca son %1 MB gösteriliyor").arg(ShownBytesLimit / (1024 * 1024));
                notice = QStringLiteral("<div class='muted'>%1</div>")
                             .arg(htmlEscape(QStringLiteral("Log dosyası çok büyük: %1. Tamamı için Dışa Aktar kullanın.")
                                                 .arg(shown)));
                // Where it is seen while the view stands at the end.
                loaded->status += QStringLiteral(": %1 (tamamı için Dışa Aktar)").arg(shown);
            }
            html = formatLogAsHtml(QString::fromUtf8(file.readAll()));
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
    const QString source = currentLogFilePath();
    if (source.isEmpty() || !QFileInfo::exists(source)) {
        ui->lblStatus->setText(QStringLiteral("● Dışa aktarılacak log bulunamadı"));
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
    exporter = QThread::create([this, source, target] {
        const bool copied = copyWhole(source, target);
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
