/*
 * Runs a Python server as a child process and exchanges data with it through files in a temporary
 * directory. The child gets that directory as its argument; the port is read from one file,
 * scripted replies are written to another, and received requests are read back from a log of JSON
 * lines. The constructor returns only once the port file has content, so the other methods can
 * rely on the port. Nothing notifies this side of a change, so waiting means reading the files
 * again every 20 ms.
 */
#include "portal-stand-in.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace tolvane::test {

namespace {

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The file's bytes; empty while it does not exist yet.
QByteArray contentsOrEmpty(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

PortalStandIn::PortalStandIn()
{
    const std::string script = sourcePath("tests/tools/portal-stand-in/portal_stand_in.py");
    const std::string errors = dir_.file("stand-in.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error open the same log separately; O_APPEND makes each write
    // go to the end, so neither overwrites the other.
    posix_spawn_file_actions_addopen(&actions, 1, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Nothing else of the test process (its lock files, sockets, pipes) goes with it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const char *argv[] = {"/usr/bin/python3", script.c_str(), dir_.path().c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start the portal stand-in");
    pid_ = pid;

    // Only the pauses are counted: 1000 rounds of 20 ms make up the 20 s limit.
    for (int waited = 0; waited < 20000; waited += 20) {
        const QByteArray port = contentsOrEmpty(dir_.file("port")).trimmed();
        if (!port.isEmpty()) {
            port_ = port.toInt();
            return;
        }
        int status = 0;
        // WNOHANG returns 0 while the child still runs. When the child has already ended, its log
        // goes into the exception at once instead of after the full wait.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("portal stand-in ended: " + contentsOrEmpty(errors).toStdString());
        }
        pause(20);
    }
    // The destructor does not run for a constructor that throws: end it here.
    kill(pid_, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("portal stand-in did not listen within 20 s");
}

PortalStandIn::~PortalStandIn()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Blocks until the server has ended. Members are destroyed after this body, so dir_
        // outlives the process that uses it.
        waitpid(pid_, &status, 0);
    }
}

QString PortalStandIn::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

std::string PortalStandIn::caFile() const
{
    return dir_.file("ca.pem");
}

std::string PortalStandIn::otherCaFile() const
{
    return dir_.file("other-ca.pem");
}

void PortalStandIn::script(const QString &path, const std::vector<Reply> &replies)
{
    // script_ holds the replies of all paths set so far, so changing one path keeps the others in
    // the file.
    QJsonObject whole = QJsonDocument::fromJson(script_).object();
    QJsonArray list;
    for (const Reply &reply : replies) {
        QJsonObject entry{{"status", reply.status}, {"stallMs", reply.stallMs}};
        if (reply.issueForPublicKey)
            entry.insert(QStringLiteral("issueForPublicKey"), true);
        if (!reply.holdFile.empty())
            entry.insert(QStringLiteral("holdFile"), QString::fromStdString(reply.holdFile));
        // The body travels as a JSON string, so it has to be UTF-8 text; other bytes would not
        // survive the conversion.
        if (!reply.body.isEmpty())
            entry.insert(QStringLiteral("body"), QString::fromUtf8(reply.body));
        list.append(entry);
    }
    whole.insert(path, list);
    script_ = QJsonDocument(whole).toJson(QJsonDocument::Compact);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a reader sees either
    // the old script or the new one, never half of it.
    QSaveFile file(QString::fromStdString(dir_.file("script.json")));
    if (!file.open(QIODevice::WriteOnly) || file.write(script_) != script_.size() || !file.commit())
        throw std::runtime_error("cannot write the portal stand-in's script");
}

std::vector<PortalStandIn::Request> PortalStandIn::requests() const
{
    std::vector<Request> result;
    const QList<QByteArray> lines = contentsOrEmpty(dir_.file("requests.jsonl")).split('\n');
    for (const QByteArray &line : lines) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.isEmpty())
            continue; // the blank end, or a line still being written
        Request request;
        request.method = entry.value(QStringLiteral("method")).toString();
        request.path = entry.value(QStringLiteral("path")).toString();
        for (const QJsonValue &header : entry.value(QStringLiteral("headers")).toArray()) {
            const QJsonArray pair = header.toArray();
            // Latin-1 maps each character up to U+00FF to one byte. Repeated headers stay separate
            // entries, which headerCount relies on.
            request.headers.emplace_back(pair.at(0).toString().toLatin1(), pair.at(1).toString().toLatin1());
        }
        // Base64 lets arbitrary body bytes pass through the JSON log unchanged.
        request.body = QByteArray::fromBase64(entry.value(QStringLiteral("bodyBase64")).toString().toLatin1());
        result.push_back(request);
    }
    return result;
}

bool PortalStandIn::waitForRequests(size_t count, int timeoutMs) const
{
    // The log is checked before the time, so a timeout of 0 still gets one look. With 50 ms the
    // checks come at 0, 20, 40 and 60, and the last one gives up.
    for (int waited = 0;; waited += 20) {
        if (requests().size() >= count)
            return true;
        if (waited >= timeoutMs)
            return false;
        pause(20);
    }
}

QByteArray PortalStandIn::Request::header(const QByteArray &name) const
{
    // The first match in the order received is returned when a header is repeated.
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return QByteArray();
}

int PortalStandIn::Request::headerCount(const QByteArray &name) const
{
    int count = 0;
    for (const auto &entry : headers)
        count += entry.first.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
    return count;
}

} // namespace tolvane::test
