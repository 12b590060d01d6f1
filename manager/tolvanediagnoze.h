#pragma once

#include <QDialog>

// The readiness window. This frame only opens it; its checks come with the window itself.
class TolvaneDiagnoze : public QDialog {
    Q_OBJECT
public:
    explicit TolvaneDiagnoze(QWidget *parent);
};
