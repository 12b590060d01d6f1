#pragma once

#include <memory>

#include <QObject>
#include <QSettings>

class QCoreApplication;
class QTimer;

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
    void startService();
    void loadSSLConfiguration();
    void configureAndStartHttpService();

public slots:
    void handleConnection(qint64 socketDescriptor);

private:
    // The built-in pair's stand-in when the local material cannot be prepared.
    void loadInMemoryCertificate();

    QCoreApplication *application;
    std::unique_ptr<QSettings> settings;
    QTimer *idleTimer = nullptr;
    ostrelle::HttpListener *listener = nullptr;
};
