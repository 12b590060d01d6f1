/*
 * Gives the updater's tests a server and a settings store of their own. A TCP listener on the
 * loopback address answers with whatever the test put in its fields, and the text builders make
 * the replies and bootstrap texts it serves or parses. SetUp points both the updater and the
 * test's reader at one file in a temporary folder. The endpoint answers from the Qt event loop, so
 * a test has to run that loop while it waits.
 */
#include "updater-test-support.h"

#include "velk-platform-settings.h"

namespace tolvane::test {

namespace {

// The updater needs an application object for its timer and network replies.
class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QCoreApplication keeps references to these, so they must outlive it.
        static int argc = 1;
        static char name[] = "localtls-updater-tests";
        static char *argv[] = {name, nullptr};
        application_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete application_; }

private:
    QCoreApplication *application_ = nullptr;
};
// Registered before main runs; GoogleTest owns the environment and deletes it.
const auto *const registered = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// The updater's store, as another reader sees it.
std::unique_ptr<QSettings> openStore()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tolvane"),
                                       QStringLiteral("TolvaneService"));
}

QString storeKey(const char *name)
{
    return QLatin1String("VelkSslRemoteSigner/") + QLatin1String(name);
}

} // namespace

Endpoint::Endpoint()
{
    // No port is given, so the system picks a free one, which url() reads back.
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
        while (QTcpSocket *socket = server_.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                buffer_ += socket->readAll();
                // A request may arrive in pieces: it is complete at the blank line, as a GET has
                // no body. One buffer serves all connections, so requests must come one after
                // another.
                if (!buffer_.contains("\r\n\r\n") || silent)
                    return;
                requests << buffer_;
                buffer_.clear();
                socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
        }
    });
}

QUrl Endpoint::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/tls-material").arg(server_.serverPort()));
}

QJsonObject bundleData(int version)
{
    QJsonObject data;
    data.insert(QStringLiteral("version"), version);
    // Each value differs, so a mixed-up field shows: "certificate" holds the Base64 of
    // "certificate-value", Y2VydGlmaWNhdGUtdmFsdWU=.
    for (const char *member : {"certificate", "intermediate", "n", "e", "d", "p", "q", "dp", "dq", "qinv"})
        data.insert(QLatin1String(member), QString::fromLatin1(QByteArray(member).append("-value").toBase64()));
    return data;
}

// isSuccess is any JSON value, so a test can send the text "true" too.
QByteArray reply(const QJsonObject &data, const QJsonValue &isSuccess)
{
    QJsonObject top;
    top.insert(QStringLiteral("isSuccess"), isSuccess);
    top.insert(QStringLiteral("data"), data);
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

QByteArray bootstrapText(const QMap<QString, QString> &changes)
{
    QMap<QString, QString> fields{{"v", "4"}};
    for (const char *letter : {"a", "b", "n", "e", "d", "p", "q", "x", "y", "z"})
        fields.insert(QLatin1String(letter), QString::fromLatin1(QByteArray("boot-").append(letter).toBase64()));
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().isEmpty())
            fields.remove(it.key());
        else
            fields.insert(it.key(), it.value());
    }
    QByteArray text = "TL1|";
    // QMap iterates in key order, giving TL1|a:Ym9vdC1h|b: and so on, with v:4 between q and x.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        text += it.key().toLatin1() + ":" + it.value().toLatin1() + "|";
    return text;
}

void UpdaterTest::SetUp()
{
    useConfigFolder(dir.file("config"));
}

void UpdaterTest::useConfigFolder(const std::string &folder)
{
    const QString path = QString::fromStdString(folder);
    // Affects only QSettings objects made afterwards, so call this before opening the store. The
    // path below must match the names in openStore().
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
    velk::platform::setTlsMaterialSettingsPath(path + QStringLiteral("/Tolvane/TolvaneService.conf"));
}

void UpdaterTest::setStored(const char *name, const QVariant &value)
{
    // The temporary store writes its change to the file when it is destroyed, at the end of this
    // statement.
    openStore()->setValue(storeKey(name), value);
}

void UpdaterTest::removeStored(const char *name)
{
    openStore()->remove(storeKey(name));
}

QVariant UpdaterTest::stored(const char *name)
{
    return openStore()->value(storeKey(name));
}

std::string UpdaterTest::storeFile()
{
    return openStore()->fileName().toStdString();
}

} // namespace tolvane::test
