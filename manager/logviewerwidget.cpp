/*
 * Builds a frameless tool window of fixed size that stays on top and shows a single translated
 * label.
 */
#include "logviewerwidget.h"

#include <QLabel>
#include <QVBoxLayout>

LogViewerWidget::LogViewerWidget(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("LogViewerWidget"));
    setFixedSize(1100, 660);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Log Görüntüle"), this));
}
