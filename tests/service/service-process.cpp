#include "service-process.h"

#include <csignal>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QJsonDocument>
#include <QUrl>

#include <gtest/gtest.h>

extern char **environ;

namespace tolvane::test {

namespace {

template <typename Done>
bool waitFor(int timeoutMilliseconds, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

} // namespace

ServiceProcess::ServiceProcess(const std::string &home,
                               const std::vector<std::pair<std::string, std::string>> &environment)
    : home_(home.empty() ? ownHome_.path() : home)
{
    std::vector<std::string> variables;
    for (char **entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        if (name != "HOME" && name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME")
            variables.push_back(variable);
    }
    variables.push_back("HOME=" + home_);
    variables.push_back("XDG_CONFIG_HOME=" + home_ + "/.config");
    variables.push_back("XDG_DATA_HOME=" + home_ + "/.local/share");
    for (const auto &[name, value] : environment)
        variables.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    const std::string program = binaryPath("service/tolvane-service-macosx");
    const std::string output = home_ + "/service-output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> argv{const_cast<char *>(program.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0)
        ADD_FAILURE() << "cannot start " << program;
}

ServiceProcess::~ServiceProcess()
{
    if (running())
        signalAndWait(SIGTERM);
}

bool ServiceProcess::running() const
{
    return pid_ > 0 && status_ == -1 && ::waitpid(pid_, const_cast<int *>(&status_), WNOHANG) == 0;
}

int ServiceProcess::signalAndWait(int signal)
{
    if (pid_ > 0 && status_ == -1) {
        ::kill(pid_, signal);
        ::waitpid(pid_, &status_, 0);
    }
    return status_;
}

bool ServiceProcess::waitForLog(const std::string &text, int timeoutMilliseconds) const
{
    return waitFor(timeoutMilliseconds, [&] { return log().find(text) != std::string::npos; });
}

bool ServiceProcess::waitUntilServing(int timeoutMilliseconds) const
{
    if (!waitFor(timeoutMilliseconds, [&] {
            return !running() || standardOutput().find("HttpListener: ") != std::string::npos;
        }))
        return false;
    return running() && standardOutput().find("HttpListener: Listening on port 16357") != std::string::npos;
}

std::string ServiceProcess::log() const
{
    return readFile(home_ + "/Library/Logs/Tolvane/tolvane-service.log").toStdString();
}

std::string ServiceProcess::standardOutput() const
{
    return readFile(home_ + "/service-output.txt").toStdString();
}

std::string ServiceProcess::settingsPath() const
{
    return home_ + "/.config/com.velk.tolvane/TolvaneJSONPService.conf";
}

std::string ServiceProcess::localTlsFolder() const
{
    return home_ + "/.local/share/tolvane-service-macosx/LocalTLS";
}

std::string serviceRootCertificate(const ServiceProcess &service)
{
    return service.localTlsFolder() + "/tolvane-localhost-root-ca.pem";
}

std::string parametersOf(const QJsonObject &request)
{
    const QByteArray base64 = QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64();
    return QUrl::toPercentEncoding(QString::fromLatin1(base64)).toStdString();
}

std::string jsonpUrl(const std::string &callback, const QJsonObject &request)
{
    return "https://127.0.0.1:16357/?callback=" + callback + "&parameters=" + parametersOf(request);
}

int curlService(const ServiceProcess &service, const std::string &arguments, std::string *body, std::string *headers)
{
    TempDir dir;
    const int status = runCommand("curl -sS --max-time 120 --cacert " + shellQuote(serviceRootCertificate(service)) +
                                  " -D " + shellQuote(dir.file("headers")) + " -o " + shellQuote(dir.file("body")) +
                                  " " + arguments);
    if (body)
        *body = readFile(dir.file("body")).toStdString();
    if (headers)
        *headers = readFile(dir.file("headers")).toStdString();
    return status;
}

QJsonArray askService(const ServiceProcess &service, const QJsonObject &request)
{
    std::string body;
    EXPECT_EQ(curlService(service, shellQuote(jsonpUrl("cb", request)), &body), 0);
    if (body.size() < 4 || body.compare(0, 3, "cb(") != 0 || body.back() != ')') {
        ADD_FAILURE() << "not a JSONP reply: " << body;
        return {};
    }
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body.substr(3, body.size() - 4)));
    EXPECT_TRUE(document.isArray()) << body;
    return document.array();
}

} // namespace tolvane::test
