#pragma once

#include <QWidget>

// The log viewer. This frame only opens it; closing it only hides it.
class LogViewerWidget : public QWidget {
    Q_OBJECT
public:
    explicit LogViewerWidget(QWidget *parent = nullptr);
};
