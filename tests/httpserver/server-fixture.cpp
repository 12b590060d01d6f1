#include "server-fixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QThread>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "httplistener.h"

namespace tolvane::test {

namespace {

QMutex messagesMutex;
QStringList messages;

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker locker(&messagesMutex);
    messages.append(text);
}

// One application object for the test process, made on the main thread before any test.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "httpserver-tests";
        static char *argv[] = {name, nullptr};
        application_ = std::make_unique<QCoreApplication>(argc, argv);
        qInstallMessageHandler(recordMessage);
    }
    // Before the process's static objects go, which the application's destructor still uses.
    void TearDown() override
    {
        qInstallMessageHandler(nullptr);
        application_.reset();
        // A finished QThread's pthread may still be running its thread-local destructors (OpenSSL
        // frees its per-thread state there); the leak check at exit must not race them.
        QElapsedTimer timer;
        timer.start();
        while (threadCount() > 1 && timer.elapsed() < 3000)
            QThread::msleep(10);
    }

private:
    std::unique_ptr<QCoreApplication> application_;
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class ListenerThread : public QThread {
public:
    ListenerThread(QVariantMap settings, ServerThread::HandlerFactory makeHandler, std::string settingsFile)
        : settings_(std::move(settings)), makeHandler_(std::move(makeHandler)), settingsFile_(std::move(settingsFile))
    {
    }
    std::promise<quint16> ready;

protected:
    void run() override
    {
        TempDir dir;
        const std::string file = settingsFile_.empty() ? dir.file("server.ini") : settingsFile_;
        QSettings settings(QString::fromStdString(file), QSettings::IniFormat);
        settings.setValue("host", "127.0.0.1");
        settings.setValue("port", 0);
        for (auto it = settings_.cbegin(); it != settings_.cend(); ++it)
            settings.setValue(it.key(), it.value());
        std::unique_ptr<ostrelle::HttpRequestHandler> handler(makeHandler_(&settings));
        {
            ostrelle::HttpListener listener(&settings, handler.get());
            ready.set_value(listener.isListening() ? listener.serverPort() : 0);
            exec();
        }
    }

private:
    QVariantMap settings_;
    ServerThread::HandlerFactory makeHandler_;
    std::string settingsFile_;
};

} // namespace

const TlsMaterial &tlsMaterial()
{
    static const TlsMaterial material = [] {
        static TempDir dir;
        const std::string d = shellQuote(dir.path());
        const std::string script =
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
            " -subj '/CN=Test HTTP Root' -addext 'basicConstraints=critical,CA:TRUE'"
            " -addext 'keyUsage=critical,keyCertSign,cRLSign'"
            " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature,keyEncipherment\\n"
            "extendedKeyUsage=serverAuth\\nsubjectAltName=IP:127.0.0.1,DNS:localhost\\n' > leaf.ext"
            " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=localhost'"
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256"
            " -extfile leaf.ext -out leaf.pem";
        std::string output;
        if (runCommand(script, &output) != 0)
            throw std::runtime_error("openssl could not make the test TLS material: " + output);
        TlsMaterial m;
        m.caFile = dir.file("ca.pem");
        m.caKeyFile = dir.file("ca.key");
        m.certificatePem = readFile(dir.file("leaf.pem"));
        m.keyPem = readFile(dir.file("leaf.key"));
        return m;
    }();
    return material;
}

QVariantMap tlsSettings()
{
    const TlsMaterial &material = tlsMaterial();
    return {{"certBA", material.certificatePem}, {"keyBA", material.keyPem}};
}

ServerThread::ServerThread(const QVariantMap &settings, HandlerFactory makeHandler, const std::string &settingsFile)
{
    auto *thread = new ListenerThread(settings, std::move(makeHandler), settingsFile);
    thread_.reset(thread);
    std::future<quint16> port = thread->ready.get_future();
    thread->start();
    port_ = port.get();
    if (port_ == 0)
        throw std::runtime_error("the test server could not listen");
}

ServerThread::~ServerThread()
{
    thread_->quit();
    thread_->wait();
}

