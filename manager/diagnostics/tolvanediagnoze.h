#pragma once

#include <QMetaType>
#include <QPoint>
#include <QString>
#include <QThread>
#include <QWidget>

class QLabel;
class QVBoxLayout;

// What the readiness check found, carried by one queued signal.
struct TolvaneStatusBean {
    bool serviceInstalled = false;
    bool serviceRunning = false;
    bool serviceAnswers = false;
    bool hostResolved = false;
    bool unusedFifth = false;
    // The service's command that did not end (empty when none): the user is told that only a
    // restart of the service ends it.
    QString unfinishedCommand;
    // The name of the other user whose program listens on the service's port (empty: none).
    QString portHolder;
    QString storeBeingRead; // the browser store the service's trust step reads, when it reads one
    // The machine's dispatcher holds the port for every user (its registration socket exists);
    // without one, the service binds the port itself.
    bool dispatcherHoldsPort = false;
};
Q_DECLARE_METATYPE(TolvaneStatusBean)

// Runs the slow checks once: the service beside the manager, its process, its answer on its
// port, a host-name look-up.
class TolvaneDiagnoze_CheckStatus : public QThread {
    Q_OBJECT
public:
    explicit TolvaneDiagnoze_CheckStatus(QObject *parent);

    // A process whose executable is the file at `executablePath` runs (a look-up in /proc).
    static bool isProcessRunning(const QString &executablePath);
    // The name the host-name test looks up: $TOLVANE_READINESS_HOST, else the local TLS
    // certificate's second host name.
    static QString lookupHostName();
    // Whether the service itself answers on 127.0.0.1:16357 (not merely something listening
    // there), within `timeoutMs`: a TLS handshake, then its status page.
    static bool isServiceAnswering(int timeoutMs);
    // The sentence about the running service's unfinished command, empty when there is none.
    static QString unfinishedCommandText();

signals:
    void statusChecked(TolvaneStatusBean bean);

public slots:
    void onClientStatusChanged(int status);

protected:
    void run() override;
};

// The readiness window: whether the signing service is installed, runs and answers, and whether
// host names resolve. Each opening is a new window with a fresh check; closing only hides it.
class TolvaneDiagnoze : public QWidget {
    Q_OBJECT
public:
    explicit TolvaneDiagnoze(QWidget *parent);
    ~TolvaneDiagnoze() override;

    void renderInfoForm();
    // `reason`: why the row is red, on a line of its own under the title (empty: none).
    void renderServiceStateItemAsImage(const QString &title, const QString &iconPath, const QString &reason = QString());
    // What the manager knows of its service's end (the exit status it ended with, a failed
    // start), shown under the service's red rows when the check finds no other reason.
    void setServiceNote(const QString &note);
    // The manager's service ended because the machine's dispatcher refused its version: said as
    // the dispatcher's state.
    void setDispatcherRefused(bool refused);
    void renderServiceStateItemAsText(const QString &title, const QString &text);
    void renderServiceStatus();

public slots:
    void closeEvent(QCloseEvent *event) override;
    void onStatusChanged(TolvaneStatusBean bean);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    TolvaneDiagnoze_CheckStatus *checkThread;
    QWidget *statusCard = nullptr;
    QVBoxLayout *statusCardLayout = nullptr;
    QLabel *loadingLabel = nullptr;
    QString serviceNote;
    bool dispatcherRefused = false;
    QPoint dragOffset;
};
