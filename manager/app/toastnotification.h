/*
 * Declares a frameless toast window and the builder that fills it. Builder setters collect the
 * content in a Data value, and build() or show() then turns it into a toast, which holds its own
 * Data. A timer, the close button, the action button and closeEvent() are the ways a toast can
 * come to its end. The static constants give the placement of a stack of toasts.
 */
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QHBoxLayout;
class QPropertyAnimation;
class QPushButton;
class QScreen;
class QTimer;
class QToolButton;
class QVBoxLayout;

// A small frameless notice at the bottom-right corner of a screen that closes itself.
class ToastNotification : public QWidget {
    Q_OBJECT
public:
    struct Data {
        QString title;
        QString description;
        QStringList details;
        QPixmap icon;
        QPointer<QWidget> anchor; // may go before the toast
        // In milliseconds, the unit Builder::duration() takes.
        int duration = 3000;
        bool hasAction = false;
        QString actionText;
        std::function<void()> action;
    };

    class Builder {
    public:
        // The title is the one thing required. The setters return the builder itself, so calls can
        // be chained in any order before build() or show().
        explicit Builder(const QString &title);
        Builder &description(const QString &text);
        Builder &details(const QStringList &lines);
        Builder &icon(const QPixmap &pixmap);
        Builder &anchor(QWidget *widget);
        Builder &duration(int milliseconds);
        Builder &action(const QString &text, std::function<void()> function);
        // Const, like show(): the collected data stays as it was.
        ToastNotification *build() const;
        ToastNotification *show() const;

    private:
        Data data;
    };

    // Fixed placement values of the stack.
    static constexpr int ScreenMargin = 16;
    static constexpr int StackGap = 10;
    static constexpr int ToastWidth = 440;
    static constexpr int MinimumHeight = 82;
    static constexpr int MaximumHeight = 300;

    explicit ToastNotification(const Data &data, QWidget *parent = nullptr);

    void showToast();
    void dismiss();
    QScreen *resolveScreen() const;
    QSize calculateToastSize() const;

signals:
    void actionTriggered();
    void aboutToClose();

private slots:
    void onCloseTimeout();
    void onActionClicked();
    void onCloseButtonClicked();

protected:
    // Closed by the window manager or with all windows: leaves the stack like a dismissal.
    void closeEvent(QCloseEvent *event) override;

private:
    void setupUi();
    void applyData();
    void buildDetailLines();
    void leaveStack();

    Data data;
    QWidget *card = nullptr;
    QLabel *iconLabel = nullptr;
    QLabel *titleLabel = nullptr;
    QToolButton *closeButton = nullptr;
    QLabel *messageLabel = nullptr;
    QWidget *detailsContainer = nullptr;
    QPushButton *actionButton = nullptr;
    // Plain pointers: clearing this list deletes no label.
    QList<QLabel *> detailLabels;
    QVBoxLayout *rootLayout = nullptr;
    QVBoxLayout *cardLayout = nullptr;
    QVBoxLayout *detailsLayout = nullptr;
    QHBoxLayout *actionLayout = nullptr;
    QTimer *closeTimer = nullptr;
    QPropertyAnimation *fadeAnimation = nullptr;
    bool closing = false;
};
