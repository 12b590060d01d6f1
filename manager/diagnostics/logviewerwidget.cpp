#include "logviewerwidget.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMouseEvent>
#include <QSaveFile>
#include <QScrollBar>
#include <QStyle>
#include <QThread>

#include "diagnostics-resources.h"
#include "maker-contact.h"
#include "logviewerwidget-form.h"
#include "velk-platform.h"

// The outcome of one load, made on the loader thread.
struct LogViewerWidget::Loaded {
    QString html;
    QString status;
    bool stamped = false;
};

namespace {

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
    // The loader reads this window's settings only through its copies, but its result is posted
    // here: it must end first.
    if (loader)
        loader->wait();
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
    const QString path = currentLogFilePath();
    const quint64 generation = ++loadGeneration;
    // One loader at a time: an older one is let finish, its result then found stale.
    if (loader) {
        loader->wait();
        delete loader;
        loader = nullptr;
    }
    loader = QThread::create([this, path, generation] {
        Loaded loaded;
        QFile file(path);
        if (!QFileInfo::exists(path)) {
            loaded.html = formatLogAsHtml(QStringLiteral("Log dosyası bulunamadı\n%1").arg(path));
            loaded.status = QStringLiteral("● Log bulunamadı");
        } else if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            loaded.html = formatLogAsHtml(QStringLiteral("Log dosyası açılamadı\n%1").arg(path));
            loaded.status = QStringLiteral("● Log dosyası açılamadı");
        } else {
            QString notice;
            if (file.size() > ShownBytesLimit) {
                file.seek(file.size() - ShownBytesLimit);
                file.readLine(); // the first, cut line
                notice = QStringLiteral("<div class='muted'>%1</div>")
                             .arg(htmlEscape(QStringLiteral("Log dosyası çok büyük: yalnızca son %1 MB gösteriliyor. "
                                                            "Tamamı için Dışa Aktar kullanın.")
                                                 .arg(ShownBytesLimit / (1024 * 1024))));
            }
            loaded.html = formatLogAsHtml(QString::fromUtf8(file.readAll()));
            if (!notice.isEmpty())
                loaded.html.insert(loaded.html.indexOf(QLatin1String("<body>")) + 6, notice);
            loaded.status = QStringLiteral("● Log aktif");
            loaded.stamped = true;
        }
        QMetaObject::invokeMethod(
            this,
            [this, loaded, generation] {
                if (generation == loadGeneration)
                    showLoaded(loaded);
            },
            Qt::QueuedConnection);
    });
    loader->setParent(this);
    loader->start();
}

void LogViewerWidget::showLoaded(const Loaded &loaded)
{
    ui->txtLogContent->setHtml(loaded.html);
    if (loaded.stamped) {
        QScrollBar *bar = ui->txtLogContent->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
    setStatus(loaded.status, loaded.stamped);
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
    // A load still under way must not refill the view.
    ++loadGeneration;
    ui->txtLogContent->clear();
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
    if (copyWhole(source, target)) {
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
