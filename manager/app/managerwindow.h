#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

// The manager's own window, for a desktop without a tray and for the menu entry: the service's
// state in words and, as buttons, what the tray menu offers, with the start at login. It only
// tells: the manager connects its signals to the same slots as the tray menu's entries.
class ManagerWindow : public QWidget {
    Q_OBJECT
public:
    explicit ManagerWindow(QWidget *parent = nullptr);

    void setServiceState(const QString &text);
    QString serviceState() const;
    // `note`: why the switch is greyed out, or why the last change did not take; empty: none.
    void setStartAtLogin(bool on, bool available, const QString &note = QString());
    QString startAtLoginNote() const;

signals:
    void certificatesRequested();
    void onlineTestRequested();
    void logsRequested();
    void readinessRequested();
    void restartRequested();
    void startAtLoginToggled(bool on);
    void quitRequested();

private:
    QPushButton *addButton(const char *objectName, const QString &text);

    QLabel *stateLabel = nullptr;
    QCheckBox *startAtLogin = nullptr;
    QLabel *startAtLoginLabel = nullptr;
};
