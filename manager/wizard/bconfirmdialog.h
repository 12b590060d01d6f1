#pragma once

#include <QDialog>
#include <QList>
#include <QPoint>
#include <QString>

#include <functional>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;

// The manager's own modal question box: a draggable title bar, an icon, a message, an optional
// description and a row of styled buttons, each with a function to run.
class BConfirmDialog : public QDialog {
    Q_OBJECT
public:
    enum ButtonStyle { Primary = 0, Secondary = 1, Danger = 2 };

    struct ButtonData {
        QString text;
        ButtonStyle style = Primary;
        std::function<void()> callback;
    };

    class Builder {
    public:
        explicit Builder(QWidget *parent);
        Builder &title(const QString &text);
        Builder &message(const QString &text);
        Builder &description(const QString &text);
        Builder &icon(const QString &path);
        Builder &addButton(const QString &text, ButtonStyle style, std::function<void()> callback);
        // Runs the dialog modally: 1 after one of the buttons, 0 after the close button or Escape.
        int show();

    private:
        QWidget *parent;
        QString titleText;
        QString messageText;
        QString descriptionText;
        QString iconPath;
        QList<ButtonData> buttons;
    };

    static constexpr int MinimumWidth = 480;
    static constexpr int MaximumWidth = 620;
    static constexpr int MinimumHeight = 180;

    explicit BConfirmDialog(QWidget *parent = nullptr);

    void setTitle(const QString &text);
    void setMessage(const QString &text);
    void setDescription(const QString &text);
    void setIcon(const QString &path);
    void addButton(const ButtonData &data);
    void updateDialogSize();
    void setupUi();
    void setupStyle();
    void centerToParent();

protected:
    bool eventFilter(QObject *object, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void handleButtonClicked();

private:
    QFrame *container = nullptr;
    QLabel *titleBarIconLabel = nullptr;
    QLabel *titleBarLabel = nullptr;
    QPushButton *closeButton = nullptr;
    QWidget *body = nullptr;
    QWidget *textContainer = nullptr;
    QLabel *iconLabel = nullptr;
    QLabel *messageLabel = nullptr;
    QLabel *descriptionLabel = nullptr;
    QHBoxLayout *buttonLayout = nullptr;
    QList<ButtonData> buttons;
    bool dragging = false;
    QPoint dragPressPos;
    QPoint dragWindowPos;
};
