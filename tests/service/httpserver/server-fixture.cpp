/*
 * Gives the HTTP server tests their surroundings: an application object for the whole process, a
 * listener on its own thread, and helpers that feed requests or measure what they use. Static
 * initialisation registers the environment, so the application and the message capture exist
 * before the first test. A ServerThread starts its listener and blocks until the port comes back
 * through a promise. The temporary folder changes an environment variable, which the whole process
 * shares.
 */
#include "server-fixture.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QThread>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "httplistener.h"

namespace tolvane::test {

namespace {

// One application object for the test process, made on the main thread before any test.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QCoreApplication keeps a reference to argc and uses argv later, so both must live as
        // long as it does.
        static int argc = 1;
        static char name[] = "httpserver-tests";
        static char *argv[] = {name, nullptr};
        application_ = std::make_unique<QCoreApplication>(argc, argv);
        messages_ = std::make_unique<QtMessageCapture>();
    }
    // Before the process's static objects go, which the application's destructor still uses.
    void TearDown() override
    {
        messages_.reset();
        application_.reset();
        // A finished QThread's pthread may still be running its thread-local destructors (OpenSSL
        // frees its per-thread state there); the leak check at exit must not race them.
        waitUntil([] { return threadCount() <= 1; }, 3000);
    }

    // Null before SetUp and after TearDown, so qtMessages() may be called only between the two.
    std::unique_ptr<QtMessageCapture> messages_;

private:
    std::unique_ptr<QCoreApplication> application_;
};

// GoogleTest takes ownership of a registered environment and deletes it, so there is no delete
// here.
auto *const environment = new QtEnvironment;
const auto *registered = ::testing::AddGlobalTestEnvironment(environment);

class ListenerThread : public QThread {
public:
    ListenerThread(QVariantMap settings, ServerThread::HandlerFactory makeHandler, std::string settingsFile)
        : settings_(std::move(settings)), makeHandler_(std::move(makeHandler)), settingsFile_(std::move(settingsFile))
    {
    }
    std::promise<quint16> ready;

protected:
    // Everything is made on this thread's stack and destroyed in reverse order: the listener goes
    // before the handler and the settings it was given pointers to.
    void run() override
    {
        TempDir dir;
        const std::string file = settingsFile_.empty() ? dir.file("server.ini") : settingsFile_;
        QSettings settings(QString::fromStdString(file), QSettings::IniFormat);
        settings.setValue("host", "127.0.0.1");
        settings.setValue("port", 0);
        // Written after the defaults, so a caller's value can replace host or port.
        for (auto it = settings_.cbegin(); it != settings_.cend(); ++it)
            settings.setValue(it.key(), it.value());
        std::unique_ptr<ostrelle::HttpRequestHandler> handler(makeHandler_(&settings));
        {
            ostrelle::HttpListener listener(&settings, handler.get());
            // A port of 0 tells the waiting constructor that listening failed. Clients may connect
            // before exec() starts, as the system queues them.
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
    // Blocks until run() has tried to listen, so port() is final once the constructor returns.
    port_ = port.get();
    // The destructor does not run for an object whose constructor throws, so the thread has to be
    // stopped here.
    if (port_ == 0) {
        // Deleting a QThread that still runs its loop aborts the whole binary.
        thread_->quit();
        thread_->wait();
        throw std::runtime_error("the test server could not listen");
    }
}

ServerThread::~ServerThread()
{
    // wait() returns after run() has destroyed the listener and the handler, so whatever the
    // handler refers to must live until then.
    thread_->quit();
    thread_->wait();
}

QtMessageCapture &qtMessages()
{
    return *environment->messages_;
}

void EchoHandler::service(ostrelle::HttpRequest &request, ostrelle::HttpResponse &response)
{
    const int bulk = request.getParameter("bulk").toInt();
    if (bulk > 0) {
        const QByteArray block(65536, 'b');
        // Whole blocks are sent, so the amount is rounded up: bulk=100000 gives two blocks, 131072
        // bytes.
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
    // Rounded up so that the pieces cover the whole text: 100 bytes in 3 pieces give a step of 34
    // and pieces of 34, 34 and 32. With too many pieces the later ones are empty, but the last
    // call still ends the answer.
    const int step = (text.size() + pieces - 1) / pieces;
    for (int i = 0; i < pieces; ++i)
        response.write(text.mid(i * step, step), i == pieces - 1);
}

SocketPair::SocketPair()
{
    if (!server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("cannot listen on loopback");
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    // The blocking waits do the work of an event loop, which need not be running here.
    if (!client.waitForConnected(5000) || !server.waitForNewConnection(5000))
        throw std::runtime_error("cannot connect on loopback");
    // The server is the parent of the accepted socket and deletes it, so users of the pair must
    // not.
    accepted = server.nextPendingConnection();
}

TemporaryFolder::TemporaryFolder() : previous_(qgetenv("TMPDIR"))
{
    qputenv("TMPDIR", QByteArray::fromStdString(dir_.path()));
}

TemporaryFolder::~TemporaryFolder()
{
    // This body runs before dir_ is destroyed, so TMPDIR no longer names the folder by then.
    qputenv("TMPDIR", previous_);
}

int TemporaryFolder::filesInUse() const
{
    const QString folder = QString::fromStdString(dir_.path());
    int count = int(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size());
    const QDir descriptors("/proc/self/fd");
    // System is needed to list links whose target does not exist, as with a deleted file that is
    // still open. A named file that is open counts once above and again for each descriptor.
    for (const QFileInfo &descriptor : descriptors.entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        // The slash keeps a sibling out: the folder /tmp/ab must not match /tmp/abc/x.
        if (descriptor.symLinkTarget().startsWith(folder + "/"))
            ++count;
    }
    return count;
}

DeclaredBodies::DeclaredBodies(const std::vector<qint64> &sizes)
{
    for (const qint64 size : sizes) {
        QByteArray head = "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                          QByteArray::number(size) + "\r\n\r\n";
        QBuffer device(&head);
        device.open(QIODevice::ReadOnly);
        requests_.push_back(std::make_unique<ostrelle::HttpRequest>(ostrelle::HttpRequest::Limits{16000, int(size)}));
        // Only a head is supplied, so parsing should stop at the wait for the body. The test for
        // remaining bytes keeps the loop from spinning if it does not.
        while (device.bytesAvailable() > 0 && requests_.back()->getStatus() != ostrelle::HttpRequest::WAIT_FOR_BODY &&
               requests_.back()->getStatus() != ostrelle::HttpRequest::ABORT)
            requests_.back()->readFromDevice(&device, QHostAddress::LocalHost);
        EXPECT_EQ(requests_.back()->getStatus(), ostrelle::HttpRequest::WAIT_FOR_BODY) << size;
    }
}

std::vector<qint64> DeclaredBodies::allMemory()
{
    std::vector<qint64> sizes;
    // Full-sized bodies come first and the last takes the remainder: a total of 10 with at most 4
    // each would give 4, 4 and 2.
    for (qint64 left = ostrelle::HttpRequest::MEMORY_BODIES_MAX; left > 0; left -= ostrelle::HttpRequest::MEMORY_BODY_MAX)
        sizes.push_back(qMin(left, ostrelle::HttpRequest::MEMORY_BODY_MAX));
    return sizes;
}

long residentKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The text after the six characters of the label is a padded number and a unit, so the
        // first word after trimming is the value. A result of -1 means that it could not be read.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace tolvane::test
