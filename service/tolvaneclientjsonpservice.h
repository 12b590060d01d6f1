#pragma once

#include <memory>

#include <QByteArray>
#include <QObject>

class QCoreApplication;

namespace velk::platform {
class SettingsStore;
}
class QTimer;
class DispatcherRegistration;
class BackgroundTrustStep;
struct TrustStepResult;
class LocalTlsFolderLock;
class VelkMacLocalTlsCertificateManager;

namespace ostrelle {
class HttpListener;
}

// The signing service: prepares the local TLS material and its trust, writes the listener's
// settings and starts the HTTPS listener on 127.0.0.1:16357 with KXServiceController.
class TolvaneClientJSONPService : public QObject {
    Q_OBJECT
public:
    explicit TolvaneClientJSONPService(QCoreApplication *application);
    ~TolvaneClientJSONPService() override;

    bool checkIfApplicationIsAlreadyRunning();
    // True once the listener listens; otherwise *exitStatus is the status the process ends with.
    bool startService(int *exitStatus);
    // False (with *exitStatus set) when the service cannot serve TLS and ends.
    bool loadSSLConfiguration(int *exitStatus);
    bool configureAndStartHttpService(int *exitStatus);
    // Whether this user's connections come from the machine's dispatcher instead of a bound port.
    bool servesThroughDispatcher() const { return registration != nullptr; }
    // Whether [::1] is held too, and if not why: another program's (a warning naming its user)
    // or no IPv6 (an info record).
    void reportIpv6Loopback();

public slots:
    void handleConnection(qint64 socketDescriptor);

private:
    // The built-in pair's stand-in when the local material cannot be prepared.
    void loadInMemoryCertificate();
    // Another process kept the local TLS folder locked through the wait: the material on disk
    // as it is, or false (status 4) when it is not complete.
    bool useMaterialOnDisk(VelkMacLocalTlsCertificateManager &manager, const LocalTlsFolderLock &lock, int *exitStatus);
    // Hands the leaf pair to the listener through the store. The key is kept here, sharing its
    // buffer with the store's value, so that it can be wiped once the store has dropped it.
    void offerLeaf(const QByteArray &certificatePem, QByteArray &&keyPem);

    // The bound of one store's work, and the wait before a store left is tried again.
    static int storeBoundMs();
    static int retryMs();
    // The trust step's outcome into the settings: the root every store held, the stores' record.
    void recordTrust(const TrustStepResult &trust);
    // The stores checked (or a store left tried again) on a thread while the service serves.
    void checkStoresInBackground();

    QCoreApplication *application;
    // Kept for the run: the listener reads it. Every write re-checks its file (see SettingsStore).
    std::unique_ptr<velk::platform::SettingsStore> settings;
    QTimer *idleTimer = nullptr;
    ostrelle::HttpListener *listener = nullptr;
    DispatcherRegistration *registration = nullptr; // a child, where the dispatcher hands the connections
    QByteArray leafKeyPem;
    QString trustRoot;        // the root's PEM file
    QString trustFingerprint; // and its fingerprint
    // When the stores are checked once the service listens: at once (0), after that many ms (a
    // store was left), or not (-1).
    int storesCheckAfterListeningMs = -1;
    BackgroundTrustStep *backgroundTrust = nullptr; // a child: ended with the service
};