QStringList qtMessages()
{
    QMutexLocker locker(&messagesMutex);
    return messages;
}

void clearQtMessages()
{
    QMutexLocker locker(&messagesMutex);
    messages.clear();
}

bool waitForQtMessage(const QString &text, int count, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (qtMessages().filter(text).size() >= count)
            return true;
        QThread::msleep(10);
    }
    return false;
}

void EchoHandler::service(ostrelle::HttpRequest &request, ostrelle::HttpResponse &response)
{
    const int bulk = request.getParameter("bulk").toInt();
    if (bulk > 0) {
        const QByteArray block(65536, 'b');
        for (int sent = 0; sent < bulk && response.isConnected(); sent += block.size())
            response.write(block);
        response.write(QByteArray(), true);
        return;
    }
    QByteArray text = "method=" + request.getMethod() + "\npath=" + request.getPath() +
                      "\nversion=" + request.getVersion() + "\nthread=" +
                      QByteArray::number(quintptr(QThread::currentThread()), 16) + "\n";
    const auto parameters = request.getParameterMap();
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        text += "param " + it.key() + "=" + it.value() + "\n";
    text += "body=" + QByteArray::number(request.getBody().size()) + "\n";
    response.setHeader("Content-Type", "text/plain");
    const int pieces = qMax(1, request.getParameter("pieces").toInt());
    const int step = (text.size() + pieces - 1) / pieces;
    for (int i = 0; i < pieces; ++i)
        response.write(text.mid(i * step, step), i == pieces - 1);
}

std::string clientCommand(const ClientOptions &options)
{
    std::string command = "/usr/bin/python3 " + shellQuote(sourcePath("tests/httpserver/http-client.py")) +
                          " --port " + std::to_string(options.port) + " --data " +
                          shellQuote(options.data.toBase64().toStdString()) + " --wait " +
                          std::to_string(options.wait);
    if (options.tls)
        command += " --cafile " + shellQuote(tlsMaterial().caFile);
    if (options.piece)
        command += " --piece " + std::to_string(options.piece) + " --pause " + std::to_string(options.pause);
    if (options.sleep)
        command += " --sleep " + std::to_string(options.sleep);
    if (options.stopAfter)
        command += " --stop-after " + std::to_string(options.stopAfter);
    return command;
}

ClientResult parseClientOutput(const std::string &output)
{
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    if (object.isEmpty())
        throw std::runtime_error("the raw client failed: " + output);
    ClientResult result;
    result.received = QByteArray::fromBase64(object.value("received").toString().toLatin1());
    result.closed = object.value("closed").toBool();
    result.seconds = object.value("seconds").toDouble();
    result.tls = object.value("tls").toString();
    result.error = object.value("error").toString();
    return result;
}

ClientResult runClient(const ClientOptions &options)
{
    std::string output;
    runCommand(clientCommand(options) + " 2>/dev/null", &output);
    return parseClientOutput(output);
}

SocketPair::SocketPair()
{
    if (!server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("cannot listen on loopback");
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    if (!client.waitForConnected(5000) || !server.waitForNewConnection(5000))
        throw std::runtime_error("cannot connect on loopback");
    accepted = server.nextPendingConnection();
}

TemporaryFolder::TemporaryFolder() : previous_(qgetenv("TMPDIR"))
{
    qputenv("TMPDIR", QByteArray::fromStdString(dir_.path()));
}

TemporaryFolder::~TemporaryFolder()
{
    qputenv("TMPDIR", previous_);
}

int TemporaryFolder::filesInUse() const
{
    const QString folder = QString::fromStdString(dir_.path());
    int count = int(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size());
    const QDir descriptors("/proc/self/fd");
    for (const QFileInfo &descriptor : descriptors.entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        if (descriptor.symLinkTarget().startsWith(folder + "/"))
            ++count;
    }
    return count;
}

int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

int threadCount()
{
    return int(QDir("/proc/self/task").entryList(QDir::NoDotAndDotDot | QDir::Dirs).size());
}

long residentKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace tolvane::test
