#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QFileSystemWatcher;
class QSocketNotifier;

// The service's registration with the machine's dispatcher of the port: where the dispatcher's
// registration socket exists, the service binds no port; the connections of its own user come
// from the dispatcher, each descriptor acknowledged with a byte as it arrives. When the
// dispatcher ends the registration (a restart), the service registers again, after a growing
// pause or as soon as the socket's folder changes.
class DispatcherRegistration : public QObject {
    Q_OBJECT
public:
    // The registration socket to use, or empty when none exists (the service binds the port).
    static QString socketPath();

    explicit DispatcherRegistration(const QString &path, QObject *parent = nullptr);
    ~DispatcherRegistration() override;

    enum class Start { Registered, Pending, NoDispatcher, Refused };
    // The first registration, its answer awaited a few seconds: Pending when none came (tried
    // again in the background), NoDispatcher when nothing listens on the socket, Refused with
    // *exitStatus set.
    Start registerFirst(int *exitStatus);

signals:
    void connectionHanded(qintptr descriptor);
    // The dispatcher refused a later registration: the service ends with this status.
    void refused(int exitStatus);

private:
    bool connectAndSayHello();
    void readAvailable();
    // One byte and the descriptor it carries, if any; false at the end of the registration.
    bool readOne(char *byte, int *descriptor);
    // The answer line once complete: true when registered; false with *exitStatus when refused.
    bool answered(int *exitStatus);
    void ended(const char *why);
    void tryAgain();
    void closeSocket();

    const QString path;
    int socket = -1;
    bool registered = false;
    QByteArray answer;
    QSocketNotifier *notifier = nullptr;
    QFileSystemWatcher *folderWatch = nullptr;
    QTimer retry;
    int retryMs = 0;
};
